// The IP name resolver: an IPv4 address for a host name, for kernel code that knows a server by
// the name a user typed. A dotted-quad literal converts without asking anyone; any other name is
// asked of the product's user-mode client through component 1, whose answers, positive and
// negative, Corbel keeps in a cache for a while. The request and its reply are laid out here for
// component 1's side.
//
// IPv4 addresses are u32 values with the first octet most significant: a.b.c.d is
// a x 2^24 + b x 2^16 + c x 2^8 + d.
//
// Kernel mode: PASSIVE_LEVEL with IPRESOLVER_ASK_CLIENT, whose request blocks until the client
// answers; up to DISPATCH_LEVEL without it.
#pragma once

#include "common/export.h"
#include "corbel/kmtoum.h"
#include "km/types.h"

// The sources IPResolver_Resolve may use, tried in the order listed.
constexpr UCHAR IPRESOLVER_LITERAL = 0x08;             // a dotted-quad literal; nothing is cached
constexpr UCHAR IPRESOLVER_CACHE = 0x01;               // the cache
constexpr UCHAR IPRESOLVER_PAST_NEGATIVE = 0x10;       // with IPRESOLVER_CACHE: a negative record does not end it
constexpr UCHAR IPRESOLVER_ASK_CLIENT = 0x02;          // the user-mode client, its outcome written to the cache
constexpr UCHAR IPRESOLVER_CACHE_AFTER_CLIENT = 0x04;  // the cache again once the client failed (or was not asked)

// The head of KMTOUM_MSG_RESOLVE_ADDRESS; the name's UTF-16 units follow it, without a terminating
// zero. The message is name_length + 32 bytes, 33 for a name shorter than 2 bytes, whose data area
// is then a single zero byte.
struct IPResolverRequest {
  KmToUmMessageHeader header;
  ULONG name_length;  // bytes
  ULONG name_offset;  // from the end of this head: 0
  ULONG data_size;    // name_length, at least 1
};
static_assert(sizeof(IPResolverRequest) == 32);

// The client's answer: valid only when `size` still reads 24 after the call.
struct IPResolverReply {
  ULONG size;
  UCHAR unread[16];
  ULONG address;  // little-endian, first octet most significant
};
static_assert(sizeof(IPResolverReply) == 24);

extern "C" {

// The address of `name` from the sources `flags` choose. Success with the address; the cache's
// STATUS_NO_SUCH_FILE for a name whose last resolution failed, STATUS_NOT_FOUND for one it does not
// hold, the client's failure, or STATUS_UNSUCCESSFUL for a text that is not a literal, as the last
// source tried left it, with address 0. No source at all gives success with address 0.
// STATUS_INVALID_PARAMETER for a null name or address, or a name with bytes but no buffer.
DRIVER_EXPORT NTSTATUS IPResolver_Resolve(const UNICODE_STRING* name, UCHAR flags, ULONG* address);

}  // extern "C"
