// The telemetry checks: a peer address against the address table, a host name against the DNS
// lists, both against the base a configuration snapshot took, with the snapshot's IDSConfig
// switches and action.
//
// Kernel mode, up to DISPATCH_LEVEL: the base is immutable and the caller's hold on the snapshot
// keeps it; nothing is allocated or locked.

#include "common/bytes.h"
#include "sd87/name_trie.h"
#include "policy/bases/telemetry/telemetry_bases.h"

namespace {

// Whether byte 207 turns the bases on and the given check with them.
bool check_on(const AuthModCfg* cfg, UCHAR check) {
  const UCHAR flags = Config_IDSConfigByte(cfg, kWinTMFlagsOffset);
  return (flags & kWinTMOn) != 0 && (flags & check) != 0;
}

// The action of a hit: the IDSConfig's u32 at 208.
ULONG hit_action(const AuthModCfg* cfg) {
  if (cfg->ids_config == nullptr || cfg->ids_config_size < kWinTMActionOffset + sizeof(ULONG)) return 0;
  return read_le32(cfg->ids_config + kWinTMActionOffset);
}

VOID clear_outputs(ULONG* action, ULONG64* entry) {
  if (action != nullptr) *action = 0;
  if (entry != nullptr) *entry = 0;
}

BOOLEAN refuse(const AuthModCfg* cfg, ULONG* action) {
  if (action != nullptr) *action = hit_action(cfg);
  return FALSE;
}

}  // namespace

BOOLEAN WinTMBases_CheckAddrEx(AuthModCfg* cfg, USHORT family, const NetAddr* address, ULONG* action, ULONG64* entry) {
  clear_outputs(action, entry);
  if (cfg == nullptr || address == nullptr || !check_on(cfg, kWinTMCheckAddresses)) return TRUE;
  const WinTMBases* base = WinTMBases_OfConfig(cfg);
  if (base == nullptr) return TRUE;
  for (ULONG64 i = 0; i < base->address_table_count; ++i) {
    if (IPRangeTable_Lookup(base->address_tables[i], family, address->address, entry)) return refuse(cfg, action);
  }
  return TRUE;
}

BOOLEAN WinTMBases_CheckDNSName(AuthModCfg* cfg, const UCHAR* name, ULONG64 length, ULONG* action, ULONG64* entry) {
  clear_outputs(action, entry);
  if (cfg == nullptr || name == nullptr || length == 0 || !check_on(cfg, kWinTMCheckNames)) return TRUE;
  const WinTMBases* base = WinTMBases_OfConfig(cfg);
  if (base == nullptr) return TRUE;
  for (ULONG64 i = 0; i < base->dns_list_count; ++i) {
    const UCHAR* record = base->dns_lists[i];
    if (read_le32(record + kTelemetryDNSListCountOffset) == 0) continue;
    const NameTrie trie = WinTMDNSList_Trie(record);
    if (!NameTrie_Match(&trie, name, length)) continue;
    if (entry != nullptr) *entry = reinterpret_cast<ULONG64>(&base->entries[base->address_list_count + i]);
    return refuse(cfg, action);
  }
  return TRUE;
}
