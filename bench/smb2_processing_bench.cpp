// The SMB2 processor's walk over a compound of three requests (CREATE, READ, CLOSE on a pipe):
// messages processed per second when a row refuses the middle command, against the same compound
// passing untouched, and the passing compound against a copy of its bytes (memcpy).
//
// A refused READ costs the proxy an own ECHO toward the server, a request context waiting for its
// answer, an error response toward the client and a rebuilt frame over ranges of the received
// item (its transport header and the two kept commands) in place of the received one; a passing
// compound costs three 64-byte header reads and the table walk. The stream's injection reads what
// it is given, as the provider copies it into a packet. "ratio_to_passing" is the refusing walk's
// time over the passing walk's, "ratio_to_memcpy" the passing walk's over the copy's. The request
// contexts of the own ECHOs are dropped between batches, untimed.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_modules.h"
#include "common/obj_list.h"
#include "km/status.h"
#include "smb_messages/smb2_builder.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/smb/smb2_processing.h"

namespace {

constexpr int kBatch = 100;

NTSTATUS RefuseRead(Smb2CmdCtx* cmd) { return Smb2SrvProxy_FailRequest(cmd, STATUS_ACCESS_DENIED); }
NTSTATUS Pass(Smb2CmdCtx* /*cmd*/) { return STATUS_SUCCESS; }

Smb2CommandHandlerRow row_of(NTSTATUS (*handler)(Smb2CmdCtx*), UCHAR match, USHORT command) {
  Smb2CommandHandlerRow row = {};
  row.MatchCommand = match;
  row.Command = command;
  row.Handler = handler;
  return row;
}
const Smb2CommandHandlerRow kRefusing[] = {row_of(RefuseRead, 1, smb_messages::kSmb2Read), row_of(Pass, 0, 0), {}};
const Smb2CommandHandlerRow kPassing[] = {row_of(Pass, 0, 0), {}};

// A stream whose injection copies the bytes out, as the provider would.
struct CopyingStream {
  FFStream base;
  std::vector<UCHAR> copy;
  static NTSTATUS inject(FFStream* stream, const FFDataChunk* chunk) {
    auto* self = reinterpret_cast<CopyingStream*>(stream);
    self->copy.resize(chunk->size);
    return ff_data_read(chunk->item, chunk->offset, self->copy.data(), chunk->size, nullptr);
  }
  static constexpr FFStreamOps kOps = {nullptr, inject};
};

std::string compound() {
  using namespace smb_messages;
  const Smb2FileIdBytes pipe = {0x11, 0x22};
  Smb2Header header;
  header.session_id = 0x4000000001;
  header.tree_id = 5;
  header.credits = 8;
  Smb2Header create = header;
  create.command = kSmb2Create;
  create.message_id = 10;
  Smb2Header read = header;
  read.command = kSmb2Read;
  read.message_id = 11;
  read.flags = kSmb2Related;
  Smb2Header close = header;
  close.command = kSmb2Close;
  close.message_id = 12;
  return smb2_compound({{create, smb2_create_request(u"srvsvc"), std::nullopt, 8},
                        {read, smb2_file_request(kSmb2Read, pipe), std::nullopt, 8},
                        {close, smb2_close_request(pipe), std::nullopt, 8}});
}

// A connection over the copying stream and the compound in a linear item of its own.
class Fixture {
 public:
  Fixture() : bytes_(compound()) {
    ok_ = NT_SUCCESS(Smb2Ctx_ConnCtx_Create(&stream_.base, &conn_)) && NT_SUCCESS(ff_data_buf_create(&item_));
    PUCHAR data = nullptr;
    ok_ = ok_ && NT_SUCCESS(ff_data_buf_alloc_back(item_, bytes_.size(), &data));
    if (ok_) std::memcpy(data, bytes_.data(), bytes_.size());
  }
  ~Fixture() {
    if (item_ != nullptr) item_->ops->release(item_);
    if (conn_ != nullptr) obj_release(conn_);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool ok() const { return ok_; }
  const std::string& bytes() const { return bytes_; }
  // One walk; whether it ended as `wanted`.
  bool walk(const Smb2CommandHandlerRow* table, NTSTATUS wanted) {
    ULONG64 next = 0;
    return Smb2ProcessMessage(table, conn_, 1, item_, 0, bytes_.size(), &next) == wanted && next == bytes_.size();
  }
  // The own ECHOs' contexts, which their answers would take away.
  void drop_requests() { RemoveAllObjListItems(conn_->Requests); }

 private:
  CopyingStream stream_{{&CopyingStream::kOps}, {}};
  std::string bytes_;
  Smb2ConnCtx* conn_ = nullptr;
  FFDataItem* item_ = nullptr;
  bool ok_ = false;
};

void BM_CompoundMiddleRefused(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ok()) {
    state.SkipWithError("the connection or the item could not be made");
    return;
  }
  bool all = true;
  bench_support::compare_prepared_batches(
      state, kBatch, "refused", "passing", [&] { fixture.drop_requests(); },
      [&] {
        for (int i = 0; i < kBatch; ++i) all = fixture.walk(kRefusing, STATUS_FF_ABSORBED) && all;
      },
      [] {},
      [&] {
        for (int i = 0; i < kBatch; ++i) all = fixture.walk(kPassing, STATUS_SUCCESS) && all;
      });
  fixture.drop_requests();
  if (!all) state.SkipWithError("a walk ended otherwise");
}

void BM_CompoundPassing(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ok()) {
    state.SkipWithError("the connection or the item could not be made");
    return;
  }
  std::vector<char> copy(fixture.bytes().size());
  bool all = true;
  bench_support::compare_batches(
      state, kBatch, "passing", "memcpy",
      [&] {
        for (int i = 0; i < kBatch; ++i) all = fixture.walk(kPassing, STATUS_SUCCESS) && all;
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          std::memcpy(copy.data(), fixture.bytes().data(), copy.size());
          benchmark::DoNotOptimize(copy.data());
          benchmark::ClobberMemory();
        }
      });
  if (!all) state.SkipWithError("a walk ended otherwise");
}

BENCHMARK(BM_CompoundMiddleRefused)->UseManualTime();
BENCHMARK(BM_CompoundPassing)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_memory_module(
      argc, argv, {"tbWp", "tbol", "tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "trdM", "trdm", "trdC", "trdc"});
}
