// A strict record handler for SD87 configuration blobs: every record must have a known type,
// validate with its layout, and so must its nested records (the IDSConfig of a
// CurrentServerPolicy, the RuleActions of an access or translation rule) when present; every
// array item is fetched through the checked readers. It is what the writer's sound blobs must
// pass and what the fuzz target drives, not the configuration store's handler (which, for one,
// falls back to the default IDSConfig instead of refusing).
//
// Header only: include it where Corbel's record_layout.cpp is linked.
#pragma once

#include "sd87/record_layout.h"

namespace sd87::writer {

// Whether the nested record behind the BlobRef at `ref_offset` is absent or valid.
inline bool nested_record_sound(const UCHAR* payload, ULONG64 size, const RecordLayout& outer, ULONG ref_offset,
                                const RecordLayout& inner) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  if (!RecordLayout_GetBlob(payload, size, &outer, ref_offset, &data, &length)) return false;
  return length == 0 || RecordLayout_Validate(data, length, &inner);
}

// Whether every item of every array of the record can be fetched.
inline bool array_items_reachable(const UCHAR* payload, ULONG64 size, const RecordLayout& layout) {
  for (ULONG i = 0; i < layout.reference_count; ++i) {
    const ULONG descriptor = layout.references[i];
    if ((descriptor & RECORD_LAYOUT_KIND_MASK) != RECORD_LAYOUT_BLOB_ARRAY_REF) continue;
    const ULONG ref_offset = descriptor & RECORD_LAYOUT_OFFSET_MASK;
    BlobArrayRef array;
    if (!RecordLayout_GetArray(payload, size, &layout, ref_offset, &array)) return false;
    for (ULONG index = 0; index < array.count; ++index) {
      const UCHAR* data = nullptr;
      ULONG length = 0;
      if (!RecordLayout_GetArrayItem(payload, size, &layout, ref_offset, index, &data, &length)) return false;
    }
  }
  return true;
}

inline bool strict_record_sound(UCHAR type, const UCHAR* payload, ULONG64 size) {
  const RecordLayout* layout = RecordLayout_ForAuthModCfgRecord(type);
  if (layout == nullptr || !RecordLayout_Validate(payload, size, layout)) return false;
  if (!array_items_reachable(payload, size, *layout)) return false;
  switch (type) {
    case AUTHMODCFG_CURRENT_SERVER_POLICY:
      return nested_record_sound(payload, size, *layout, CURRENT_SERVER_POLICY_IDS_CONFIG_REF, kLayoutIDSConfig);
    case AUTHMODCFG_ACCESS_RULE:
      return nested_record_sound(payload, size, *layout, ACCESS_RULE_RULE_ACTIONS_REF, kLayoutRuleActions);
    case AUTHMODCFG_TRANSLATION_RULE:
      return nested_record_sound(payload, size, *layout, TRANSLATION_RULE_RULE_ACTIONS_REF, kLayoutRuleActions);
    default:
      return true;
  }
}

// As an SD87RecordHandler; the context is unused.
inline BOOLEAN strict_record_handler(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID) {
  return strict_record_sound(type, payload, size) ? TRUE : FALSE;
}

}  // namespace sd87::writer
