// libFuzzer target of the SMB1 stream handler (Gatrel's trafficflt/smb): chunks of a connection's
// data in alternating directions, each in an item of exactly its size, through smb1_handler as the
// framework would deliver them, one frame per call.
//
// Input: a mode byte (bit 0: port 445, else 139; bits 1 to 7 the verdicts of the access checks,
// taken in turn, a set bit denying), then chunks, each a 2-byte little-endian length and that many
// bytes; the first chunk comes from the client. The checks are answered through the handlers' test
// seam, so that both the allowed and the denied paths of every table are reached. Each answer consumes no more than
// the chunk holds; a success for no bytes of a non-empty chunk, or any failure, ends the chunk
// (the framework would wait for more, or give the stream up: then the input ends). Every frame the
// handler injects is a whole transport frame of an SMB1 message, or the empty raw frame that
// answers a refused raw read. After the stream's disconnect no context, item or string of the
// handler is left.
//
// Runs inside the stand-in kernel, started once with the library's allocators and those of the
// contexts and items; the seeds in fuzz/corpus/smb1_stream/ are messages of the handler's tests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/log.h"
#include "fuzz_kernel.h"
#include "km/status.h"
#include "smb1_processing.h"
#include "smb_stream_fuzz.h"
#include "smb_transports.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"

namespace {

using fuzz_kernel::require;

// The allocators the handler uses; none may hold an object after the stream's disconnect.
constexpr const char* kCounted[] = {"tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tbWp",
                                    "tbol", "trdC", "trdM", "trdm", "trdc"};

// A stream between the server's port and a client's that checks what the handler injects.
struct FuzzStream {
  FFStream base;
  stream_items::StreamParams params;

  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
    return stream_items::answer_stream_param(reinterpret_cast<FuzzStream*>(stream)->params, id, size, buffer);
  }
  static NTSTATUS inject(FFStream*, const FFDataChunk* chunk) {
    std::vector<UCHAR> bytes(chunk->size);
    require(NT_SUCCESS(ff_data_read(chunk->item, chunk->offset, bytes.data(), bytes.size(), nullptr)),
            "an injected frame that cannot be read");
    require(bytes.size() >= 4 && bytes[0] == 0, "an injected frame without its transport header");
    const size_t length = size_t{bytes[1]} << 16 | size_t{bytes[2]} << 8 | bytes[3];
    require(length + 4 == bytes.size(), "an injected frame whose header lies about its length");
    // A refused raw read is answered with a raw frame of no bytes.
    if (length == 0 && chunk->in == 0) return STATUS_SUCCESS;
    require(bytes.size() >= 4 + kSmb1HeaderSize, "an injected frame too short for SMB1");
    require(std::memcmp(bytes.data() + 4, "\xFFSMB", 4) == 0, "an injected frame that is not SMB1");
    return STATUS_SUCCESS;
  }
  static constexpr FFStreamOps kOps = {get_param, inject};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_allocators::start_once(kCounted);
  gLogMask = 0x3F;  // the lines go nowhere, their formatting still runs
  if (size < 1) return 0;
  smb_stream_fuzz::answer_checks_with(static_cast<UCHAR>(data[0] >> 1));
  FuzzStream stream = {{&FuzzStream::kOps}, {1, {}, {}}};
  smb_stream_fuzz::serve_tcp(stream.params, (data[0] & 1) != 0);

  ULONG action = 0;
  ULONG64 context = 0;
  require(Smb1OnStreamConnect(&smb1_handler, &stream.base, 0, &action, &context) == STATUS_SUCCESS, "no connect");
  smb_stream_fuzz::play_chunks(data, size, [&](const FFDataChunk& chunk) -> std::optional<ULONG64> {
    ULONG64 bytes = 0;
    const NTSTATUS status = Smb1OnStreamDataItem(&smb1_handler, &stream.base, context, &chunk, &action, &bytes);
    if (status == STATUS_FF_MORE_DATA) {
      require(bytes == 0 || bytes == kSmbFrameHeaderSize, "more data asked for other than a frame's header");
      return 0;
    }
    if (!NT_SUCCESS(status)) return std::nullopt;
    require(bytes <= chunk.size, "an answer beyond the chunk");
    require(action == kFFDataPermit || action == kFFDataAbsorb, "an action the handler never gives");
    return bytes;
  });
  require(Smb1OnStreamDisconnect(&smb1_handler, &stream.base, context) == STATUS_SUCCESS, "no disconnect");
  smb_stream_fuzz::require_nothing_left(kCounted);
  return 0;
}
