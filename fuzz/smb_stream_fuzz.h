// What the fuzz targets of the SMB stream handlers share besides fuzz_allocators.h: the check that
// none of the handler's objects is left; the addresses of a TCP stream to the server's port; a
// chunk's bytes in a linear item of exactly their size; the input's chunks played as the framework
// delivers them; the access checks answered from the input through the checks' test seam; and a
// stream that checks what the processors inject.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/memory.h"
#include "corbel/net_addr.h"
#include "fuzz_allocators.h"
#include "fuzz_kernel.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "smb1_processing.h"
#include "smb2_processing.h"
#include "smb_access_check.h"
#include "smb_transports.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"

namespace smb_stream_fuzz {

// After the stream's disconnect: no object of the `allocators` and no string is left.
inline void require_nothing_left(std::span<const char* const> allocators) {
  for (const char* name : allocators) {
    if (fuzz_allocators::live(name) != 0) fuzz_kernel::fail(std::string(name) + " blocks left behind");
  }
  fuzz_kernel::require(km::control::pool_stats(km::pool_tag("tUSn")).live_blocks == 0, "a string left behind");
}

// The addresses of a TCP stream over IPv4 from a client's port to the server's: 445 for
// `direct_tcp`, else 139.
inline void serve_tcp(stream_items::StreamParams& params, bool direct_tcp) {
  params.local.family = params.remote.family = kNetAddrFamilyIPv4;
  params.local.protocol = params.remote.protocol = kIpProtocolTcp;
  params.local.port = direct_tcp ? kSmbDirectTcpPort : kSmbNbtPort;
  params.remote.port = 50000;
}

// The bytes in a linear item of their own size (an empty one for none).
inline FFDataItem* item_of(const uint8_t* bytes, size_t size) {
  FFDataItem* item = nullptr;
  fuzz_kernel::require(NT_SUCCESS(ff_data_buf_create(&item)), "no item");
  if (size == 0) return item;
  PUCHAR data = nullptr;
  fuzz_kernel::require(NT_SUCCESS(ff_data_buf_alloc_back(item, size, &data)), "no chunk");
  std::memcpy(data, bytes, size);
  return item;
}

// The chunks that follow the mode byte, each a 2-byte little-endian length and that many bytes (cut
// at the input's end), in alternating directions from the client's: each in an item of exactly its
// size, handed to `deliver` as the framework would, from the chunk's start and then from where each
// answer ends. `deliver` answers the bytes the handler took (0 ends the chunk), or none when the
// stream is given up, which ends the input.
template <typename Deliver>
inline void play_chunks(const uint8_t* data, size_t size, Deliver&& deliver) {
  size_t at = 1;
  bool given_up = false;
  for (UCHAR in = 1; !given_up && at + 2 <= size; in ^= 1) {
    const size_t length = std::min<size_t>(size_t{data[at]} | size_t{data[at + 1]} << 8, size - at - 2);
    FFDataItem* item = item_of(data + at + 2, length);
    at += 2 + length;
    for (ULONG64 offset = 0; offset < length;) {
      const std::optional<ULONG64> taken = deliver(FFDataChunk{in, 0, item, offset, length - offset});
      given_up = !taken.has_value();
      if (given_up || *taken == 0) break;
      offset += *taken;
    }
    item->ops->release(item);
  }
}

// The verdicts of the access checks: the bits of a pattern in turn, a set bit denying.
struct Verdicts {
  UCHAR pattern;  // 7 bits
  unsigned next;
};
inline Verdicts gVerdicts;

inline NTSTATUS answer_check(FFStream* /*stream*/, PCWSTR service, const UNICODE_STRING* object, UCHAR* denied) {
  fuzz_kernel::require(service != nullptr, "a check without its service");
  // The object's characters are read, so that a view outside its buffer is caught.
  WCHAR sum = 0;
  if (object != nullptr) {
    for (USHORT i = 0; i < object->Length / sizeof(WCHAR); ++i) sum = static_cast<WCHAR>(sum + object->Buffer[i]);
  }
  (void)sum;
  *denied = static_cast<UCHAR>((gVerdicts.pattern >> (gVerdicts.next++ % 7)) & 1);
  return STATUS_SUCCESS;
}

// The checks of this input are answered with the 7 bits of `pattern` in turn.
inline void answer_checks_with(UCHAR pattern) {
  gVerdicts = {static_cast<UCHAR>(pattern & 0x7F), 0};
  gSmbAccessCheckSeam = answer_check;
}

// A stream between the server's port and a client's that checks what is injected: a whole frame,
// or a lone transport header whose message comes with the next injection in its direction, holding
// an SMB2 message, or with `smb1` an SMB1 one too (and SMB1's answer to a refused raw read, a frame
// of no bytes toward the client).
struct CheckedStream {
  FFStream base;
  stream_items::StreamParams params;
  bool smb1;
  size_t awaited[2];  // per direction: the message length a lone header announced, or 0

  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
    return stream_items::answer_stream_param(reinterpret_cast<CheckedStream*>(stream)->params, id, size, buffer);
  }
  static NTSTATUS inject(FFStream* stream, const FFDataChunk* chunk) {
    auto* self = reinterpret_cast<CheckedStream*>(stream);
    const size_t header_min = self->smb1 ? kSmb1HeaderSize : kSmb2HeaderSize;
    std::vector<UCHAR> bytes(chunk->size);
    fuzz_kernel::require(NT_SUCCESS(ff_data_read(chunk->item, chunk->offset, bytes.data(), bytes.size(), nullptr)),
                         "an injected frame that cannot be read");
    size_t& awaited = self->awaited[chunk->in != 0 ? 1 : 0];
    size_t message = 0;
    if (awaited != 0) {
      fuzz_kernel::require(bytes.size() == awaited, "a message other than its header announced");
      awaited = 0;
    } else {
      fuzz_kernel::require(bytes.size() >= kSmbFrameHeaderSize && bytes[0] == 0, "an injected frame without its header");
      const size_t length = size_t{bytes[1]} << 16 | size_t{bytes[2]} << 8 | bytes[3];
      if (self->smb1 && length == 0 && bytes.size() == kSmbFrameHeaderSize && chunk->in == 0) return STATUS_SUCCESS;
      if (bytes.size() == kSmbFrameHeaderSize) {
        fuzz_kernel::require(length >= header_min, "a lone header announcing less than an SMB header");
        awaited = length;
        return STATUS_SUCCESS;
      }
      fuzz_kernel::require(length + kSmbFrameHeaderSize == bytes.size(),
                           "an injected frame whose header lies about its length");
      message = kSmbFrameHeaderSize;
    }
    fuzz_kernel::require(bytes.size() >= message + header_min, "an injected message shorter than its header");
    const bool smb2 = std::memcmp(bytes.data() + message, "\xFESMB", 4) == 0;
    const bool smb1 = self->smb1 && std::memcmp(bytes.data() + message, "\xFFSMB", 4) == 0;
    fuzz_kernel::require(smb2 || smb1, "an injected message of another protocol");
    return STATUS_SUCCESS;
  }
  static constexpr FFStreamOps kOps = {get_param, inject};
};

// An inbound stream over IPv4 from 192.0.2.7:50000 to 10.0.0.1 on port 445 (`direct_tcp`) or 139.
inline CheckedStream checked_stream(bool smb1, bool direct_tcp) {
  CheckedStream stream = {{&CheckedStream::kOps}, {1, {}, {}}, smb1, {0, 0}};
  serve_tcp(stream.params, direct_tcp);
  const UCHAR local[4] = {10, 0, 0, 1};
  const UCHAR remote[4] = {192, 0, 2, 7};
  std::memcpy(stream.params.local.address, local, sizeof(local));
  std::memcpy(stream.params.remote.address, remote, sizeof(remote));
  return stream;
}

// After the stream's disconnect: no message awaited, no object of the `allocators` and no string
// left.
inline void require_nothing_left(const CheckedStream& stream, std::span<const char* const> allocators) {
  fuzz_kernel::require(stream.awaited[0] == 0 && stream.awaited[1] == 0,
                       "a transport header whose message never came");
  require_nothing_left(allocators);
}

}  // namespace smb_stream_fuzz
