// What the fuzz targets of the SMB stream handlers share besides fuzz_allocators.h: the check that
// none of the handler's objects is left; the addresses of a TCP stream to the server's port; a
// chunk's bytes in a linear item of exactly their size; the input's chunks played as the framework
// delivers them; and the access checks answered from the input through the checks' test seam.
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
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/smb/smb_access_check.h"
#include "trafficflt/smb/smb_transports.h"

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

}  // namespace smb_stream_fuzz
