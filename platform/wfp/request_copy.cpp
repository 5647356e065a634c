// Deep copies of classify requests, and their FLAGS value.

#include "request_copy.h"

#include <algorithm>

#include "wfp/layers.h"

namespace wfp {
namespace {

// Copies the blob record, then its bytes, into the arena. A null blob stays null. An empty blob
// gets a null data pointer instead of an arena allocation, so the copy never points at the
// caller's bytes.
FWP_BYTE_BLOB* keep_blob(const FWP_BYTE_BLOB* blob, Arena& arena) {
  if (blob == nullptr) return nullptr;
  auto* copy = arena.keep(blob);
  copy->data = blob->size == 0 ? nullptr : arena.keep(blob->data, blob->size);
  return copy;
}

// Starts from a shallow copy, so values held inline need no further work. Each pointer-carrying
// type listed here gets its pointee copied into the arena, and a null pointer stays null. Any type
// not listed keeps whatever the shallow copy holds.
FWP_VALUE0 keep_value(const FWP_VALUE0& v, Arena& arena) {
  FWP_VALUE0 copy = v;
  switch (v.type) {
    case FWP_UINT64:
      if (v.uint64 != nullptr) copy.uint64 = arena.keep(v.uint64);
      break;
    case FWP_INT64:
      if (v.int64 != nullptr) copy.int64 = arena.keep(v.int64);
      break;
    case FWP_DOUBLE:
      if (v.double64 != nullptr) copy.double64 = arena.keep(v.double64);
      break;
    case FWP_BYTE_ARRAY16_TYPE:
      if (v.byteArray16 != nullptr) copy.byteArray16 = arena.keep(v.byteArray16);
      break;
    case FWP_BYTE_ARRAY6_TYPE:
      if (v.byteArray6 != nullptr) copy.byteArray6 = arena.keep(v.byteArray6);
      break;
    case FWP_BYTE_BLOB_TYPE:
      copy.byteBlob = keep_blob(v.byteBlob, arena);
      break;
    case FWP_SECURITY_DESCRIPTOR_TYPE:
      copy.sd = keep_blob(v.sd, arena);
      break;
    case FWP_TOKEN_ACCESS_INFORMATION_TYPE:
      copy.tokenAccessInformation = keep_blob(v.tokenAccessInformation, arena);
      break;
    case FWP_SID:
      if (v.sid != nullptr) {
        // A SID is 8 bytes of fixed header plus 4 bytes per sub-authority. For example, a
        // SubAuthorityCount of 2 copies 16 bytes.
        copy.sid = static_cast<SID*>(arena.copy(v.sid, 8 + 4 * static_cast<size_t>(v.sid->SubAuthorityCount)));
      }
      break;
    case FWP_UNICODE_STRING_TYPE:
      if (v.unicodeString != nullptr) {
        // The length counts char16_t units up to the terminator, and the +1 copies the terminator
        // too. For example, "ab" keeps 3 units.
        copy.unicodeString = arena.keep(v.unicodeString, std::char_traits<char16_t>::length(v.unicodeString) + 1);
      }
      break;
    default:
      break;
  }
  return copy;
}

// The FLAGS position of the ALE authorization layers, which a re-authorization must carry.
std::optional<size_t> flags_position(UINT16 layer_id) {
  switch (layer_id) {
    case FWPS_LAYER_ALE_AUTH_CONNECT_V4:
      return FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS;
    case FWPS_LAYER_ALE_AUTH_CONNECT_V6:
      return FWPS_FIELD_ALE_AUTH_CONNECT_V6_FLAGS;
    case FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4:
      return FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS;
    case FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6:
      return FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_FLAGS;
    default:
      return std::nullopt;
  }
}

// Matches by condition key rather than by position, and only a UINT32 value counts, so a FLAGS
// field of another type is treated as absent. Taking `auto&` lets one search serve both the const
// request and the mutable one.
auto find_flags(auto& fields) {
  return std::find_if(fields.begin(), fields.end(), [](const control::ClassifyField& f) {
    return same_guid(f.condition_key, FWPM_CONDITION_FLAGS) && f.value.type == FWP_UINT32;
  });
}

}  // namespace

// Copying the request gives the copy its own field vector. Each field's pointees are then moved
// into the arena. The same happens to the process path, and to the control data and header-include
// buffers when they have both a pointer and a nonzero length.
control::ClassifyRequest keep_request(const control::ClassifyRequest& request, Arena& arena) {
  control::ClassifyRequest copy = request;
  for (control::ClassifyField& field : copy.fields) field.value = keep_value(field.value, arena);
  FWPS_INCOMING_METADATA_VALUES0& m = copy.metadata;
  m.processPath = keep_blob(m.processPath, arena);
  if (m.controlData != nullptr && m.controlDataLength != 0) {
    m.controlData = static_cast<WSACMSGHDR*>(arena.copy(m.controlData, m.controlDataLength));
  }
  if (m.headerIncludeHeader != nullptr && m.headerIncludeHeaderLength != 0) {
    m.headerIncludeHeader = arena.copy(m.headerIncludeHeader, m.headerIncludeHeaderLength);
  }
  return copy;
}

void mark_reauthorization(control::ClassifyRequest& request) {
  // A keyed FLAGS field found anywhere wins. The layer's fixed position is consulted only when
  // none matched.
  if (auto flags = find_flags(request.fields); flags != request.fields.end()) {
    flags->value.uint32 |= FWP_CONDITION_FLAG_IS_REAUTHORIZE;
    return;
  }
  std::optional<size_t> position = flags_position(request.layer_id);
  if (!position) return;
  // Grows the vector with empty fields so the position exists. For example, position 5 in a
  // 3-field request yields 6 fields, and the added ones have a zero key and a zero value.
  if (request.fields.size() <= *position) request.fields.resize(*position + 1, control::ClassifyField{GUID{}, FWP_VALUE0{}});
  control::ClassifyField& field = request.fields[*position];
  // A value of another type at that slot is replaced by a zero UINT32 before the bit is set. An
  // existing UINT32 keeps its other bits.
  if (field.value.type != FWP_UINT32) field.value = FWP_VALUE0{FWP_UINT32, {}};
  field.condition_key = FWPM_CONDITION_FLAGS;
  field.value.uint32 |= FWP_CONDITION_FLAG_IS_REAUTHORIZE;
}

// Looks up the flags the same way mark_reauthorization does: first the keyed FLAGS field, then the
// layer's position when it is in range, with the key there not checked. No field, or a non-UINT32
// value, answers false.
bool is_reauthorization(const control::ClassifyRequest& request) {
  const control::ClassifyField* flags = nullptr;
  if (auto found = find_flags(request.fields); found != request.fields.end()) {
    flags = &*found;
  } else if (std::optional<size_t> position = flags_position(request.layer_id); position && *position < request.fields.size()) {
    flags = &request.fields[*position];
  }
  return flags != nullptr && flags->value.type == FWP_UINT32 &&
         (flags->value.uint32 & FWP_CONDITION_FLAG_IS_REAUTHORIZE) != 0;
}

}  // namespace wfp
