// What the fuzz targets of the SMB stream handlers share: the common library's first steps and the
// allocators the handler uses, started once as Gatrel's order list starts them; the count of an
// allocator's live objects; a chunk's bytes in a linear item of exactly their size; the access
// checks answered from the input through the checks' test seam; and a stream that checks what the
// processors inject.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/memory.h"
#include "corbel/net_addr.h"
#include "fuzz_kernel.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/smb/smb1_processing.h"
#include "trafficflt/smb/smb2_processing.h"
#include "trafficflt/smb/smb_access_check.h"
#include "trafficflt/smb/smb_transports.h"

namespace smb_stream_fuzz {

inline const GviRegistration* registration(const char* name) {
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  fuzz_kernel::fail(std::string(name) + " is not registered");
}

// The kernel, the library's first steps and the `allocators`, the first time only.
inline void start_once(std::span<const char* const> allocators) {
  static const bool started = [allocators] {
    fuzz_kernel::start_kernel_once();
    static std::vector<const AutoInitEntry*> table;
    for (const char* name : {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20",
                             "tb10", "tb02", "tbtf", "tb05", "tb40", "Initialize_Utils"}) {
      table.push_back(&registration(name)->entry);
    }
    for (const char* name : allocators) table.push_back(&registration(name)->entry);
    fuzz_kernel::require(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE) == 0,
                         "the allocators did not start");
    return true;
  }();
  (void)started;
}

// Objects of the allocator that exist now.
inline uint64_t live(const char* name) {
  const auto* allocator = static_cast<const FixedAlloc*>(registration(name)->entry.descriptor);
  const GENERAL_LOOKASIDE& list = allocator->lookaside.nonpaged.L;
  return list.TotalAllocates - list.TotalFrees;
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
  stream.params.local.family = stream.params.remote.family = kNetAddrFamilyIPv4;
  stream.params.local.protocol = stream.params.remote.protocol = kIpProtocolTcp;
  const UCHAR local[4] = {10, 0, 0, 1};
  const UCHAR remote[4] = {192, 0, 2, 7};
  std::memcpy(stream.params.local.address, local, sizeof(local));
  std::memcpy(stream.params.remote.address, remote, sizeof(remote));
  stream.params.local.port = direct_tcp ? kSmbDirectTcpPort : kSmbNbtPort;
  stream.params.remote.port = 50000;
  return stream;
}

// After the stream's disconnect: no message awaited, no object of the `counted` allocators and no
// string left.
inline void require_nothing_left(const CheckedStream& stream, std::span<const char* const> counted) {
  fuzz_kernel::require(stream.awaited[0] == 0 && stream.awaited[1] == 0,
                       "a transport header whose message never came");
  for (const char* name : counted) {
    if (live(name) != 0) fuzz_kernel::fail(std::string(name) + " blocks left behind");
  }
  fuzz_kernel::require(km::control::pool_stats(km::pool_tag("tUSn")).live_blocks == 0, "a string left behind");
}

}  // namespace smb_stream_fuzz
