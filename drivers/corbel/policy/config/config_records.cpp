// The record handler of the configuration container: ConfigInformation (type 0) and
// CurrentServerPolicy (type 1) are read here into the new snapshot; every other type goes to the
// module registered for it (policy/config/config_store.h), and a type nobody reads refuses the blob.
//
// Kernel mode, PASSIVE_LEVEL, on the refreshing thread, while the new snapshot is still private to
// it. Every record is checked against its layout before a field of it is read, and every copy is
// sized from the record's own validated variable-part length, so a copy never reaches beyond the
// record it was taken from and its references stay inside the copy.

#include <algorithm>

#include "common/bytes.h"
#include "common/log.h"
#include "config_store_internal.h"
#include "km/rtl.h"
#include "km/status.h"
#include "sd87/record_layout.h"

namespace {

// IDSConfig fields that decide the snapshot's flags.
constexpr ULONG kIDSConfigIntrusionDetectionOffset = 1;  // bit 0: intrusion detection on
constexpr ULONG kIDSConfigDetectorBitsOffset = 2;        // u32
constexpr ULONG kIDSConfigIPListGroupOffset = 14;        // bit 0: the IP-list group is on

// A record that passed RecordLayout_Validate, copied with its whole variable part: the bytes up to
// the end of the variable part, and never fewer than the layout's minimum (both lie inside the
// record, as the validator checked).
NTSTATUS copy_record(const UCHAR* record, const RecordLayout* layout, UCHAR** copy, ULONG64* copy_size) {
  const ULONG64 var_offset = static_cast<ULONG64>(layout->var_length_offset);
  const ULONG64 size = std::max<ULONG64>(var_offset + 4 + read_le32(record + var_offset), layout->minimum_size);
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gConfigCopyAlloc, size, &block);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(block, record, size);
  *copy = static_cast<UCHAR*>(block);
  *copy_size = size;
  return STATUS_SUCCESS;
}

// Puts `*copy` in the snapshot's field and frees what the field held.
VOID replace_copy(UCHAR** field, ULONG64* field_size, UCHAR* copy, ULONG64 copy_size) {
  if (*field != nullptr) mem_free_n(&gConfigCopyAlloc, *field);
  *field = copy;
  *field_size = copy_size;
}

BOOLEAN read_config_information(AuthModCfg* cfg, const UCHAR* payload, ULONG64 size) {
  if (!RecordLayout_Validate(payload, size, &kLayoutConfigInformation)) return FALSE;
  UCHAR* copy = nullptr;
  ULONG64 copy_size = 0;
  if (!NT_SUCCESS(copy_record(payload, &kLayoutConfigInformation, &copy, &copy_size))) return FALSE;
  replace_copy(&cfg->config_information, &cfg->config_information_size, copy, copy_size);
  return TRUE;
}

// The IDSConfig the record carries at 184 when there is one and it is well formed, else the
// defaults (a malformed one is worth a warning: the service meant something else).
const UCHAR* chosen_ids_config(const UCHAR* payload, ULONG64 size) {
  const UCHAR* nested = nullptr;
  ULONG length = 0;
  if (!RecordLayout_GetBlob(payload, size, &kLayoutCurrentServerPolicy, CURRENT_SERVER_POLICY_IDS_CONFIG_REF, &nested,
                            &length) ||
      length == 0) {
    return kDefaultIDSConfig.data();
  }
  if (!RecordLayout_Validate(nested, length, &kLayoutIDSConfig)) {
    LOG_WARN("Invalid IDSConfig in CurrentServerPolicy => default IDSConfig is used");
    return kDefaultIDSConfig.data();
  }
  return nested;
}

// The flags the IDSConfig copy decides. Intrusion detection that has nothing to detect with (no
// detector and no IP-list group) is switched off in the copy rather than announced.
VOID apply_ids_config(AuthModCfg* cfg) {
  UCHAR* ids = cfg->ids_config;
  if ((ids[kIDSConfigIntrusionDetectionOffset] & 1) != 0) {
    if (read_le32(ids + kIDSConfigDetectorBitsOffset) == 0 && (ids[kIDSConfigIPListGroupOffset] & 1) == 0) {
      ids[kIDSConfigIntrusionDetectionOffset] &= static_cast<UCHAR>(~1u);
    } else {
      cfg->flags |= AUTHMODCFG_FLAG_INTRUSION_DETECTION;
    }
  }
  if ((ids[kIDSConfigSignatureDetectionOffset] & 1) != 0) cfg->flags |= AUTHMODCFG_FLAG_SIGNATURE_DETECTION;
  if ((cfg->flags & (AUTHMODCFG_FLAG_INTRUSION_DETECTION | AUTHMODCFG_FLAG_SIGNATURE_DETECTION)) != 0) {
    cfg->flags |= AUTHMODCFG_FLAG_CONNECTION_IDS;
  }

  const UCHAR* entries = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(ids, cfg->ids_config_size, &kLayoutIDSConfig, kIDSConfigExclusionEntriesRef, &entries, &length);
  cfg->ids_exclusion_entries = length != 0 ? entries : nullptr;
  cfg->ids_exclusion_count = length / kIDSExclusionEntrySize;
}

BOOLEAN read_current_server_policy(AuthModCfg* cfg, const UCHAR* payload, ULONG64 size) {
  if (!RecordLayout_Validate(payload, size, &kLayoutCurrentServerPolicy)) return FALSE;
  const UCHAR* ids = chosen_ids_config(payload, size);

  UCHAR* policy_copy = nullptr;
  ULONG64 policy_size = 0;
  UCHAR* ids_copy = nullptr;
  ULONG64 ids_size = 0;
  if (!NT_SUCCESS(copy_record(payload, &kLayoutCurrentServerPolicy, &policy_copy, &policy_size))) return FALSE;
  if (!NT_SUCCESS(copy_record(ids, &kLayoutIDSConfig, &ids_copy, &ids_size))) {
    mem_free_n(&gConfigCopyAlloc, policy_copy);
    return FALSE;
  }

  RtlCopyMemory(cfg->server_policy_fixed, payload, kServerPolicyFixedSize);
  write_le32(cfg->server_policy_fixed + kServerPolicyVarLengthOffset, 0);
  replace_copy(&cfg->server_policy, &cfg->server_policy_size, policy_copy, policy_size);
  replace_copy(&cfg->ids_config, &cfg->ids_config_size, ids_copy, ids_size);
  apply_ids_config(cfg);
  return TRUE;
}

// Types 2 to 6: the module that reads the type, once the record has passed its type's layout.
BOOLEAN read_part_record(AuthModCfg* cfg, UCHAR type, const UCHAR* payload, ULONG64 size) {
  const RecordLayout* layout = RecordLayout_ForAuthModCfgRecord(type);
  if (layout == nullptr) return FALSE;
  for (ULONG n = 0; n < cfg->part_count; ++n) {
    const AuthModCfgPart& slot = cfg->parts[n];
    if ((slot.hooks->record_types & (1u << type)) == 0 || slot.hooks->read_record == nullptr) continue;
    if (!RecordLayout_Validate(payload, size, layout)) return FALSE;
    return slot.hooks->read_record(cfg, slot.part, type, payload, size);
  }
  return FALSE;
}

}  // namespace

BOOLEAN Config_ReadRecord(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto* load = static_cast<ConfigLoad*>(context);
  BOOLEAN accepted = FALSE;
  switch (type) {
    case AUTHMODCFG_CONFIG_INFORMATION:
      accepted = read_config_information(load->cfg, payload, size);
      break;
    case AUTHMODCFG_CURRENT_SERVER_POLICY:
      accepted = read_current_server_policy(load->cfg, payload, size);
      break;
    default:
      accepted = read_part_record(load->cfg, type, payload, size);
      break;
  }
  // Only the container's own types are ever accepted, so the count has a slot.
  if (accepted) ++load->records[type];
  return accepted;
}
