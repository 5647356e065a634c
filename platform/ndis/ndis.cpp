// Generic objects, net buffer list and net buffer pools. Each object, pool, list and net buffer is
// one block of non-paged pool under its owner's tag; the stand-in keeps a register of the live
// objects and pools, so a free of something it never handed out, or of a pool that still has
// lists out, stops the process, and a kernel stop names what a driver left. The per-packet
// routines (a list or net buffer allocated from a pool, and given back) check their pool without
// the register's lock, and a list's free looks at clones and references only while there are any.

#include "ndis/ndis.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/clear_record.h"
#include "km/bugcheck.h"
#include "km/control/mdl.h"
#include "km/pool.h"
#include "ndis/control/ledger.h"
#include "ndis_internal.h"

namespace km {
namespace {

constexpr SIZE_T round_up(SIZE_T size) {
  return (size + MEMORY_ALLOCATION_ALIGNMENT - 1) & ~SIZE_T{MEMORY_ALLOCATION_ALIGNMENT - 1};
}

constexpr ULONG kPlatformPoolTag = pool_tag("WfpN");

// A list's block holds the list, then its net buffer, with nothing between the two to clear.
static_assert(round_up(sizeof(NET_BUFFER_LIST)) == sizeof(NET_BUFFER_LIST));

// The platform's pools are no generic object's: they live as long as the process.
Pool platform_lists{Kind::kListPool, nullptr, kPlatformPoolTag, true, 0};
Pool platform_buffers{Kind::kBufferPool, nullptr, kPlatformPoolTag, false, 0};

// The pool this thread found live last: a driver allocates and frees from one pool call after call.
constinit thread_local LiveHandles::Remembered last_live_pool [[gnu::tls_model("initial-exec")]];

// Any thread, without the register's lock.
bool is_live_pool(const Register& r, const void* object, Kind kind) {
  if (object == &platform_lists) return kind == Kind::kListPool;
  if (object == &platform_buffers) return kind == Kind::kBufferPool;
  uint64_t pool_kind = 0;
  return r.pools.find(object, &pool_kind, last_live_pool) && static_cast<Kind>(pool_kind) == kind;
}

// live_pool's check, inline in the per-packet routines, which have the register at hand.
[[gnu::always_inline]] inline Pool* checked_pool(const Register& r, NDIS_HANDLE handle, Kind kind, const char* what) {
  if (!is_live_pool(r, handle, kind)) [[unlikely]] misuse(what, handle);
  return static_cast<Pool*>(handle);
}

bool is_live(const void* object, Kind kind) {
  Register& r = objects();
  if (kind != Kind::kGenericObject) return is_live_pool(r, object, kind);
  std::lock_guard lock(r.mutex);
  auto found = r.live.find(object);
  return found != r.live.end() && found->second == kind;
}

// Frees a list or net buffer of `pool`, which was checked live.
void give_back(void* block, Pool* pool) {
  pool->outstanding.fetch_sub(1);
  ExFreePoolWithTag(block, pool->tag);
}

bool header_accepted(const NDIS_OBJECT_HEADER& header, SIZE_T revision_1_size) {
  return header.Type == NDIS_OBJECT_TYPE_DEFAULT && header.Revision >= 1 && header.Size >= revision_1_size;
}

NDIS_HANDLE create_pool(NDIS_HANDLE owner, Kind kind, ULONG tag, bool allocate_net_buffer, USHORT context_size) {
  check_live(owner, Kind::kGenericObject, "NDIS pool for a handle that is no generic object");
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Pool), tag);
  if (block == nullptr) return nullptr;
  auto* pool = new (block) Pool{kind, static_cast<PNDIS_GENERIC_OBJECT>(owner), tag, allocate_net_buffer, context_size};
  Register& r = objects();
  std::lock_guard lock(r.mutex);
  r.live[pool] = kind;
  r.pools.insert(pool, static_cast<uint64_t>(kind));
  ++r.pools_of[owner];
  return pool;
}

void free_pool(NDIS_HANDLE handle, Kind kind, const char* what, const char* busy) {
  Pool* pool = live_pool(handle, kind, what);
  if (pool->outstanding.load() != 0) misuse(busy, pool);
  {
    Register& r = objects();
    std::lock_guard lock(r.mutex);
    r.live.erase(pool);
    r.pools.erase(pool);
    if (--r.pools_of[pool->owner] == 0) r.pools_of.erase(pool->owner);
  }
  const ULONG tag = pool->tag;
  pool->~Pool();
  ExFreePoolWithTag(pool, tag);
}

// Finds the MDL holding byte `offset` of the chain (the last one when the offset is its end).
// False when the chain holds fewer than offset + length bytes.
bool locate(PMDL chain, ULONG offset, SIZE_T length, PMDL* current, ULONG* current_offset) {
  SIZE_T total = 0;
  for (PMDL mdl = chain; mdl != nullptr; mdl = mdl->Next) total += mdl->ByteCount;
  if (offset > total || length > total - offset) return false;
  PMDL mdl = chain;
  while (mdl != nullptr && mdl->Next != nullptr && offset >= mdl->ByteCount) {
    offset -= mdl->ByteCount;
    mdl = mdl->Next;
  }
  *current = mdl;
  *current_offset = offset;
  return true;
}

}  // namespace

// Never destroyed: a driver may free its objects while the process runs its exit handlers.
Register& objects() {
  static Register* instance = new Register;
  return *instance;
}

void misuse(const char* what, const void* object) {
  bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, what, reinterpret_cast<ULONG_PTR>(object));
}

void check_live(const void* handle, Kind kind, const char* what) {
  if (!is_live(handle, kind)) misuse(what, handle);
}

Pool* live_pool(NDIS_HANDLE handle, Kind kind, const char* what) {
  // Reads the table of live pools without the register's lock: on the per-packet paths.
  return checked_pool(objects(), handle, kind, what);
}

NDIS_HANDLE platform_list_pool() { return &platform_lists; }
NDIS_HANDLE platform_buffer_pool() { return &platform_buffers; }

namespace {

// Points the net buffer at bytes of the chain that locate() found.
void set_description(PNET_BUFFER nb, PMDL chain, ULONG offset, SIZE_T length, PMDL current, ULONG current_offset) {
  nb->MdlChain = chain;
  nb->DataOffset = offset;
  nb->stDataLength = length;
  nb->CurrentMdl = current;
  nb->CurrentMdlOffset = current_offset;
}

}  // namespace

bool describe(PNET_BUFFER nb, PMDL chain, ULONG offset, SIZE_T length) {
  PMDL current = nullptr;
  ULONG current_offset = 0;
  if (!locate(chain, offset, length, &current, &current_offset)) return false;
  set_description(nb, chain, offset, length, current, current_offset);
  return true;
}

namespace {

// Serials are unique in the process and grow on each thread: a thread takes them from a range of
// its own, so most lists cost no shared counter.
constexpr uint64_t kSerialsPerRange = 4096;
std::atomic<uint64_t> serial_ranges{1};
constinit thread_local uint64_t thread_serial [[gnu::tls_model("initial-exec")]] = 0;
constinit thread_local uint64_t thread_serial_end [[gnu::tls_model("initial-exec")]] = 0;

uint64_t next_serial() {
  if (thread_serial == thread_serial_end) {
    thread_serial = serial_ranges.fetch_add(kSerialsPerRange, std::memory_order_relaxed);
    thread_serial_end = thread_serial + kSerialsPerRange;
  }
  return thread_serial++;
}

// The allocations below take a pool their caller checked live, so each routine checks its
// handle once.

[[gnu::always_inline]] inline PNET_BUFFER_LIST allocate_list_of(Pool* pool, USHORT context_size,
                                                                 USHORT context_backfill) {
  if (context_size % MEMORY_ALLOCATION_ALIGNMENT != 0 || context_backfill % MEMORY_ALLOCATION_ALIGNMENT != 0) {
    return nullptr;
  }
  const ULONG in_use = ULONG{pool->context_size} + context_size;
  const ULONG context_bytes = in_use + context_backfill;
  if (context_bytes > 0xFFFF) return nullptr;
  const SIZE_T list_bytes = round_up(sizeof(NET_BUFFER_LIST));
  const SIZE_T buffer_bytes = pool->allocate_net_buffer ? round_up(sizeof(NET_BUFFER)) : 0;
  const SIZE_T context_block = context_bytes != 0 ? offsetof(NET_BUFFER_LIST_CONTEXT, ContextData) + context_bytes : 0;
  auto* block =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, list_bytes + buffer_bytes + context_block, pool->tag));
  if (block == nullptr) return nullptr;
  auto* nbl = reinterpret_cast<PNET_BUFFER_LIST>(block);
  if (buffer_bytes != 0 && context_block == 0) {
    // The usual list, with its net buffer and no context: records of known sizes, cleared by
    // stores written out.
    platform::clear_record(*nbl);
    platform::clear_record(*reinterpret_cast<PNET_BUFFER>(block + list_bytes));
  } else {
    // One memset zeroes the list, its net buffer and the context: the C library's vector stores,
    // where zeroing each record as it is made takes a string instruction each, slow to start.
    std::memset(block, 0, list_bytes + buffer_bytes + context_block);
  }
  nbl->NdisPoolHandle = pool;
  nbl->NdisReserved[0] = reinterpret_cast<PVOID>(next_serial());
  if (pool->allocate_net_buffer) {
    auto* nb = reinterpret_cast<PNET_BUFFER>(block + list_bytes);
    nb->NdisPoolHandle = pool;
    nbl->FirstNetBuffer = nb;
  }
  if (context_block != 0) {
    auto* context = reinterpret_cast<PNET_BUFFER_LIST_CONTEXT>(block + list_bytes + buffer_bytes);
    context->Size = static_cast<USHORT>(context_bytes);
    context->Offset = context_backfill;
    nbl->Context = context;
  }
  pool->outstanding.fetch_add(1);
  return nbl;
}

PNET_BUFFER allocate_net_buffer_of(Pool* pool) {
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NET_BUFFER), pool->tag);
  if (block == nullptr) return nullptr;
  auto* nb = static_cast<PNET_BUFFER>(std::memset(block, 0, sizeof(NET_BUFFER)));
  nb->NdisPoolHandle = pool;
  pool->outstanding.fetch_add(1);
  return nb;
}

}  // namespace

PNET_BUFFER_LIST allocate_list(NDIS_HANDLE handle, USHORT context_size, USHORT context_backfill) {
  return allocate_list_of(
      live_pool(handle, Kind::kListPool, "NdisAllocateNetBufferList from a handle that is no list pool"), context_size,
      context_backfill);
}

PNET_BUFFER allocate_net_buffer(NDIS_HANDLE handle) {
  return allocate_net_buffer_of(
      live_pool(handle, Kind::kBufferPool, "NdisAllocateNetBuffer from a handle that is no net buffer pool"));
}

NTSTATUS allocate_described_list(NDIS_HANDLE handle, USHORT context_size, USHORT context_backfill, PMDL chain,
                                 ULONG offset, SIZE_T length, const char* what, PNET_BUFFER_LIST* list) {
  *list = nullptr;
  Pool* pool = checked_pool(objects(), handle, Kind::kListPool, what);
  PMDL current = nullptr;
  ULONG current_offset = 0;
  if (!pool->allocate_net_buffer || !locate(chain, offset, length, &current, &current_offset)) {
    return STATUS_INVALID_PARAMETER;
  }
  PNET_BUFFER_LIST nbl = allocate_list_of(pool, context_size, context_backfill);
  if (nbl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  set_description(nbl->FirstNetBuffer, chain, offset, length, current, current_offset);
  *list = nbl;
  return STATUS_SUCCESS;
}

namespace {

struct Counts {
  long generic = 0;
  long list_pools = 0, lists = 0;
  long buffer_pools = 0, buffers = 0;
  long platform_lists = 0, platform_buffers = 0;
  long clones = 0;
  long references = 0;
};

Counts count(const Register& r) {
  Counts c;
  for (const auto& [object, kind] : r.live) {
    switch (kind) {
      case Kind::kGenericObject:
        ++c.generic;
        break;
      case Kind::kListPool:
        ++c.list_pools;
        c.lists += static_cast<const Pool*>(object)->outstanding.load();
        break;
      case Kind::kBufferPool:
        ++c.buffer_pools;
        c.buffers += static_cast<const Pool*>(object)->outstanding.load();
        break;
    }
  }
  c.platform_lists = platform_lists.outstanding.load();
  c.platform_buffers = platform_buffers.outstanding.load();
  c.clones = static_cast<long>(r.parent_of.size());
  for (const auto& [list, n] : r.references) c.references += n;
  return c;
}

}  // namespace

// Reports what drivers left allocated and forgets it (the blocks stay with the pool's leak
// accounting).
void stop_ndis(std::vector<std::string>& problems) {
  Register& r = objects();
  std::lock_guard lock(r.mutex);
  const Counts c = count(r);
  if (c.generic != 0) problems.push_back(std::to_string(c.generic) + " NDIS generic object(s) still allocated");
  if (c.list_pools != 0) {
    problems.push_back(std::to_string(c.list_pools) + " net buffer list pool(s) still allocated, with " +
                       std::to_string(c.lists) + " list(s) out");
  }
  if (c.buffer_pools != 0) {
    problems.push_back(std::to_string(c.buffer_pools) + " net buffer pool(s) still allocated, with " +
                       std::to_string(c.buffers) + " net buffer(s) out");
  }
  if (c.platform_lists + c.platform_buffers != 0) {
    problems.push_back(std::to_string(c.platform_lists) + " list(s) and " + std::to_string(c.platform_buffers) +
                       " net buffer(s) of the filtering platform's pools still allocated");
  }
  if (c.clones != 0) problems.push_back(std::to_string(c.clones) + " net buffer list clone(s) still allocated");
  if (c.references != 0) {
    problems.push_back(std::to_string(c.references) + " reference(s) on net buffer lists still held");
  }
  r.live.clear();
  r.pools_of.clear();
  r.parent_of.clear();
  r.clones_of.clear();
  r.references.clear();
  r.recount_pins();
  r.pools.clear();
  r.retreat_mdls.clear();
  platform_lists.outstanding.store(0);
  platform_buffers.outstanding.store(0);
}

}  // namespace km

namespace ndis::control {

Ledger ledger() {
  km::Register& r = km::objects();
  std::lock_guard lock(r.mutex);
  const km::Counts c = km::count(r);
  Ledger out;
  out.clones = static_cast<size_t>(c.clones);
  out.lists = static_cast<size_t>(c.lists + c.platform_lists - c.clones);
  out.net_buffers = static_cast<size_t>(c.buffers + c.platform_buffers);
  out.mdls = km::control::live_mdl_count();
  return out;
}

Holdings holdings() {
  km::Register& r = km::objects();
  std::lock_guard lock(r.mutex);
  const km::Counts c = km::count(r);
  return {static_cast<size_t>(c.generic), static_cast<size_t>(c.list_pools), static_cast<size_t>(c.buffer_pools)};
}

long references(const void* list) {
  km::Register& r = km::objects();
  std::lock_guard lock(r.mutex);
  auto found = r.references.find(list);
  return found == r.references.end() ? 0 : found->second;
}

long clones_of(const void* list) {
  km::Register& r = km::objects();
  std::lock_guard lock(r.mutex);
  auto found = r.clones_of.find(list);
  return found == r.clones_of.end() ? 0 : found->second;
}

uint64_t list_serial(const void* list) {
  return reinterpret_cast<uint64_t>(static_cast<const NET_BUFFER_LIST*>(list)->NdisReserved[0]);
}

}  // namespace ndis::control

using km::Kind;

extern "C" {

PNDIS_GENERIC_OBJECT NdisAllocateGenericObject(PDRIVER_OBJECT DriverObject, ULONG Tag, USHORT Size) {
  const SIZE_T bytes = sizeof(NDIS_GENERIC_OBJECT) + Size;
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, Tag);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  auto* object = new (block) NDIS_GENERIC_OBJECT{};
  object->Header.Size = sizeof(NDIS_GENERIC_OBJECT);
  object->Caller = __builtin_return_address(0);
  object->DriverObject = DriverObject;
  km::Register& r = km::objects();
  std::lock_guard lock(r.mutex);
  r.live[object] = Kind::kGenericObject;
  return object;
}

VOID NdisFreeGenericObject(PNDIS_GENERIC_OBJECT NdisObject) {
  km::Register& r = km::objects();
  {
    std::lock_guard lock(r.mutex);
    auto found = r.live.find(NdisObject);
    if (found == r.live.end() || found->second != Kind::kGenericObject) {
      km::misuse("NdisFreeGenericObject of something that is no generic object", NdisObject);
    }
    if (r.pools_of.count(NdisObject) != 0)
      km::misuse("NdisFreeGenericObject while its pools are allocated", NdisObject);
    r.live.erase(found);
  }
  // The tag is the one the object was allocated with, which the pool keeps in its header.
  ExFreePool(NdisObject);
}

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters) {
  if (Parameters == nullptr ||
      !km::header_accepted(Parameters->Header, NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1) ||
      Parameters->ContextSize % MEMORY_ALLOCATION_ALIGNMENT != 0 || Parameters->DataSize != 0) {
    return nullptr;
  }
  return km::create_pool(NdisHandle, Kind::kListPool, Parameters->PoolTag, Parameters->fAllocateNetBuffer != FALSE,
                         Parameters->ContextSize);
}

VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle) {
  km::free_pool(PoolHandle, Kind::kListPool, "NdisFreeNetBufferListPool of a handle that is no list pool",
                "NdisFreeNetBufferListPool while lists of the pool are not freed");
}

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters) {
  if (Parameters == nullptr ||
      !km::header_accepted(Parameters->Header, NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1) ||
      Parameters->DataSize != 0) {
    return nullptr;
  }
  return km::create_pool(NdisHandle, Kind::kBufferPool, Parameters->PoolTag, false, 0);
}

VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle) {
  km::free_pool(PoolHandle, Kind::kBufferPool, "NdisFreeNetBufferPool of a handle that is no net buffer pool",
                "NdisFreeNetBufferPool while net buffers of the pool are not freed");
}

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill) {
  return km::allocate_list(PoolHandle, ContextSize, ContextBackFill);
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength) {
  PNET_BUFFER_LIST nbl = nullptr;
  km::allocate_described_list(PoolHandle, ContextSize, ContextBackFill, MdlChain, DataOffset, DataLength,
                              "NdisAllocateNetBufferAndNetBufferList from a handle that is no list pool", &nbl);
  return nbl;
}

VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList) {
  km::Register& r = km::objects();
  if (r.pins.load(std::memory_order_acquire) != 0) {
    std::lock_guard lock(r.mutex);
    if (r.parent_of.count(NetBufferList) != 0)
      km::misuse("NdisFreeNetBufferList of a clone (NdisFreeCloneNetBufferList frees it)", NetBufferList);
    if (r.clones_of.count(NetBufferList) != 0)
      km::misuse("NdisFreeNetBufferList of a list whose clones are not freed", NetBufferList);
    if (r.references.count(NetBufferList) != 0)
      km::misuse("NdisFreeNetBufferList of a list still referenced", NetBufferList);
  }
  km::give_back(NetBufferList, km::checked_pool(r, NetBufferList->NdisPoolHandle, Kind::kListPool,
                                                "NdisFreeNetBufferList of a list no pool allocated"));
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength) {
  km::Pool* pool =
      km::live_pool(PoolHandle, Kind::kBufferPool, "NdisAllocateNetBuffer from a handle that is no net buffer pool");
  PMDL current = nullptr;
  ULONG current_offset = 0;
  if (!km::locate(MdlChain, DataOffset, DataLength, &current, &current_offset)) return nullptr;
  PNET_BUFFER nb = km::allocate_net_buffer_of(pool);
  if (nb != nullptr) km::set_description(nb, MdlChain, DataOffset, DataLength, current, current_offset);
  return nb;
}

VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer) {
  km::give_back(NetBuffer, km::live_pool(NetBuffer->NdisPoolHandle, Kind::kBufferPool,
                                         "NdisFreeNetBuffer of a net buffer no net buffer pool allocated"));
}

PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple, UINT AlignOffset) {
  if (BytesNeeded == 0 || BytesNeeded > NetBuffer->stDataLength) return nullptr;
  PMDL mdl = NetBuffer->CurrentMdl;
  ULONG offset = NetBuffer->CurrentMdlOffset;
  while (mdl != nullptr && offset == mdl->ByteCount) {
    mdl = mdl->Next;
    offset = 0;
  }
  const ULONG priority = LowPagePriority | MdlMappingNoExecute;
  auto* start = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, priority));
  if (start == nullptr) return nullptr;
  const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(start + offset);
  const bool aligned = AlignMultiple <= 1 || address % AlignMultiple == AlignOffset;
  if (mdl->ByteCount - offset >= BytesNeeded && aligned) return start + offset;
  if (Storage == nullptr) return nullptr;
  auto* out = static_cast<UCHAR*>(Storage);
  ULONG copied = 0;
  while (copied < BytesNeeded) {
    const ULONG chunk = std::min(BytesNeeded - copied, mdl->ByteCount - offset);
    std::memcpy(out + copied, start + offset, chunk);
    copied += chunk;
    mdl = mdl->Next;
    offset = 0;
    if (copied < BytesNeeded) {
      start = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, priority));
      if (start == nullptr) return nullptr;
    }
  }
  return Storage;
}

}  // extern "C"
