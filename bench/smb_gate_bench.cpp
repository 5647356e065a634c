// Disk-share READ and WRITE exchanges of SMB2 through the SMB gate ("smb_dispatch_handler"), one
// whole frame per call as the composite would hand it over: a READ request and its response
// carrying 64 KiB, and a WRITE request carrying 64 KiB and its response, on a stream the gate took
// (its SMB1 slot given up at the first frame, as for every SMB2 connection) after a session set-up,
// a tree connect to a disk share and a CREATE of the file, untimed; the share's check is answered
// "allowed" through the checks' seam. "frames_per_s" counts
// both frames of each exchange; "ratio_to_memcpy" is the gate's time over a copy of the same
// bytes. Every answer is checked: a frame that is not permitted whole fails the benchmark.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "bench_modules.h"
#include "km/status.h"
#include "smb_messages/smb2_builder.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/smb/smb_access_check.h"
#include "trafficflt/smb/smb_srv_proxy.h"

namespace {

constexpr int kBatch = 100;
constexpr size_t kData = 64 << 10;

// An inbound stream from another host to port 445.
struct GateStream {
  FFStream base;
  stream_items::StreamParams params;
  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
    return stream_items::answer_stream_param(reinterpret_cast<GateStream*>(stream)->params, id, size, buffer);
  }
  static NTSTATUS inject(FFStream*, const FFDataChunk*) { return STATUS_SUCCESS; }
  static constexpr FFStreamOps kOps = {get_param, inject};
};

constexpr uint64_t kSession = 0x4000000001;
constexpr ULONG kTree = 3;
constexpr smb_messages::Smb2FileIdBytes kFile = {0x31, 0x32};

NTSTATUS Allow(FFStream*, PCWSTR, const UNICODE_STRING*, UCHAR* denied) {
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

// A request and its successful response, as two frames.
void add_exchange(std::vector<Frame>& frames, const smb_messages::Smb2Header& request, const std::string& body,
                  const std::string& answer) {
  frames.push_back({framed(smb_messages::smb2_message(request, body)), 1});
  frames.push_back({framed(smb_messages::smb2_message(smb_messages::smb2_response_header(request, 0, 1), answer)), 0});
}

// What comes before the timed exchanges: the session, the disk share's tree and the file.
std::vector<Frame> prologue() {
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
  frames.push_back({framed(smb2_message(tree, smb2_tree_connect_request(u"\\\\FILESERVER\\Docs"))), 1});
  frames.push_back({framed(smb2_message(tree_answer, smb2_tree_connect_response(1))), 0});
  Smb2Header create;
  create.command = kSmb2Create;
  create.message_id = 3;
  create.session_id = kSession;
  create.tree_id = kTree;
  add_exchange(frames, create, smb2_create_request(u"report.txt"), smb2_create_response(kFile));
  return frames;
}

// The two frames of an exchange: the READ or WRITE request and its response.
std::vector<Frame> exchange(bool read) {
  using namespace smb_messages;
  const Smb2FileIdBytes file = kFile;
  Smb2Header request;
  request.session_id = kSession;
  request.tree_id = kTree;
  request.message_id = 20;
  request.command = read ? kSmb2Read : kSmb2Write;
  const Smb2Header response = smb2_response_header(request, 0, 1);
  const std::string data(kData, 'd');
  // WRITE response: StructureSize 17, Reserved, Count, Remaining, the channel info's offset and
  // length, one byte.
  const std::string write_response = u16(17) + u16(0) + u32(kData) + u32(0) + u16(0) + u16(0) + std::string(1, '\0');
  return {{framed(smb2_message(request, read ? smb2_file_request(kSmb2Read, file)
                                             : smb2_file_request(kSmb2Write, file, data))),
           1},
          {framed(smb2_message(response, read ? smb2_read_response(data) : write_response)), 0}};
}

class Fixture {
 public:
  explicit Fixture(bool read) : frames_(exchange(read)), prologue_(prologue()) {
    gSmbAccessCheckSeam = Allow;
    stream_.params.inbound = 1;
    stream_.params.local = {{10, 0, 0, 1}, 6, 445, kNetAddrFamilyIPv4};
    stream_.params.remote = {{192, 0, 2, 7}, 6, 50000, kNetAddrFamilyIPv4};
    ULONG action = 0;
    ok_ = SmbOnStreamConnect(&smb_dispatch_handler, &stream_.base, 0, &action, &context_) == STATUS_SUCCESS &&
          context_ != 0;
    for (Frame& frame : frames_) ok_ = ok_ && fill(frame);
    for (Frame& frame : prologue_) ok_ = ok_ && fill(frame);
    ok_ = ok_ && run(prologue_) && run(frames_);
  }
  ~Fixture() {
    if (context_ != 0) SmbOnStreamDisconnect(&smb_dispatch_handler, &stream_.base, context_);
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
  // One exchange through the gate; whether each frame was permitted whole.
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
    for (const Frame& frame : frames) {
      const FFDataChunk chunk = {frame.in, 0, frame.item, 0, frame.bytes.size()};
      ULONG action = 0xEE;
      ULONG64 bytes = 0;
      all = SmbOnStreamDataItem(&smb_dispatch_handler, &stream_.base, context_, &chunk, &action, &bytes) ==
                    STATUS_SUCCESS &&
            action == kFFDataPermit && bytes == frame.bytes.size() && all;
    }
    return all;
  }

  GateStream stream_{{&GateStream::kOps}, {}};
  std::vector<Frame> frames_;
  std::vector<Frame> prologue_;
  ULONG64 context_ = 0;
  bool ok_ = false;
};

void BM_Smb2DiskExchange(benchmark::State& state) {
  Fixture fixture(state.range(0) == 0);
  if (!fixture.ok()) {
    state.SkipWithError("the gate did not take the stream or pass its first exchange");
    return;
  }
  std::vector<char> copy;
  for (const Frame& frame : fixture.frames()) copy.resize(std::max(copy.size(), frame.bytes.size()));
  bool all = true;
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
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch * static_cast<double>(fixture.frames().size()),
      benchmark::Counter::kIsRate);
  if (!all) state.SkipWithError("a frame was not permitted whole");
}
BENCHMARK(BM_Smb2DiskExchange)->ArgName("write")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_modules_in_corbel(
      argc, argv,
      bench_support::memory_module_names({"tban", "tbWp", "tbol", "tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tr2c", "tr2s",
                                          "tr2t", "tr2f", "tr2r", "trdC", "trdc", "trdM", "trdm"}));
}
