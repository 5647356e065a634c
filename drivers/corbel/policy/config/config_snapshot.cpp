// The configuration snapshot, `AuthModCfg`: its object class, how a new one is built (defaults, no
// records, the pieces of the modules registered under "gvConfigParts") and torn down, and the
// accessors that read one snapshot.
//
// Kernel mode. Construction at PASSIVE_LEVEL (the modules' pieces may need it); destruction and
// the accessors up to DISPATCH_LEVEL, since the last reference may be dropped there: everything a
// snapshot holds is non-paged.

#include <algorithm>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "config_store_internal.h"
#include "km/rtl.h"
#include "km/status.h"

const UCHAR CONFIG_PART_MARKER = 0;

// The copies share the snapshot's tag: they belong to it and go with it. Straight from pool (no
// size classes), as most of them outgrow the classes anyway.
const VarAlloc gConfigCopyAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAcf"), NormalPoolPriority, 0};

namespace {

FixedAlloc snapshot_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(AuthModCfg), km::pool_tag("tAcf"),
                              kFixedAllocZero};

NTSTATUS construct_object(PVOID body) { return AuthModCfg_Construct(static_cast<AuthModCfg*>(body)); }
VOID destruct_object(PVOID body) { AuthModCfg_Destruct(static_cast<AuthModCfg*>(body)); }

const ObjClass snapshot_class = {kObjClassSignature, construct_object, destruct_object,
                                 obj_free_fixed,     &snapshot_blocks, nullptr};

// A gv_for_each_item callback: the piece of one registered module.
NTSTATUS add_part(void* item, void* context) {
  auto* hooks = static_cast<const ConfigPartHooks*>(item);
  auto* cfg = static_cast<AuthModCfg*>(context);
  if (cfg->part_count == kAuthModCfgMaxParts) {
    LOG_ERR("AuthModCfg: more than %u configuration parts", kAuthModCfgMaxParts);
    return STATUS_IMPLEMENTATION_LIMIT;
  }
  AuthModCfgPart* slot = &cfg->parts[cfg->part_count];
  *slot = AuthModCfgPart{hooks, nullptr};
  if (hooks->create_part != nullptr) {
    NTSTATUS status = hooks->create_part(cfg, &slot->part);
    if (!NT_SUCCESS(status)) {
      *slot = AuthModCfgPart{};
      return status;
    }
  }
  ++cfg->part_count;
  return STATUS_SUCCESS;
}

NTSTATUS copy_block(const UCHAR* source, ULONG64 size, UCHAR** copy, ULONG64* copy_size) {
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gConfigCopyAlloc, size, &block);
  if (!NT_SUCCESS(status)) return status;
  if (source != nullptr) {
    RtlCopyMemory(block, source, size);
  } else {
    RtlZeroMemory(block, size);
  }
  *copy = static_cast<UCHAR*>(block);
  *copy_size = size;
  return STATUS_SUCCESS;
}

VOID free_copy(UCHAR** copy, ULONG64* copy_size) {
  if (*copy != nullptr) mem_free_n(&gConfigCopyAlloc, *copy);
  *copy = nullptr;
  *copy_size = 0;
}

}  // namespace

GVI_FIXED_ALLOC("tAcf", snapshot_blocks);

NTSTATUS AuthModCfg_Construct(AuthModCfg* cfg) {
  *cfg = AuthModCfg{};
  RtlCopyMemory(cfg->server_policy_fixed, kDefaultServerPolicy.data(), kServerPolicyFixedSize);
  NTSTATUS status = gv_for_each_item(&CONFIG_PART_MARKER, add_part, cfg, FALSE);
  if (NT_SUCCESS(status)) {
    status = copy_block(kDefaultIDSConfig.data(), kIDSConfigFixedSize, &cfg->ids_config, &cfg->ids_config_size);
  }
  if (NT_SUCCESS(status)) {
    status = copy_block(nullptr, kConfigInformationMinSize, &cfg->config_information, &cfg->config_information_size);
  }
  if (NT_SUCCESS(status)) {
    status =
        copy_block(kDefaultServerPolicy.data(), kServerPolicyFixedSize, &cfg->server_policy, &cfg->server_policy_size);
  }
  if (!NT_SUCCESS(status)) AuthModCfg_Destruct(cfg);
  return status;
}

VOID AuthModCfg_Destruct(AuthModCfg* cfg) {
  for (ULONG n = 0; n < cfg->part_count; ++n) {
    const AuthModCfgPart& slot = cfg->parts[n];
    if (slot.hooks->destroy_part != nullptr) slot.hooks->destroy_part(cfg, slot.part);
  }
  free_copy(&cfg->ids_config, &cfg->ids_config_size);
  free_copy(&cfg->config_information, &cfg->config_information_size);
  free_copy(&cfg->server_policy, &cfg->server_policy_size);
  *cfg = AuthModCfg{};
}

NTSTATUS AuthModCfg_Create(AuthModCfg** cfg) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&snapshot_class, &body);
  if (NT_SUCCESS(status)) *cfg = static_cast<AuthModCfg*>(body);
  return status;
}

BOOLEAN AuthModCfg_IsStartup(const AuthModCfg* cfg) { return cfg == &gConfigStore.startup; }

PVOID Config_GetPart(const AuthModCfg* cfg, const ConfigPartHooks* hooks) {
  if (cfg == nullptr) return nullptr;
  const AuthModCfgPart* end = cfg->parts + cfg->part_count;
  const AuthModCfgPart* slot =
      std::find_if(cfg->parts, end, [=](const AuthModCfgPart& candidate) { return candidate.hooks == hooks; });
  return slot != end ? slot->part : nullptr;
}

namespace {

NTSTATUS hand_out_copy(const AuthModCfg* cfg, UCHAR* AuthModCfg::*copy, const UCHAR** out) {
  if (out != nullptr) *out = nullptr;
  if (cfg == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  if (cfg->*copy == nullptr) return STATUS_UNSUCCESSFUL;
  *out = cfg->*copy;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS Config_Get_Current_Server_Policy(AuthModCfg* cfg, const UCHAR** server_policy) {
  return hand_out_copy(cfg, &AuthModCfg::server_policy, server_policy);
}

NTSTATUS Config_Get_Current_Server_Policy_IDSConfig(AuthModCfg* cfg, const UCHAR** ids_config) {
  return hand_out_copy(cfg, &AuthModCfg::ids_config, ids_config);
}

ULONG Config_Get_Active_Features(AuthModCfg* cfg) {
  AuthModCfg* held = nullptr;
  if (cfg == nullptr) {
    if (!NT_SUCCESS(AuthModCfgGetActive(&held))) return 0;
    cfg = held;
  }
  ULONG features = 0;
  if (cfg->config_information != nullptr &&
      cfg->config_information_size >= kConfigInformationFeaturesOffset + sizeof(ULONG)) {
    features = read_le32(cfg->config_information + kConfigInformationFeaturesOffset);
  }
  Config_ReleaseCfgRef(held);
  return features;
}

}  // extern "C"
