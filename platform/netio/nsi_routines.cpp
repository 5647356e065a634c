// NETIO.SYS's table routines: whole endpoint tables copied into blocks of the pool, and their
// release. Drivers reach them through the module list only.

#include <cstring>
#include <optional>
#include <vector>

#include "endpoint_store.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "km/system.h"
#include "netio/control/endpoints.h"
#include "netio/nsi.h"
#include "wfp/control/os_profile.h"

namespace netio {
namespace {

using control::SocketAddress;

// Each socket address in a key takes 28 bytes; the TCP key holds the local address followed by the
// remote one.
constexpr ULONG kSocketAddressBytes = 28;
// A TCP entry's state is the first ULONG of its dynamic part.
constexpr ULONG kTcpStateOffset = 0;

bool same_module(const NPI_MODULEID& a, const NPI_MODULEID& b) {
  // Only Length, Type and the Guid bytes are compared; any other fields of the module id play no
  // part.
  return a.Length == b.Length && a.Type == b.Type && std::memcmp(&a.Guid, &b.Guid, sizeof(GUID)) == 0;
}

// A table's entry sizes.
struct TableShape {
  // The kind picks fill_tcp or fill_udp and names the read-failure switch that is consulted.
  control::ReadKind kind;
  ULONG key_bytes;
  ULONG dynamic_bytes;  // 0: the table has no dynamic part
  ULONG static_bytes;
};

// A table's entries as its parts lay them out.
struct TableImage {
  explicit TableImage(const TableShape& table_shape) : shape(table_shape) {}
  TableShape shape;
  // Each part vector holds count entries of that part's size, so a part of size 0 stays empty.
  size_t count = 0;
  std::vector<UINT8> keys, dynamic_part, static_part;
};

void put_u16_network(UINT8* out, USHORT value) {
  // The port is written big-endian; for example 443 becomes 0x01 0xBB.
  out[0] = static_cast<UINT8>(value >> 8);
  out[1] = static_cast<UINT8>(value);
}

void put_socket_address(UINT8* out, const SocketAddress& address) {
  // The family is copied in host byte order; only the port is swapped.
  std::memcpy(out, &address.family, sizeof(USHORT));
  put_u16_network(out + 2, address.port);
  // For IPv4 the 4 address bytes go at offset 4; otherwise flow_info goes at 4 and the address at
  // 8, and any remaining bytes keep the zeros from the resize.
  if (address.family == control::kFamilyV4) {
    std::memcpy(out + 4, address.address.data(), 4);
  } else {
    std::memcpy(out + 4, &address.flow_info, sizeof(ULONG));
    std::memcpy(out + 8, address.address.data(), address.address.size());
  }
}

// The shape of the table a request names, or null for a module or table the stand-in lacks.
std::optional<TableShape> table_shape(const NPI_MODULEID& module, ULONG table_id) {
  if (same_module(module, NPI_MS_TCP_MODULEID) && table_id == kNsiTcpConnectionTable) {
    // The TCP dynamic entry size comes from the OS profile, so the caller's dynamic_size must
    // match the active profile rather than a constant.
    return TableShape{control::ReadKind::kTcp, kNsiTcpKeyBytes, wfp::control::os_profile().tcp_dynamic_entry_size,
                      kNsiTcpStaticBytes};
  }
  if (same_module(module, NPI_MS_UDP_MODULEID) && table_id == kNsiUdpEndpointTable) {
    return TableShape{control::ReadKind::kUdp, kNsiUdpKeyBytes, 0, kNsiUdpStaticBytes};
  }
  return std::nullopt;
}

void fill(TableImage& table, size_t count) {
  table.count = count;
  // resize zero-fills, so any field the fill loops do not write reaches the caller as zero.
  table.keys.resize(count * table.shape.key_bytes);
  table.dynamic_part.resize(count * table.shape.dynamic_bytes);
  table.static_part.resize(count * table.shape.static_bytes);
}

void fill_tcp(TableImage& table) {
  const std::vector<control::TcpEntry> entries = control::tcp_entries();
  fill(table, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const control::TcpEntry& entry = entries[i];
    UINT8* key = table.keys.data() + i * table.shape.key_bytes;
    put_socket_address(key, entry.local);
    put_socket_address(key + kSocketAddressBytes, entry.remote);
    const ULONG state = static_cast<ULONG>(entry.state);
    // Entry i's state goes at i * dynamic_bytes + kTcpStateOffset; for example, entry 2 starts at
    // 2 * dynamic_bytes.
    std::memcpy(table.dynamic_part.data() + i * table.shape.dynamic_bytes + kTcpStateOffset, &state, sizeof state);
    std::memcpy(table.static_part.data() + i * table.shape.static_bytes + kNsiTcpStaticPidOffset, &entry.process_id,
                sizeof(ULONG));
  }
}

void fill_udp(TableImage& table) {
  const std::vector<control::UdpEntry> entries = control::udp_entries();
  fill(table, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    put_socket_address(table.keys.data() + i * table.shape.key_bytes, entries[i].local);
    std::memcpy(table.static_part.data() + i * table.shape.static_bytes + kNsiUdpStaticPidOffset,
                &entries[i].process_id, sizeof(ULONG));
  }
}

// A part the caller asked for: where its pointer goes and what it holds.
struct AskedPart {
  // The caller's out-pointer, which receives the block only after every part has been allocated.
  PVOID* out;
  const std::vector<UINT8>* bytes;
};

NTSTATUS NsiAllocateAndGetTable(ULONG store, const NPI_MODULEID* module_id, ULONG table_id, PVOID* keys, ULONG key_size,
                                PVOID* read_write, ULONG /*read_write_size*/, PVOID* dynamic_part, ULONG dynamic_size,
                                PVOID* static_part, ULONG static_size, ULONG* count, ULONG /*flags*/) {
  km::require_irql_at_most(PASSIVE_LEVEL, "NsiAllocateAndGetTable above PASSIVE_LEVEL");
  // Only the NsiActive store is served; any other store value is rejected.
  if (store != NsiActive || module_id == nullptr || count == nullptr) return STATUS_INVALID_PARAMETER;
  const std::optional<TableShape> shape = table_shape(*module_id, table_id);
  // These tables have no read-write part; the UDP table has no dynamic part either.
  if (!shape || read_write != nullptr || (dynamic_part != nullptr && shape->dynamic_bytes == 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Sizes must match exactly, so a size that is too large fails with STATUS_BUFFER_TOO_SMALL just
  // as one that is too small does.
  if ((keys != nullptr && key_size != shape->key_bytes) ||
      (dynamic_part != nullptr && dynamic_size != shape->dynamic_bytes) ||
      (static_part != nullptr && static_size != shape->static_bytes)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // The failure switch is consulted only after every argument check passes, and before any table
  // is built or allocated.
  if (NTSTATUS failure = take_read_failure(shape->kind); !NT_SUCCESS(failure)) return failure;

  TableImage table(*shape);
  if (shape->kind == control::ReadKind::kTcp) {
    fill_tcp(table);
  } else {
    fill_udp(table);
  }
  std::vector<AskedPart> asked;
  if (keys != nullptr) asked.push_back({keys, &table.keys});
  if (dynamic_part != nullptr) asked.push_back({dynamic_part, &table.dynamic_part});
  if (static_part != nullptr) asked.push_back({static_part, &table.static_part});
  std::vector<void*> blocks;
  for (const AskedPart& part : asked) {
    // With no entries, each requested part is a zero-byte allocation; the memcpy below is skipped
    // for empty parts.
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, part.bytes->size(), control::kTablePoolTag);
    if (block == nullptr) {
      // On failure, the blocks already allocated are freed and no out-pointer or count is written.
      for (void* allocated : blocks) ExFreePoolWithTag(allocated, control::kTablePoolTag);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!part.bytes->empty()) std::memcpy(block, part.bytes->data(), part.bytes->size());
    blocks.push_back(block);
  }
  // The blocks are recorded before they are handed out, so NsiFreeTable accepts each of them; when
  // no part is asked for, only count is returned.
  if (!blocks.empty()) table_handed_out(blocks);
  // blocks[i] belongs to asked[i] because both were filled in the same order.
  for (size_t i = 0; i < asked.size(); ++i) *asked[i].out = blocks[i];
  *count = static_cast<ULONG>(table.count);
  return STATUS_SUCCESS;
}

VOID NsiFreeTable(PVOID keys, PVOID read_write, PVOID dynamic_part, PVOID static_part) {
  // Freeing is allowed up to DISPATCH_LEVEL, while allocation requires PASSIVE_LEVEL.
  km::require_irql_at_most(DISPATCH_LEVEL, "NsiFreeTable above DISPATCH_LEVEL");
  for (PVOID part : {keys, read_write, dynamic_part, static_part}) {
    if (part == nullptr) continue;
    // Parts are checked one at a time, so parts earlier in the argument list are already freed
    // when a later unknown part bug checks.
    if (!forget_table_part(part)) {
      km::bugcheck(BAD_POOL_CALLER, "NsiFreeTable of a block no endpoint table handed out", 0,
                   reinterpret_cast<ULONG_PTR>(part));
    }
    ExFreePoolWithTag(part, control::kTablePoolTag);
  }
}

// The routines' types are the ones drivers cast the exports to.
constexpr NsiAllocateAndGetTableFn kAllocateAndGetTable = &NsiAllocateAndGetTable;
// Binding the routines to the exported function-pointer types makes any signature mismatch a
// compile error.
constexpr NsiFreeTableFn kFreeTable = &NsiFreeTable;

}  // namespace
}  // namespace netio

namespace km {

// NETIO.SYS's interface and address routines (mib_routines.cpp).
void register_mib_routines();

void register_netio_routines() {
  register_module_export(kNetioModulePath, "NsiAllocateAndGetTable",
                         reinterpret_cast<void*>(netio::kAllocateAndGetTable));
  register_module_export(kNetioModulePath, "NsiFreeTable", reinterpret_cast<void*>(netio::kFreeTable));
  // Both table routines and the MIB routines are registered under the same kNetioModulePath.
  register_mib_routines();
}

}  // namespace km
