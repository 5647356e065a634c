// Connections the host simulator opens and plays step by step through the whole of Gatrel (its
// callouts, the connection glue, the real virtual-connection manager and the stream provider), with
// sub-handlers of the stream harness registered on "StreamTraffic": what each receiver gets at the
// stream layer, in order, against what was sent; seeded random streams through 0 to 4 sub-handlers;
// and a sub-handler removed while connections on several processors carry data.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "hostsim/connection.h"
#include "hostsim/simulator.h"
#include "settings/gatrel_test_support.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/stream_harness/random_streams.h"
#include "testing/stream_harness/registered_handlers.h"
#include "testing/stream_harness/scripted_handler.h"
#include "testing/stream_harness/stream_record.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"

namespace stream_lives_test {

using hostsim::Step;
using stream_testing::DataAnswer;
using stream_testing::DataCall;
using stream_testing::more_data;
using stream_testing::permit;
using stream_testing::ScriptedHandler;

// The receivers' side of one connection: per direction (index 1: to the application) the bytes in
// order and each end (kFFChunkDisconnect for a FIN, kFFChunkAbort for an RST) with the bytes before
// it. Fed by the life's stream sink, under the engine's lock, on any thread.
class Receivers {
 public:
  void add(hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
    std::lock_guard lock(mutex_);
    const int side = direction == hostsim::Direction::kInbound ? 1 : 0;
    switch (chunk.event) {
      case wfp::control::StreamEvent::kFin:
        ends_[side].push_back({kFFChunkDisconnect, bytes_[side].size()});
        break;
      case wfp::control::StreamEvent::kReset:
        ends_[side].push_back({kFFChunkAbort, bytes_[side].size()});
        break;
      default:
        bytes_[side].append(chunk.bytes.begin(), chunk.bytes.end());
        break;
    }
  }
  std::string bytes(bool inbound) const {
    std::lock_guard lock(mutex_);
    return bytes_[inbound ? 1 : 0];
  }
  // Whether the direction got exactly `expected`, then one end of `flag`, and nothing after.
  bool ends_once_after(bool inbound, const std::string& expected, ULONG flag) const {
    std::lock_guard lock(mutex_);
    const int side = inbound ? 1 : 0;
    return bytes_[side] == expected && ends_[side] == std::vector<stream_testing::EndMarker>{{flag, expected.size()}};
  }
  std::string describe(bool inbound) const {
    std::lock_guard lock(mutex_);
    const int side = inbound ? 1 : 0;
    std::string text = std::to_string(bytes_[side].size()) + " byte(s)";
    for (const stream_testing::EndMarker& end : ends_[side]) {
      text += end.flag == kFFChunkAbort ? ", RST after " : ", FIN after ";
      text += std::to_string(end.after);
    }
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::string bytes_[2];
  std::vector<stream_testing::EndMarker> ends_[2];
};

Step step(Step::Kind kind, const std::string& bytes = "") { return {kind, 0, {bytes.begin(), bytes.end()}}; }

// A step of a direction: its data (send or receive) or its end (FIN or RST).
Step data_step(bool inbound, const std::string& bytes) {
  return step(inbound ? Step::Kind::kReceive : Step::Kind::kSend, bytes);
}
Step end_step(bool inbound, ULONG flag) {
  if (flag == kFFChunkAbort) return step(inbound ? Step::Kind::kPeerReset : Step::Kind::kReset);
  return step(inbound ? Step::Kind::kPeerFin : Step::Kind::kFin);
}

constexpr bool kIn = true;
constexpr bool kOut = false;

// Gatrel loaded with the filtering engine, no inspector factory attached (so the stream provider
// makes the inspectors), an application process, sub-handlers registered with the provider's GUID
// after the load and taken away before the unload. The tear-down closes what is still open, and
// after the unload every sub-stream a sub-handler accepted must have been closed; the kernel
// fixture then finds nothing left behind.
class StreamLivesTest : public gatrel_testing::GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  void SetUp() override {
    GatrelTest::SetUp();
    app_ = make_process(u"C:\\Program Files\\App\\app.exe");
  }

  void TearDown() override {
    connections_.clear();
    simulator_.reset();
    handlers_.unregister_all();
    processes_.clear();
    if (driver() != nullptr) {
      if (driver()->DriverUnload == nullptr) open_unload_gate();
      EXPECT_EQ(unload_gatrel(), STATUS_SUCCESS);
    }
    for (const auto& handler : handlers_.made()) EXPECT_EQ(handler->open_streams(), 0u) << handler->name();
    GatrelTest::TearDown();
  }

  testing_support::TestProcess* make_process(const char16_t* image) {
    km::control::ProcessSpec spec;
    spec.image_file = image;
    processes_.push_back(std::make_unique<testing_support::TestProcess>(spec));
    EXPECT_NE(processes_.back()->get(), nullptr);
    return processes_.back().get();
  }

  ScriptedHandler& make(const std::string& name) { return handlers_.make(name); }
  void enable(ScriptedHandler& handler) { ASSERT_EQ(handlers_.enable(handler), STATUS_SUCCESS); }

  // Gatrel loaded, and the simulator that plays the connections.
  void start() {
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    simulator_ = std::make_unique<hostsim::Simulator>();
  }

  // An outbound TCP life of the process from 10.0.0.5 to 192.0.2.7:80, its stream sink feeding
  // `receivers`.
  static hostsim::LifeScript life(const testing_support::TestProcess& process, USHORT local_port,
                                  Receivers& receivers) {
    hostsim::LifeScript script;
    script.name = "stream";
    script.protocol = hostsim::Protocol::kTcp;
    script.direction = hostsim::Direction::kOutbound;
    script.process_id = process.id();
    script.local = *hostsim::Endpoint::parse("10.0.0.5:" + std::to_string(local_port));
    script.remote = *hostsim::Endpoint::parse("192.0.2.7:80");
    script.stream_sink = [&receivers](hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
      receivers.add(direction, chunk);
    };
    return script;
  }

  // Opens the connection and waits (in virtual time) until it is open.
  static std::unique_ptr<hostsim::Connection> open(hostsim::Simulator& simulator, const hostsim::LifeScript& script) {
    std::unique_ptr<hostsim::Connection> connection = simulator.open(script);
    while (connection->state() == hostsim::ConnectionState::kOpening) {
      if (!simulator.wait_for_opening(platform::scheduler().interrupt_time() + platform::seconds(1))) break;
    }
    EXPECT_EQ(connection->state(), hostsim::ConnectionState::kOpen);
    return connection;
  }

  hostsim::Connection& open_app(Receivers& receivers, USHORT local_port = 49152) {
    connections_.push_back(open(*simulator_, life(*app_, local_port, receivers)));
    return *connections_.back();
  }

  hostsim::Simulator& simulator() { return *simulator_; }

  stream_testing::RegisteredHandlers handlers_{&kFFTCPStreamProviderOnVConnDataGuid};

 private:
  std::vector<std::unique_ptr<testing_support::TestProcess>> processes_;
  testing_support::TestProcess* app_ = nullptr;
  std::unique_ptr<hostsim::Simulator> simulator_;
  std::vector<std::unique_ptr<hostsim::Connection>> connections_;
};

// ---- Data, FIN and RST either way, with scripted sub-handlers

struct LifeCase {
  const char* name;
  friend void PrintTo(const LifeCase& c, std::ostream* out) { *out << c.name; }
  std::vector<DataAnswer> answers;  // the sub-handler's queued answers; then it permits all
  std::vector<Step> steps;
  std::string expected[2];  // what each receiver gets (index 1: the application)
  ULONG ends[2];            // and how its direction ends
};

class StreamLivesCaseTest : public StreamLivesTest, public testing::WithParamInterface<LifeCase> {};

TEST_P(StreamLivesCaseTest, EachReceiverGetsWhatTheSubHandlerLetThroughThenItsEndOnce) {
  const LifeCase& c = GetParam();
  ScriptedHandler& handler = make("scripted");
  handler.data_next(c.answers);
  start();
  enable(handler);
  Receivers receivers;
  hostsim::Connection& connection = open_app(receivers);
  for (const Step& s : c.steps) connection.play(s);
  const hostsim::LifeResult result = connection.close();
  run_until_idle();
  for (bool inbound : {kOut, kIn}) {
    EXPECT_TRUE(receivers.ends_once_after(inbound, c.expected[inbound ? 1 : 0], c.ends[inbound ? 1 : 0]))
        << (inbound ? "to the application: " : "to the peer: ") << receivers.describe(inbound);
  }
  ASSERT_EQ(handler.accepted().size(), 1u);
  EXPECT_EQ(handler.closes_of(handler.accepted()[0]), 1);
  EXPECT_GT(handler.data_call_count(), 0u);
  EXPECT_EQ(result.outbound.blocked + result.inbound.blocked, 0u);
}

DataAnswer injecting(const std::string& bytes, ULONG flags = 0) {
  DataAnswer answer = stream_testing::block();
  answer.inject = bytes;
  answer.inject_flags = flags;
  return answer;
}

const LifeCase kLifeCases[] = {
    {"PermitAllBothWaysThenFins",
     {},
     {step(Step::Kind::kSend, "GET / HTTP/1.1\r\n\r\n"), step(Step::Kind::kReceive, "HTTP/1.1 200 OK\r\n\r\n"),
      step(Step::Kind::kFin), step(Step::Kind::kPeerFin)},
     {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
     {kFFChunkDisconnect, kFFChunkDisconnect}},
    {"AHalfCloseAfterAPartialMessageReachesThePeerBytesThenFin",
     {more_data(1000), more_data(1000)},
     {step(Step::Kind::kSend, "GET / HT"), step(Step::Kind::kFin), step(Step::Kind::kReceive, "late answer"),
      step(Step::Kind::kPeerFin)},
     {"GET / HT", "late answer"},
     {kFFChunkDisconnect, kFFChunkDisconnect}},
    {"AWaitThenPartialPermitsPassEveryByteInOrder",
     {more_data(10), permit(4), permit()},
     {step(Step::Kind::kReceive, "head"), step(Step::Kind::kReceive, "body-bytes"), step(Step::Kind::kPeerFin),
      step(Step::Kind::kFin)},
     {"", "headbody-bytes"},
     {kFFChunkDisconnect, kFFChunkDisconnect}},
    {"TheApplicationsResetEndsItsDirectionAfterItsBytes",
     {more_data(0)},
     {step(Step::Kind::kReceive, "hello"), step(Step::Kind::kPeerFin), step(Step::Kind::kSend, "partial"),
      step(Step::Kind::kReset)},
     {"partial", "hello"},
     {kFFChunkAbort, kFFChunkDisconnect}},
    {"ThePeersResetEndsItsDirectionAfterItsBytes",
     {},
     {step(Step::Kind::kSend, "request"), step(Step::Kind::kFin), step(Step::Kind::kReceive, "partial answer"),
      step(Step::Kind::kPeerReset)},
     {"request", "partial answer"},
     {kFFChunkDisconnect, kFFChunkAbort}},
    {"AnInjectingSubHandlerReplacesWhatItBlocks",
     {injecting("HTTP/1.1 403 Forbidden\r\n\r\n")},
     {step(Step::Kind::kReceive, "HTTP/1.1 200 OK\r\n\r\nsecret"), step(Step::Kind::kPeerFin),
      step(Step::Kind::kSend, "bye"), step(Step::Kind::kFin)},
     {"bye", "HTTP/1.1 403 Forbidden\r\n\r\n"},
     {kFFChunkDisconnect, kFFChunkDisconnect}},
};

INSTANTIATE_TEST_SUITE_P(Lives, StreamLivesCaseTest, testing::ValuesIn(kLifeCases),
                         [](const testing::TestParamInfo<LifeCase>& case_info) { return std::string(case_info.param.name); });

// Without a sub-handler Gatrel gives the connection no stream inspector: its data passes as the
// stack indicated it, nothing absorbed.
TEST_F(StreamLivesTest, WithoutASubHandlerTheStreamPassesUninspected) {
  start();
  Receivers receivers;
  hostsim::Connection& connection = open_app(receivers);
  for (const Step& s : {data_step(kOut, "ping"), data_step(kIn, "pong"), end_step(kOut, kFFChunkDisconnect),
                        end_step(kIn, kFFChunkDisconnect)}) {
    connection.play(s);
  }
  const hostsim::LifeResult result = connection.close();
  EXPECT_TRUE(receivers.ends_once_after(kOut, "ping", kFFChunkDisconnect)) << receivers.describe(kOut);
  EXPECT_TRUE(receivers.ends_once_after(kIn, "pong", kFFChunkDisconnect)) << receivers.describe(kIn);
  EXPECT_EQ(result.outbound.absorbed + result.inbound.absorbed, 0u);
  EXPECT_EQ(result.outcome, hostsim::Outcome::kClosed);
}

// ---- Transparency

// A random connection as steps the simulator plays: the chunks of random_connection in its order,
// each direction's FIN where it put it; a direction ending in an RST ends the connection (the flow
// goes with it), so its RST comes last, the other direction then ending in a FIN. An RST without
// data is the stream layer's to pass (Gatrel's stream-inspection callout permits it uninspected), so
// what sub-handlers still held of that direction goes with the connection.
struct SteppedConnection {
  std::vector<Step> steps;
  std::string sent[2];
  ULONG ends[2];
};

SteppedConnection stepped(std::mt19937_64& random) {
  const stream_testing::RandomConnection input = stream_testing::random_connection(random, 100000);
  SteppedConnection out;
  out.sent[0] = input.sent[0];
  out.sent[1] = input.sent[1];
  out.ends[0] = input.ends[0];
  out.ends[1] = input.ends[1];
  int reset_side = -1;
  for (int side : {0, 1}) {
    if (out.ends[side] == kFFChunkAbort) {
      if (reset_side < 0) {
        reset_side = side;
      } else {
        out.ends[side] = kFFChunkDisconnect;
      }
    }
  }
  for (const stream_testing::StreamEvent& event : input.events) {
    const int side = event.inbound ? 1 : 0;
    if (!event.bytes.empty()) out.steps.push_back(data_step(event.inbound, event.bytes));
    if (event.end != 0 && side != reset_side) out.steps.push_back(end_step(event.inbound, out.ends[side]));
  }
  if (reset_side >= 0) out.steps.push_back(end_step(reset_side == 1, kFFChunkAbort));
  return out;
}

class StreamLivesTransparencyTest : public StreamLivesTest, public testing::WithParamInterface<uint64_t> {};

TEST_P(StreamLivesTransparencyTest, EachReceiverGetsTheSentBytesThenItsEndOnce) {
  std::mt19937_64 random(GetParam());
  std::mutex random_mutex;
  const size_t count = random() % 5;
  start();
  for (size_t i = 0; i < count; ++i) {
    ScriptedHandler& handler = make("random" + std::to_string(i));
    handler.keep_data_calls(false);
    handler.answer_data_with([&random, &random_mutex](const DataCall& call) {
      std::lock_guard lock(random_mutex);
      return stream_testing::random_permit_or_wait(random, call, 70000);
    });
    enable(handler);
  }
  const SteppedConnection input = stepped(random);
  Receivers receivers;
  hostsim::Connection& connection = open_app(receivers);
  for (const Step& s : input.steps) connection.play(s);
  const hostsim::LifeResult result = connection.close();
  for (bool inbound : {kOut, kIn}) {
    const int side = inbound ? 1 : 0;
    // A reset direction: the bytes let through before the RST, a prefix of what was sent.
    const std::string expected = input.ends[side] == kFFChunkAbort
                                     ? input.sent[side].substr(0, receivers.bytes(inbound).size())
                                     : input.sent[side];
    EXPECT_TRUE(receivers.ends_once_after(inbound, expected, input.ends[side]))
        << (inbound ? "to the application: " : "to the peer: ") << receivers.describe(inbound) << " of "
        << input.sent[side].size() << " through " << count << " sub-handlers";
  }
  EXPECT_EQ(result.outbound.blocked + result.inbound.blocked, 0u);
  EXPECT_FALSE(result.unsettled.has_value());
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamLivesTransparencyTest, testing::Range<uint64_t>(200, 208));

// ---- Removal while connections on several processors carry data

class StreamLivesRemovalTest : public StreamLivesTest {};

TEST_F(StreamLivesRemovalTest, UnregisteringASubHandlerWhileConnectionsCarryDataClosesEachOfItsStreamsOnce) {
  constexpr int kConnections = 4;  // one simulator a processor
  constexpr int kChunks = 60;
  ScriptedHandler& leaving = make("leaving");
  ScriptedHandler& staying = make("staying");
  std::mt19937_64 shared(11);
  std::mutex shared_mutex;
  for (ScriptedHandler* handler : {&leaving, &staying}) handler->keep_data_calls(false);
  leaving.answer_data_with([&](const DataCall& call) {
    std::lock_guard lock(shared_mutex);
    return stream_testing::random_permit_or_wait(shared, call, 70000);
  });
  start();
  enable(leaving);
  enable(staying);

  struct Carrier {
    testing_support::TestProcess* process;
    Receivers receivers;
    std::string sent[2];
    hostsim::LifeResult result;
  };
  std::deque<Carrier> carriers;
  for (int i = 0; i < kConnections; ++i) {
    carriers.emplace_back().process =
        make_process((u"C:\\Program Files\\App\\app" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".exe").c_str());
  }
  std::atomic<int> progress = 0;
  auto carry = [&](int index) {
    Carrier& carrier = carriers[index];
    hostsim::HostConfig config;
    config.processor = static_cast<ULONG>(index);
    config.first_endpoint_handle = 0x1000 + 0x100000 * static_cast<UINT64>(index);
    hostsim::Simulator simulator(config);
    std::unique_ptr<hostsim::Connection> connection =
        open(simulator, life(*carrier.process, static_cast<USHORT>(50000 + index), carrier.receivers));
    std::mt19937_64 random(index);
    for (int chunk = 0; chunk < kChunks; ++chunk) {
      const bool inbound = random() % 2 == 0;
      const std::string bytes(1 + random() % 1500, static_cast<char>('a' + (chunk + index) % 26));
      carrier.sent[inbound ? 1 : 0] += bytes;
      connection->play(data_step(inbound, bytes));
      ++progress;
    }
    connection->play(end_step(kOut, kFFChunkDisconnect));
    connection->play(end_step(kIn, kFFChunkDisconnect));
    carrier.result = connection->close();
  };
  {
    std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.push_back(std::make_unique<testing_support::BackgroundThread>([&carry, i] { carry(i); }));
    }
    testing_support::BackgroundThread remover([&] {
      while (progress.load() < kConnections * kChunks / 3) std::this_thread::yield();
      ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, leaving.descriptor());
    });
  }
  handlers_.forget(leaving);
  run_until_idle();
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    for (bool inbound : {kOut, kIn}) {
      EXPECT_TRUE(carriers[i].receivers.ends_once_after(inbound, carriers[i].sent[inbound ? 1 : 0], kFFChunkDisconnect))
          << carriers[i].receivers.describe(inbound);
    }
    EXPECT_EQ(carriers[i].result.outcome, hostsim::Outcome::kClosed);
  }
  ASSERT_EQ(leaving.accepted().size(), static_cast<size_t>(kConnections));
  for (ULONG64 context : leaving.accepted()) EXPECT_EQ(leaving.closes_of(context), 1);
  ASSERT_EQ(staying.accepted().size(), static_cast<size_t>(kConnections));
  for (ULONG64 context : staying.accepted()) EXPECT_EQ(staying.closes_of(context), 1);
}

}  // namespace stream_lives_test
