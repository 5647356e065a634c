// libFuzzer target of the SMB2 stream handler (Gatrel's trafficflt/smb): chunks of a connection's
// data in alternating directions, each in an item of exactly its size, through smb2_handler as the
// framework would deliver them, one frame per call.
//
// Input: a mode byte (bit 0: port 445, else 139; bits 1 to 7 the verdicts of the access checks,
// taken in turn, a set bit denying), then chunks, each a 2-byte little-endian length and that many
// bytes; the first chunk comes from the client. The checks are answered through the handlers' test
// seam, so that both the allowed and the denied paths of every row are reached. Each success consumes no more than
// the chunk holds, except a non-session packet of port 139 passed over whole; "more data" asks for
// nothing while a frame's header is cut, else for the bytes up to the frame's end, past the chunk.
// A success for no bytes of a non-empty chunk, or "more data", ends the chunk (the framework would
// wait for more); any other failure gives the stream up and ends the input. Every frame the handler
// injects is an SMB2 message behind its transport header, whole or as the header followed by the
// message. After the stream's disconnect no context, item or string of the handler is left.
//
// Runs inside the stand-in kernel, started once with the library's allocators and those of the
// contexts and items; the seeds in fuzz/corpus/smb2_stream/ are conversations written with the
// SMB2 builder of tools/smb_messages.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/log.h"
#include "fuzz_kernel.h"
#include "km/status.h"
#include "smb2_processing.h"
#include "smb_stream_fuzz.h"
#include "smb_transports.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"

namespace {

using fuzz_kernel::require;

// The allocators the handler uses; none may hold an object after the stream's disconnect.
constexpr const char* kCounted[] = {"tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "tbWp",
                                    "tbol", "trdC", "trdM", "trdm", "trdc"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_allocators::start_once(kCounted);
  gLogMask = 0x3F;  // the lines go nowhere, their formatting still runs
  if (size < 1) return 0;
  smb_stream_fuzz::answer_checks_with(static_cast<UCHAR>(data[0] >> 1));
  const bool direct_tcp = (data[0] & 1) != 0;
  smb_stream_fuzz::CheckedStream stream = smb_stream_fuzz::checked_stream(false, direct_tcp);

  ULONG action = 0;
  ULONG64 context = 0;
  require(Smb2OnStreamConnect(&smb2_handler, &stream.base, 0, &action, &context) == STATUS_SUCCESS, "no connect");
  smb_stream_fuzz::play_chunks(data, size, [&](const FFDataChunk& chunk) -> std::optional<ULONG64> {
    ULONG64 bytes = 0;
    const NTSTATUS status = Smb2_ProcessStreamData(&smb2_handler, &stream.base, context, &chunk, &action, &bytes);
    if (status == STATUS_FF_MORE_DATA) {
      require(bytes == 0 || bytes > chunk.size, "more data asked for within the chunk");
      return 0;
    }
    if (!NT_SUCCESS(status)) return std::nullopt;
    require(bytes <= chunk.size || (!direct_tcp && action == kFFDataPermit),
            "an answer beyond the chunk other than a passed-over packet");
    require(action == kFFDataPermit || action == kFFDataBlock, "an action the handler never gives");
    return bytes;
  });
  require(Smb2OnStreamDisconnect(&smb2_handler, &stream.base, context) == STATUS_SUCCESS, "no disconnect");
  smb_stream_fuzz::require_nothing_left(stream, kCounted);
  return 0;
}
