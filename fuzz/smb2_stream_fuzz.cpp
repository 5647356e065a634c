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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "corbel/net_addr.h"
#include "fuzz_kernel.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "smb_stream_fuzz.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/smb/smb2_processing.h"
#include "trafficflt/smb/smb_transports.h"

namespace {

using fuzz_kernel::require;

// The allocators the handler uses; none may hold an object after the stream's disconnect.
constexpr const char* kCounted[] = {"tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "tbWp",
                                    "tbol", "trdC", "trdM", "trdm", "trdc"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  smb_stream_fuzz::start_once(kCounted);
  gLogMask = 0x3F;  // the lines go nowhere, their formatting still runs
  if (size < 1) return 0;
  smb_stream_fuzz::answer_checks_with(static_cast<UCHAR>(data[0] >> 1));
  const bool direct_tcp = (data[0] & 1) != 0;
  smb_stream_fuzz::CheckedStream stream = smb_stream_fuzz::checked_stream(false, direct_tcp);

  ULONG action = 0;
  ULONG64 context = 0;
  require(Smb2OnStreamConnect(&smb2_handler, &stream.base, 0, &action, &context) == STATUS_SUCCESS, "no connect");
  size_t at = 1;
  bool given_up = false;
  for (UCHAR in = 1; !given_up && at + 2 <= size; in ^= 1) {
    const size_t length = std::min<size_t>(size_t{data[at]} | size_t{data[at + 1]} << 8, size - at - 2);
    FFDataItem* item = smb_stream_fuzz::item_of(data + at + 2, length);
    at += 2 + length;
    for (ULONG64 offset = 0; offset < length;) {
      const FFDataChunk chunk = {in, 0, item, offset, length - offset};
      ULONG64 bytes = 0;
      const NTSTATUS status = Smb2_ProcessStreamData(&smb2_handler, &stream.base, context, &chunk, &action, &bytes);
      if (status == STATUS_FF_MORE_DATA) {
        require(bytes == 0 || bytes > length - offset, "more data asked for within the chunk");
        break;
      }
      if (!NT_SUCCESS(status)) {
        given_up = true;
        break;
      }
      require(bytes <= length - offset || (!direct_tcp && action == kFFDataPermit),
              "an answer beyond the chunk other than a passed-over packet");
      require(action == kFFDataPermit || action == kFFDataBlock, "an action the handler never gives");
      if (bytes == 0) break;
      offset += bytes;
    }
    item->ops->release(item);
  }
  require(Smb2OnStreamDisconnect(&smb2_handler, &stream.base, context) == STATUS_SUCCESS, "no disconnect");
  smb_stream_fuzz::require_nothing_left(stream, kCounted);
  return 0;
}
