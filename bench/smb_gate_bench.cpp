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
#include "bench_smb_frames.h"
#include "km/status.h"
#include "smb_access_check.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_traffic.h"
#include "trafficflt/smb/smb_srv_proxy.h"

namespace {

constexpr int kBatch = 100;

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

long gChecks = 0;

NTSTATUS Allow(FFStream*, PCWSTR, const UNICODE_STRING*, UCHAR* denied) {
  ++gChecks;
  *denied = 0;
  return STATUS_SUCCESS;
}

using bench_support::SmbFrame;

// One frame in an item of its own.
struct Frame {
  std::string bytes;
  UCHAR in;
  FFDataItem* item = nullptr;
};

std::vector<Frame> with_items(const std::vector<SmbFrame>& frames) {
  std::vector<Frame> made;
  for (const SmbFrame& frame : frames) made.push_back({frame.bytes, frame.in});
  return made;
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
  Fixture(bool composite, const std::vector<SmbFrame>& prologue, const std::vector<SmbFrame>& frames)
      : handler_(composite), frames_(with_items(frames)), prologue_(with_items(prologue)) {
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
      const bool answered = handler->callbacks->on_stream_data_item(handler, &stream_.base, context_, &chunk, &action,
                                                                    &bytes) == STATUS_SUCCESS;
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
  Fixture fixture(state.range(1) != 0, bench_support::smb2_prologue(false),
                  bench_support::smb2_disk_exchange(state.range(0) == 0));
  measure(state, fixture);
}
BENCHMARK(BM_Smb2DiskExchange)->ArgNames({"write", "path"})->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime();

void BM_Smb1DiskExchange(benchmark::State& state) {
  Fixture fixture(state.range(1) != 0, bench_support::smb1_prologue(),
                  bench_support::smb1_disk_exchange(state.range(0) == 0));
  measure(state, fixture);
}
BENCHMARK(BM_Smb1DiskExchange)->ArgNames({"write", "path"})->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime();

void BM_Smb2PipeRpc(benchmark::State& state) {
  Fixture fixture(state.range(0) != 0, bench_support::smb2_prologue(true), bench_support::smb2_pipe_operation());
  measure(state, fixture);
}
BENCHMARK(BM_Smb2PipeRpc)->ArgName("path")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_modules_in_corbel(
      argc, argv, bench_support::memory_module_names({"tban", "tbWp", "tbol", "tr1c", "tr1s", "tr1t", "tr1f",
                                                      "tr1r", "tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "trdC",
                                                      "trdc", "trdM", "trdm", "trch", "trci", "trcc", "trcs"}));
}
