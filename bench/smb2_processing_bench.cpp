// The SMB2 processor's walk over a compound of three requests (CREATE, READ, CLOSE on a pipe):
// messages processed per second when a row refuses the middle command, against the same compound
// passing untouched, and the passing compound against a copy of its bytes (memcpy); and a long
// compound held in many pieces against the same compound in one piece.
//
// A refused READ costs the proxy an own ECHO toward the server, a request context waiting for its
// answer, an error response toward the client and a rebuilt frame over ranges of the received
// item (its transport header and the two kept commands) in place of the received one; a passing
// compound costs three 64-byte header reads and the table walk. The stream's injection reads what
// it is given, as the provider copies it into a packet. "ratio_to_passing" is the refusing walk's
// time over the passing walk's, "ratio_to_memcpy" the passing walk's over the copy's. The request
// contexts of the own ECHOs are dropped between batches, untimed.
//
// The long compound is N WRITE requests of 1 KiB each, passing, in a composite item of 513-byte
// pieces (as the composite handler holds a frame that came in small segments) against a composite
// of one piece over the same bytes: each command's header read finds its piece in the item, so
// "ratio_to_one_piece" stays flat as N grows only while that look-up does not walk from the head.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_modules.h"
#include "common/obj_list.h"
#include "km/status.h"
#include "smb2_processing.h"
#include "smb_messages/smb2_builder.h"
#include "stream_items/item_layouts.h"
#include "trafficflt/ff_data.h"

namespace {

constexpr int kBatch = 100;
constexpr uint64_t kSegment = 513;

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

// A connection over the copying stream.
class Connection {
 public:
  Connection() : ok_(NT_SUCCESS(Smb2Ctx_ConnCtx_Create(&stream_.base, &conn_))) {}
  ~Connection() {
    if (conn_ != nullptr) obj_release(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }
  // One walk of the request [0, size) of the item; whether it ended as `wanted`.
  bool walk(const Smb2CommandHandlerRow* table, FFDataItem* item, ULONG64 size, NTSTATUS wanted) {
    ULONG64 next = 0;
    return Smb2ProcessMessage(table, conn_, 1, item, 0, size, size, &next) == wanted && next == size;
  }
  // The own ECHOs' contexts, which their answers would take away.
  void drop_requests() { RemoveAllObjListItems(conn_->Requests); }

 private:
  CopyingStream stream_{{&CopyingStream::kOps}, {}};
  Smb2ConnCtx* conn_ = nullptr;
  bool ok_ = false;
};

// The connection and the compound in a linear item of its own.
class Fixture {
 public:
  Fixture() : bytes_(compound()) {
    ok_ = conn_.ok() && NT_SUCCESS(ff_data_buf_create(&item_));
    PUCHAR data = nullptr;
    ok_ = ok_ && NT_SUCCESS(ff_data_buf_alloc_back(item_, bytes_.size(), &data));
    if (ok_) std::memcpy(data, bytes_.data(), bytes_.size());
  }
  ~Fixture() {
    if (item_ != nullptr) item_->ops->release(item_);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool ok() const { return ok_; }
  const std::string& bytes() const { return bytes_; }
  bool walk(const Smb2CommandHandlerRow* table, NTSTATUS wanted) {
    return conn_.walk(table, item_, bytes_.size(), wanted);
  }
  void drop_requests() { conn_.drop_requests(); }

 private:
  Connection conn_;
  std::string bytes_;
  FFDataItem* item_ = nullptr;
  bool ok_ = false;
};

// `count` unrelated WRITE requests of 1 KiB each.
std::string long_compound(int64_t count) {
  const std::string data(1024, 'w');
  std::vector<smb_messages::Smb2Command> commands;
  for (int64_t i = 0; i < count; ++i) {
    smb_messages::Smb2Header write;
    write.command = smb_messages::kSmb2Write;
    write.message_id = static_cast<uint64_t>(i);
    write.session_id = 0x4000000001;
    write.tree_id = 5;
    commands.push_back(
        {write, smb_messages::smb2_file_request(smb_messages::kSmb2Write, {0x11, 0x22}, data), std::nullopt, 8});
  }
  return smb_messages::smb2_compound(commands);
}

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

// state.range(0) commands.
void BM_LongCompoundInPieces(benchmark::State& state) {
  Connection conn;
  if (!conn.ok()) {
    state.SkipWithError("the connection could not be made");
    return;
  }
  const std::string bytes = long_compound(state.range(0));
  const uint64_t size = bytes.size();
  const uint64_t whole[] = {size};
  stream_items::ItemRef source =
      stream_items::linear_item({reinterpret_cast<const UCHAR*>(bytes.data()), bytes.size()}, whole);
  std::vector<stream_items::ItemRange> segments;
  for (uint64_t at = 0; at < size; at += kSegment) {
    segments.push_back({source.get(), at, size - at < kSegment ? size - at : kSegment});
  }
  const stream_items::ItemRef pieces = stream_items::composite_item(segments);
  const stream_items::ItemRange one[] = {{source.get(), 0, size}};
  const stream_items::ItemRef one_piece = stream_items::composite_item(one);
  bool all = true;
  bench_support::compare_batches(
      state, 1, "pieces", "one_piece", [&] { all = conn.walk(kPassing, pieces.get(), size, STATUS_SUCCESS) && all; },
      [&] { all = conn.walk(kPassing, one_piece.get(), size, STATUS_SUCCESS) && all; });
  state.counters["pieces"] = static_cast<double>(segments.size());
  if (!all) state.SkipWithError("a walk ended otherwise");
}

BENCHMARK(BM_CompoundMiddleRefused)->UseManualTime();
BENCHMARK(BM_CompoundPassing)->UseManualTime();
BENCHMARK(BM_LongCompoundInPieces)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_memory_module(
      argc, argv, {"tbWp", "tbol", "tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "trdM", "trdm", "trdC", "trdc"});
}
