// SMB exchanges through the SMB gate ("smb_dispatch_handler"), one whole frame per call as the
// composite would hand it over, on a stream the gate took after a session set-up, a tree connect and
// (for files) a CREATE, untimed; every share and pipe check is answered "allowed" through the
// checks' seam:
//
//   Smb2DiskExchange  a READ request and its response carrying 64 KiB, or a WRITE request carrying
//                     64 KiB and its response (the SMB1 slot given up at the first frame, as for
//                     every SMB2 connection)
//   Smb1DiskExchange  READ_ANDX and WRITE_ANDX of 60 KiB on a file opened by NT_CREATE_ANDX
//   Smb2PipeRpc       an RPC operation on IPC$: CREATE of the pipe (its check), a WRITE of the
//                     request, a READ of the answer, CLOSE; eight frames, a check each operation
//
// each straight through the gate's callbacks (path 0) or through the composite handler of
// "StreamTraffic" with the gate its sub-handler (path 1). "frames_per_s" counts every frame;
// "ratio_to_memcpy" is the time over a copy of the same bytes; "checks_per_exchange" counts the
// share and pipe checks. Every answer is checked: a frame that is not passed whole fails the
// benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "bench_modules.h"
#include "km/status.h"
#include "smb_messages/smb1_builder.h"
#include "smb_messages/smb2_builder.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_traffic.h"
#include "trafficflt/smb/smb_access_check.h"
#include "trafficflt/smb/smb_srv_proxy.h"

namespace {

constexpr int kBatch = 100;
constexpr size_t kData = 64 << 10;
constexpr size_t kSmb1Data = 60 << 10;  // READ_ANDX and WRITE_ANDX count in 16 bits
constexpr size_t kRpcRequest = 160;
constexpr size_t kRpcAnswer = 1024;

// An inbound stream from another host to port 445; it counts the bytes injected into it (what the
// composite passes on).
struct GateStream {
  FFStream base;
  stream_items::StreamParams params;
  ULONG64 injected = 0;
  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
    return stream_items::answer_stream_param(reinterpret_cast<GateStream*>(stream)->params, id, size, buffer);
  }
  static NTSTATUS inject(FFStream* stream, const FFDataChunk* chunk) {
    reinterpret_cast<GateStream*>(stream)->injected += chunk->size;
    return STATUS_SUCCESS;
  }
  static constexpr FFStreamOps kOps = {get_param, inject};
};

constexpr uint64_t kSession = 0x4000000001;
constexpr ULONG kTree = 3;
constexpr smb_messages::Smb2FileIdBytes kFile = {0x31, 0x32};
constexpr USHORT kSmb1Uid = 0x800;
constexpr USHORT kSmb1Tid = 0x900;
constexpr ULONG kSmb1Pid = 0x1234;
constexpr USHORT kSmb1Fid = 0x4001;
constexpr USHORT kSmb1NtStatus = 0x4000;
constexpr UCHAR kSmb1Reply = 0x80;

long gChecks = 0;

NTSTATUS Allow(FFStream*, PCWSTR, const UNICODE_STRING*, UCHAR* denied) {
  ++gChecks;
  *denied = 0;
  return STATUS_SUCCESS;
}

// One frame: its bytes behind the transport header in an item of its own, and its direction.
struct Frame {
  std::string bytes;
  UCHAR in;
  FFDataItem* item = nullptr;
};

std::string framed(const std::string& message) {
  const size_t n = message.size();
  return std::string{'\0', static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} + message;
}

// ---- SMB2

// A request and its successful response, as two frames.
void add_exchange(std::vector<Frame>& frames, const smb_messages::Smb2Header& request, const std::string& body,
                  const std::string& answer) {
  frames.push_back({framed(smb_messages::smb2_message(request, body)), 1});
  frames.push_back({framed(smb_messages::smb2_message(smb_messages::smb2_response_header(request, 0, 1), answer)), 0});
}

// What comes before the timed exchanges: the session, the share's tree (a disk's, or IPC$) and,
// for a disk, the file.
std::vector<Frame> smb2_prologue(bool pipe) {
  using namespace smb_messages;
  std::vector<Frame> frames;
  Smb2Header setup;
  setup.command = kSmb2SessionSetup;
  setup.message_id = 1;
  Smb2Header setup_request = setup;
  frames.push_back({framed(smb2_message(setup_request, smb2_session_setup_request("blob"))), 1});
  Smb2Header setup_answer = smb2_response_header(setup, 0, 1);
  setup_answer.session_id = kSession;
  frames.push_back({framed(smb2_message(setup_answer, smb2_session_setup_response("blob"))), 0});
  Smb2Header tree;
  tree.command = kSmb2TreeConnect;
  tree.message_id = 2;
  tree.session_id = kSession;
  Smb2Header tree_answer = smb2_response_header(tree, 0, 1);
  tree_answer.tree_id = kTree;
  frames.push_back(
      {framed(smb2_message(tree, smb2_tree_connect_request(pipe ? u"\\\\FILESERVER\\IPC$" : u"\\\\FILESERVER\\Docs"))), 1});
  frames.push_back({framed(smb2_message(tree_answer, smb2_tree_connect_response(pipe ? 2 : 1))), 0});
  if (pipe) return frames;
  Smb2Header create;
  create.command = kSmb2Create;
  create.message_id = 3;
  create.session_id = kSession;
  create.tree_id = kTree;
  add_exchange(frames, create, smb2_create_request(u"report.txt"), smb2_create_response(kFile));
  return frames;
}

smb_messages::Smb2Header smb2_request(USHORT command, uint64_t message_id) {
  smb_messages::Smb2Header request;
  request.session_id = kSession;
  request.tree_id = kTree;
  request.message_id = message_id;
  request.command = command;
  return request;
}

// WRITE response: StructureSize 17, Reserved, Count, Remaining, the channel info's offset and
// length, one byte.
std::string smb2_write_response(size_t count) {
  using smb_messages::u16;
  using smb_messages::u32;
  return u16(17) + u16(0) + u32(static_cast<ULONG>(count)) + u32(0) + u16(0) + u16(0) + std::string(1, '\0');
}

// The two frames of a disk exchange: the READ or WRITE request and its response.
std::vector<Frame> smb2_disk_exchange(bool read) {
  using namespace smb_messages;
  const smb_messages::Smb2Header request = smb2_request(read ? kSmb2Read : kSmb2Write, 20);
  const Smb2Header response = smb2_response_header(request, 0, 1);
  const std::string data(kData, 'd');
  return {{framed(smb2_message(request, read ? smb2_file_request(kSmb2Read, kFile)
                                             : smb2_file_request(kSmb2Write, kFile, data))),
           1},
          {framed(smb2_message(response, read ? smb2_read_response(data) : smb2_write_response(kData))), 0}};
}

// The eight frames of an RPC operation on a pipe of IPC$: open, write the request, read the answer,
// close.
std::vector<Frame> smb2_pipe_operation() {
  using namespace smb_messages;
  std::vector<Frame> frames;
  add_exchange(frames, smb2_request(kSmb2Create, 20), smb2_create_request(u"srvsvc"), smb2_create_response(kFile));
  add_exchange(frames, smb2_request(kSmb2Write, 21), smb2_file_request(kSmb2Write, kFile, std::string(kRpcRequest, 'q')),
               smb2_write_response(kRpcRequest));
  add_exchange(frames, smb2_request(kSmb2Read, 22), smb2_file_request(kSmb2Read, kFile),
               smb2_read_response(std::string(kRpcAnswer, 'a')));
  add_exchange(frames, smb2_request(kSmb2Close, 23), smb2_close_request(kFile), smb2_close_response());
  return frames;
}

// ---- SMB1

std::string smb1(const smb_messages::Smb1Block& block, USHORT mid, bool reply, USHORT tid = kSmb1Tid) {
  smb_messages::Smb1Header header;
  header.flags = reply ? kSmb1Reply : 0;
  header.flags2 = kSmb1NtStatus;
  header.pid = kSmb1Pid;
  header.tid = tid;
  header.uid = kSmb1Uid;
  header.mid = mid;
  return framed(smb_messages::smb1_message(header, {block}));
}

// The words of a block given as bytes (an even count).
std::vector<USHORT> words_of(const std::string& bytes) {
  std::vector<USHORT> words;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    words.push_back(static_cast<USHORT>(static_cast<UCHAR>(bytes[i]) | static_cast<UCHAR>(bytes[i + 1]) << 8));
  }
  return words;
}

// The session, the disk share's tree and the file (FID 0x4001), as the SMB1 handlers' tests lay them out.
std::vector<Frame> smb1_prologue() {
  using namespace smb_messages;
  std::vector<Frame> frames;
  frames.push_back({smb1(smb1_block(0x73, std::vector<USHORT>(10, 0), {}, true), 1, false, 0), 1});
  frames.push_back({smb1(smb1_block(0x73, {0}, {}, true), 1, true, 0), 0});
  frames.push_back({smb1(smb1_block(0x75, {0, 1}, std::string(1, '\0') + oem_string("\\\\FILESERVER\\DOCS") + oem_string("?????"),
                                    true),
                         2, false, 0),
                    1});
  frames.push_back({smb1(smb1_block(0x75, {0}, oem_string("A:"), true), 2, true), 0});
  const std::string name = "report.txt";
  frames.push_back({smb1(smb1_block(0xA2, words_of(std::string(1, '\0') + u16(static_cast<USHORT>(name.size())) +
                                                   std::string(41, '\0')),
                                    name, true),
                         3, false),
                    1});
  frames.push_back(
      {smb1(smb1_block(0xA2, words_of(std::string(1, '\0') + u16(kSmb1Fid) + std::string(57, '\0')), {}, true), 3, true),
       0});
  return frames;
}

// READ_ANDX or WRITE_ANDX of kSmb1Data bytes and its response.
std::vector<Frame> smb1_disk_exchange(bool read) {
  using namespace smb_messages;
  const std::string data(kSmb1Data, 'd');
  const auto count = static_cast<USHORT>(kSmb1Data);
  // The data behind the header (32), WordCount, 12 words, ByteCount and a pad byte.
  constexpr USHORT kDataOffset = 32 + 1 + 24 + 2 + 1;
  if (read) {
    return {{smb1(smb1_block(0x2E, {kSmb1Fid, 0, 0, count, count, 0, 0, 0}, {}, true), 20, false), 1},
            {smb1(smb1_block(0x2E, {0, 0, 0, count, kDataOffset, 0, 0, 0, 0, 0}, std::string(1, '\0') + data, true), 20,
                  true),
             0}};
  }
  return {{smb1(smb1_block(0x2F, {kSmb1Fid, 0, 0, 0, 0, 0, 0, 0, count, kDataOffset, 0, 0}, std::string(1, '\0') + data,
                           true),
                20, false),
           1},
          {smb1(smb1_block(0x2F, {count, 0, 0, 0}, {}, true), 20, true), 0}};
}

// ---- The runs

// The gate's callbacks straight, or the composite's with the gate its sub-handler.
class Handler {
 public:
  explicit Handler(bool composite) {
    if (!composite) return;
    if (!NT_SUCCESS(gStreamTrafficType.ops->create_composite_handler(&gStreamTrafficType, &composite_)) ||
        !NT_SUCCESS(composite_->ops->add_subhandler(composite_, &smb_dispatch_handler)) ||
        !NT_SUCCESS(composite_->ops->get_handler_ptr(composite_, &handler_))) {
      handler_ = nullptr;
    }
  }
  ~Handler() {
    if (composite_ == nullptr) return;
    composite_->ops->remove_subhandler(composite_, &smb_dispatch_handler);
    composite_->ops->release(composite_);
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const FFStreamHandler* get() const { return handler_; }

 private:
  FFCompositeHandler* composite_ = nullptr;
  const FFStreamHandler* handler_ = &smb_dispatch_handler;
};

class Fixture {
 public:
  Fixture(bool composite, std::vector<Frame> prologue, std::vector<Frame> frames)
      : handler_(composite), frames_(std::move(frames)), prologue_(std::move(prologue)) {
    gSmbAccessCheckSeam = Allow;
    stream_.params.inbound = 1;
    stream_.params.local = {{10, 0, 0, 1}, 6, 445, kNetAddrFamilyIPv4};
    stream_.params.remote = {{192, 0, 2, 7}, 6, 50000, kNetAddrFamilyIPv4};
    ULONG action = 0;
    const FFStreamHandler* handler = handler_.get();
    ok_ = handler != nullptr &&
          handler->callbacks->on_stream_create(handler, &stream_.base, 0, &action, &context_) == STATUS_SUCCESS &&
          context_ != 0;
    for (Frame& frame : frames_) ok_ = ok_ && fill(frame);
    for (Frame& frame : prologue_) ok_ = ok_ && fill(frame);
    ok_ = ok_ && run(prologue_) && run(frames_);
  }
  ~Fixture() {
    if (context_ != 0) handler_.get()->callbacks->on_stream_close(handler_.get(), &stream_.base, context_);
    for (std::vector<Frame>* frames : {&frames_, &prologue_}) {
      for (Frame& frame : *frames) {
        if (frame.item != nullptr) frame.item->ops->release(frame.item);
      }
    }
    gSmbAccessCheckSeam = nullptr;
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool ok() const { return ok_; }
  const std::vector<Frame>& frames() const { return frames_; }
  // One exchange through the gate; whether each frame was passed whole (permitted, or absorbed and
  // injected into the stream, as the composite passes it).
  bool run() { return run(frames_); }

 private:
  static bool fill(Frame& frame) {
    PUCHAR data = nullptr;
    const bool made = NT_SUCCESS(ff_data_buf_create(&frame.item)) &&
                      NT_SUCCESS(ff_data_buf_alloc_back(frame.item, frame.bytes.size(), &data));
    if (made) std::memcpy(data, frame.bytes.data(), frame.bytes.size());
    return made;
  }
  bool run(const std::vector<Frame>& frames) {
    bool all = true;
    const FFStreamHandler* handler = handler_.get();
    for (const Frame& frame : frames) {
      const FFDataChunk chunk = {frame.in, 0, frame.item, 0, frame.bytes.size()};
      ULONG action = 0xEE;
      ULONG64 bytes = 0;
      stream_.injected = 0;
      const bool answered =
          handler->callbacks->on_stream_data_item(handler, &stream_.base, context_, &chunk, &action, &bytes) ==
          STATUS_SUCCESS;
      const ULONG64 passed = action == kFFDataPermit ? bytes : action == kFFDataAbsorb ? stream_.injected : 0;
      all = answered && passed == frame.bytes.size() && all;
    }
    return all;
  }

  Handler handler_;
  GateStream stream_{{&GateStream::kOps}, {}};
  std::vector<Frame> frames_;
  std::vector<Frame> prologue_;
  ULONG64 context_ = 0;
  bool ok_ = false;
};

// The fixture's exchange in batches against a copy of its frames' bytes.
void measure(benchmark::State& state, Fixture& fixture) {
  if (!fixture.ok()) {
    state.SkipWithError("the gate did not take the stream or pass its first exchange");
    return;
  }
  std::vector<char> copy;
  for (const Frame& frame : fixture.frames()) copy.resize(std::max(copy.size(), frame.bytes.size()));
  bool all = true;
  const long checks = gChecks;
  bench_support::compare_batches(
      state, kBatch, "gate", "memcpy",
      [&] {
        for (int i = 0; i < kBatch; ++i) all = fixture.run() && all;
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          for (const Frame& frame : fixture.frames()) {
            std::memcpy(copy.data(), frame.bytes.data(), frame.bytes.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
          }
        }
      });
  const double exchanges = static_cast<double>(state.iterations()) * kBatch;
  state.counters["frames_per_s"] =
      benchmark::Counter(exchanges * static_cast<double>(fixture.frames().size()), benchmark::Counter::kIsRate);
  state.counters["checks_per_exchange"] = exchanges > 0 ? static_cast<double>(gChecks - checks) / exchanges : 0;
  if (!all) state.SkipWithError("a frame was not passed whole");
}

void BM_Smb2DiskExchange(benchmark::State& state) {
  Fixture fixture(state.range(1) != 0, smb2_prologue(false), smb2_disk_exchange(state.range(0) == 0));
  measure(state, fixture);
}
BENCHMARK(BM_Smb2DiskExchange)->ArgNames({"write", "path"})->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime();

void BM_Smb1DiskExchange(benchmark::State& state) {
  Fixture fixture(state.range(1) != 0, smb1_prologue(), smb1_disk_exchange(state.range(0) == 0));
  measure(state, fixture);
}
BENCHMARK(BM_Smb1DiskExchange)->ArgNames({"write", "path"})->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime();

void BM_Smb2PipeRpc(benchmark::State& state) {
  Fixture fixture(state.range(0) != 0, smb2_prologue(true), smb2_pipe_operation());
  measure(state, fixture);
}
BENCHMARK(BM_Smb2PipeRpc)->ArgName("path")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_modules_in_corbel(
      argc, argv,
      bench_support::memory_module_names({"tban", "tbWp", "tbol", "tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tr2c", "tr2s",
                                          "tr2t", "tr2f", "tr2r", "trdC", "trdc", "trdM", "trdm", "trch", "trci", "trcc",
                                          "trcs"}));
}
