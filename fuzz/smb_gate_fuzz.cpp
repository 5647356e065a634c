// libFuzzer target of the SMB gate (Gatrel's trafficflt/smb): a connection's chunks in alternating
// directions, each in an item of exactly its size, through smb_dispatch_handler with both protocol
// slots, so that the walk from the SMB1 processor to the SMB2 one and the slots given up are
// reached by any data.
//
// Input: a mode byte (bit 0: port 445, else 139; bits 1 to 7 the verdicts of the access checks,
// taken in turn, a set bit denying), then chunks, each a 2-byte little-endian length and that many
// bytes; the first chunk comes from the client. "More data" or a success for no bytes ends the
// chunk; any other failure gives the stream up and ends the input. Every frame the gate's
// processors inject is an SMB1 or SMB2 message behind its transport header, whole or as the header
// followed by the message (SMB1's answer to a refused raw read a frame of no bytes). After the stream's disconnect no stream record, context, item or string
// is left.
//
// Runs inside the stand-in kernel with Corbel (the gate's address test and its audit of a stream it
// gives up), started once with the library's allocators and those of the records, contexts and items; the seeds in fuzz/corpus/smb_gate/ are connections cut from the
// recorded SMB captures (examples/captures/).

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "corbel/driver.h"
#include "corbel/net_addr.h"
#include "fuzz_kernel.h"
#include "km/rtl.h"
#include "km/status.h"
#include "smb_stream_fuzz.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/smb/smb_srv_proxy.h"

namespace {

using fuzz_kernel::require;

constexpr const char* kCounted[] = {"tban", "tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tr2c", "tr2s", "tr2t",
                                    "tr2f", "tr2r", "tbWp", "tbol", "trdC", "trdM", "trdm", "trdc"};
// Corbel, the first time only; it stops before the process's statics go, as the system stops it.
void start_corbel_once() {
  static const bool started = [] {
    fuzz_kernel::start_kernel_once();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    require(DllInitialize(&service_key) == STATUS_SUCCESS, "Corbel did not start");
    std::atexit([] { DllUnload(); });
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_corbel_once();
  fuzz_allocators::start_once(kCounted);
  gLogMask = 0x3F;  // the lines go nowhere, their formatting still runs
  if (size < 1) return 0;
  smb_stream_fuzz::answer_checks_with(static_cast<UCHAR>(data[0] >> 1));
  smb_stream_fuzz::CheckedStream stream = smb_stream_fuzz::checked_stream(true, (data[0] & 1) != 0);

  ULONG action = 0;
  ULONG64 context = 0;
  require(SmbOnStreamConnect(&smb_dispatch_handler, &stream.base, 0, &action, &context) == STATUS_SUCCESS &&
              action == kFFCreateHandle && context != 0,
          "the gate did not take the stream");
  const auto* record = reinterpret_cast<const SmbGateStreamCtx*>(context);
  require(record->slots[0].handler != nullptr && record->slots[1].handler != nullptr, "a slot missing");
  smb_stream_fuzz::play_chunks(data, size, [&](const FFDataChunk& chunk) -> std::optional<ULONG64> {
    const ULONG64 before = record->StmHandlerNum;
    ULONG64 bytes = 0;
    const NTSTATUS status = SmbOnStreamDataItem(&smb_dispatch_handler, &stream.base, context, &chunk, &action, &bytes);
    require(record->StmHandlerNum >= before && record->StmHandlerNum <= 2, "the current slot went back");
    if (status == STATUS_FF_MORE_DATA) return 0;
    if (!NT_SUCCESS(status)) return std::nullopt;
    require(action <= kFFDataAbsorb, "an action the processors never give");
    return bytes;
  });
  require(SmbOnStreamDisconnect(&smb_dispatch_handler, &stream.base, context) == STATUS_SUCCESS, "no disconnect");
  smb_stream_fuzz::require_nothing_left(stream, kCounted);
  return 0;
}
