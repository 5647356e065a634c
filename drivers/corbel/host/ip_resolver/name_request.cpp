// The name-resolution request to the user-mode client (see name_request.h).
//
// Kernel mode, PASSIVE_LEVEL.

#include "name_request.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/memory.h"
#include "corbel/ip_resolver.h"
#include "framework/kmtoum_send.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// The request block's allocation settings; each call allocates its own block and frees it once the
// reply is in.
const VarAlloc gRequestAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAnr"), NormalPoolPriority, kVarAllocZero};

}  // namespace

NTSTATUS IPResolver_AskClient(const UNICODE_STRING* name, ULONG* address) {
  // A USHORT length plus the head cannot overflow the message's u32 sizes.
  const ULONG data_size = std::max<ULONG>(name->Length, 1);
  // An empty name still gets one data byte, so the block is at least the head plus 1. A
  // 10-character name has Length 20, giving sizeof(IPResolverRequest) + 20.
  const ULONG total_size = sizeof(IPResolverRequest) + data_size;
  PVOID block;
  NTSTATUS status = mem_alloc_n(&gRequestAlloc, total_size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* request = static_cast<IPResolverRequest*>(block);
  request->header.size = total_size;
  request->header.type = KMTOUM_MSG_RESOLVE_ADDRESS;
  request->name_length = name->Length;
  request->name_offset = 0;
  request->data_size = data_size;
  // The name's bytes follow the head directly, hence name_offset 0. With an empty name, the single
  // data byte is not written here.
  if (name->Length != 0) RtlCopyMemory(request + 1, name->Buffer, name->Length);

  IPResolverReply reply = {};
  status = KmToUmGetValidatedClientResponse(&request->header, &reply, sizeof reply);
  // The block is freed before the status is looked at, so it is released whether or not the send
  // succeeded.
  mem_free_n(&gRequestAlloc, block);
  // The reply's address is read as little-endian bytes. On failure *address is left as the caller
  // had it.
  if (NT_SUCCESS(status)) *address = read_le32(reinterpret_cast<const UCHAR*>(&reply.address));
  return status;
}
