// SIDs, access tokens and the generic-rights mapping. The SID routines run at any IRQL except an
// allocating RtlConvertSidToUnicodeString; the token queries are PASSIVE_LEVEL only.
//
// A token object holds only its user's SID: the one thing drivers here ask a token. Tests and
// host programs make tokens through km/control/security.h.

#include "km/security.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "km/control/security.h"
#include "km/pool.h"
#include "km/status.h"
#include "object_manager.h"
#include "zw_routine.h"

namespace {

// Revision, sub-authority count and the six authority bytes come first. This is both the size of a
// SID with no sub-authorities and the offset of the first one.
constexpr ULONG kSidHeaderLength = offsetof(SID, SubAuthority);

// Token information handed to SeQueryInformationToken callers, who free it with ExFreePool.
constexpr ULONG kTokenInformationTag = km::pool_tag("SeTi");
// The same tag as the Rtl string routines, since RtlFreeUnicodeString releases both.
constexpr ULONG kStringTag = km::pool_tag("RtlS");

// The token rights each generic bit stands for, applied when ObOpenObjectByPointer opens a handle
// to a token.
constexpr GENERIC_MAPPING kTokenMapping = {TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE, TOKEN_ALL_ACCESS};

// The body of a token object: a byte copy of the user SID, sized for the largest SID and filled by
// create_token.
struct AccessToken {
  alignas(ULONG) UCHAR user[SECURITY_MAX_SID_SIZE];
};

// Every token shares this one type. SeTokenObjectType hands out the address of token_type_pointer,
// which points at it.
OBJECT_TYPE token_type = km::make_object_type<AccessToken>("Token");
POBJECT_TYPE token_type_pointer = &token_type;

// SIDs arrive inside records and buffers of every kind, not always 4-byte aligned, so their
// fields are read and written as bytes (the sub-authorities through memcpy).
UCHAR* bytes_of(PSID sid) { return static_cast<UCHAR*>(sid); }
UCHAR revision_of(PSID sid) { return bytes_of(sid)[offsetof(SID, Revision)]; }
UCHAR count_of(PSID sid) { return bytes_of(sid)[offsetof(SID, SubAuthorityCount)]; }
auto* authority_of(PSID sid) {
  return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(bytes_of(sid) + offsetof(SID, IdentifierAuthority));
}

// The only caller, sid_text, keeps index below count_of(sid).
ULONG sub_authority(PSID sid, ULONG index) {
  ULONG value;
  std::memcpy(&value, bytes_of(sid) + kSidHeaderLength + index * sizeof(ULONG), sizeof value);
  return value;
}

// Builds the standard text form, where authority 5 with one sub-authority 18 gives "S-1-5-18". The
// "1" is written as is; the only caller checks the revision first with RtlValidSid.
std::u16string sid_text(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY& authority = *authority_of(sid);
  char part[32];
  std::string text = "S-1-";
  // An authority with a nonzero top byte prints all six bytes as 0x and twelve hex digits. Any
  // other prints its low four bytes in decimal.
  if (authority.Value[0] != 0 || authority.Value[1] != 0) {
    std::snprintf(part, sizeof part, "0x%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", authority.Value[0], authority.Value[1],
                  authority.Value[2], authority.Value[3], authority.Value[4], authority.Value[5]);
  } else {
    // The bytes are big-endian: Value[2] is the most significant of the four.
    const ULONG low = static_cast<ULONG>(authority.Value[2]) << 24 | static_cast<ULONG>(authority.Value[3]) << 16 |
                      static_cast<ULONG>(authority.Value[4]) << 8 | authority.Value[5];
    std::snprintf(part, sizeof part, "%u", low);
  }
  text += part;
  for (ULONG i = 0; i < count_of(sid); ++i) {
    std::snprintf(part, sizeof part, "-%u", sub_authority(sid, i));
    text += part;
  }
  // Every character is ASCII, so each char widens unchanged to a char16_t.
  return std::u16string(text.begin(), text.end());
}

// What TokenUser answers: the structure, then the SID it points to.
ULONG token_user_length(const AccessToken& token) {
  return sizeof(TOKEN_USER) + RtlLengthSid(const_cast<UCHAR*>(token.user));
}

void write_token_user(const AccessToken& token, void* buffer) {
  auto* bytes = static_cast<UCHAR*>(buffer);
  // Sid points just past the structure in the same buffer, so one block holds both and one free
  // releases them. Attributes is 0, and memcpy writes the structure as bytes.
  const TOKEN_USER answer{{bytes + sizeof(TOKEN_USER), 0}};
  std::memcpy(bytes, &answer, sizeof answer);
  std::memcpy(bytes + sizeof(TOKEN_USER), token.user, token_user_length(token) - sizeof(TOKEN_USER));
}

// Reads a decimal or (with 0x) hexadecimal number no larger than `limit` that takes all of `text`.
std::optional<ULONGLONG> parse_number(std::string_view text, ULONGLONG limit) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  ULONGLONG value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Empty text, a sign or any stray character, a value too large for ULONGLONG, or one above limit
  // all give nothing. A bare "0x" stays in base 10 and fails at the x.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

namespace km::control {

std::optional<std::vector<UCHAR>> parse_sid(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dash = text.find('-', start);
    // When no dash remains, the last part runs to the end of text. "S-1-5-18" splits into S, 1, 5
    // and 18, and an empty part fails a later check.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // S, revision, authority, then the sub-authorities.
  if (parts.size() < 3 || parts.size() > 3 + SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  // Only revision 1 is accepted, and SID_REVISION is then stored for it.
  if ((parts[0] != "S" && parts[0] != "s") || parts[1] != "1") return std::nullopt;
  // The authority fills six bytes, hence the 48-bit limit.
  const std::optional<ULONGLONG> authority = parse_number(parts[2], 0xFFFFFFFFFFFFull);
  if (!authority) return std::nullopt;
  // The size check keeps this between 0 and SID_MAX_SUB_AUTHORITIES, so it fits a UCHAR and the
  // SID fits AccessToken::user.
  const auto count = static_cast<UCHAR>(parts.size() - 3);
  std::vector<UCHAR> bytes(RtlLengthRequiredSid(count));
  bytes[0] = SID_REVISION;
  bytes[1] = count;
  // The authority is stored big-endian, so 5 becomes bytes 0 0 0 0 0 5.
  for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<UCHAR>(*authority >> (8 * (5 - i)));
  for (UCHAR i = 0; i < count; ++i) {
    const std::optional<ULONGLONG> value = parse_number(parts[3 + i], 0xFFFFFFFFull);
    if (!value) return std::nullopt;
    const auto sub = static_cast<ULONG>(*value);
    // Sub-authorities are stored in native byte order through memcpy, the same way sub_authority
    // reads them.
    std::memcpy(bytes.data() + kSidHeaderLength + i * sizeof(ULONG), &sub, sizeof sub);
  }
  return bytes;
}

PACCESS_TOKEN create_token(std::string_view user_sid) {
  const std::optional<std::vector<UCHAR>> sid = parse_sid(user_sid);
  // Text that does not parse creates no object.
  if (!sid) return nullptr;
  auto* token = km::create_object<AccessToken>(&token_type);
  std::memcpy(token->user, sid->data(), sid->size());
  return token;
}

}  // namespace km::control

extern "C" {

POBJECT_TYPE* SeTokenObjectType = &token_type_pointer;

VOID RtlMapGenericMask(PACCESS_MASK access_mask, const GENERIC_MAPPING* generic_mapping) {
  ACCESS_MASK mask = *access_mask;
  // Each generic bit present adds its mapped rights, and then all four generic bits are cleared.
  // Through kTokenMapping, GENERIC_READ becomes TOKEN_READ alone; other bits pass through
  // unchanged.
  if ((mask & GENERIC_READ) != 0) mask |= generic_mapping->GenericRead;
  if ((mask & GENERIC_WRITE) != 0) mask |= generic_mapping->GenericWrite;
  if ((mask & GENERIC_EXECUTE) != 0) mask |= generic_mapping->GenericExecute;
  if ((mask & GENERIC_ALL) != 0) mask |= generic_mapping->GenericAll;
  *access_mask = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

BOOLEAN RtlValidSid(PSID sid) {
  // Only the revision and the count are checked.
  return sid != nullptr && revision_of(sid) == SID_REVISION && count_of(sid) <= SID_MAX_SUB_AUTHORITIES;
}

// The length follows from the count alone: 2 sub-authorities give the header plus 8 bytes.
ULONG RtlLengthSid(PSID sid) { return RtlLengthRequiredSid(count_of(sid)); }

ULONG RtlLengthRequiredSid(ULONG sub_authority_count) { return kSidHeaderLength + sub_authority_count * sizeof(ULONG); }

NTSTATUS RtlInitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY identifier_authority, UCHAR sub_authority_count) {
  // A count above the limit is refused before any byte is written. The sub-authority values are
  // left for the caller to set.
  if (sub_authority_count > SID_MAX_SUB_AUTHORITIES) return STATUS_INVALID_PARAMETER;
  bytes_of(sid)[offsetof(SID, Revision)] = SID_REVISION;
  bytes_of(sid)[offsetof(SID, SubAuthorityCount)] = sub_authority_count;
  *authority_of(sid) = *identifier_authority;
  return STATUS_SUCCESS;
}

PULONG RtlSubAuthoritySid(PSID sid, ULONG sub_authority) {
  return reinterpret_cast<PULONG>(bytes_of(sid) + kSidHeaderLength + sub_authority * sizeof(ULONG));
}

PUCHAR RtlSubAuthorityCountSid(PSID sid) { return bytes_of(sid) + offsetof(SID, SubAuthorityCount); }

PSID_IDENTIFIER_AUTHORITY RtlIdentifierAuthoritySid(PSID sid) { return authority_of(sid); }

BOOLEAN RtlEqualSid(PSID sid1, PSID sid2) {
  // Unequal revisions or lengths end the check early. Otherwise one memcmp covers the count, the
  // authority and every sub-authority.
  if (revision_of(sid1) != revision_of(sid2)) return FALSE;
  const ULONG length = RtlLengthSid(sid1);
  return length == RtlLengthSid(sid2) && std::memcmp(sid1, sid2, length) == 0;
}

NTSTATUS RtlCopySid(ULONG destination_sid_length, PSID destination_sid, PSID source_sid) {
  const ULONG length = RtlLengthSid(source_sid);
  // A destination too short for the whole SID is left untouched.
  if (destination_sid_length < length) return STATUS_BUFFER_TOO_SMALL;
  // memmove allows the two SIDs to overlap.
  std::memmove(destination_sid, source_sid, length);
  return STATUS_SUCCESS;
}

NTSTATUS RtlConvertSidToUnicodeString(PUNICODE_STRING unicode_string, PSID sid, BOOLEAN allocate_destination_string) {
  if (!RtlValidSid(sid)) return STATUS_INVALID_SID;
  const std::u16string text = sid_text(sid);
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  if (allocate_destination_string) {
    // An allocated buffer gets room for a terminator: "S-1-5-18" is 16 bytes of text, so 18 bytes
    // are allocated.
    const auto maximum = static_cast<USHORT>(bytes + sizeof(WCHAR));
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, maximum, kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    unicode_string->Buffer = buffer;
    unicode_string->MaximumLength = maximum;
  } else if (bytes > unicode_string->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(unicode_string->Buffer, text.data(), bytes);
  if (bytes + sizeof(WCHAR) <= unicode_string->MaximumLength) unicode_string->Buffer[text.size()] = u'\0';
  unicode_string->Length = bytes;
  return STATUS_SUCCESS;
}

NTSTATUS SeQueryInformationToken(PACCESS_TOKEN token, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID* token_information) {
  // Checks run in this order: level, arguments, object type, then the class. Only TokenUser is
  // answered.
  km::require_passive_level("SeQueryInformationToken");
  if (token == nullptr || token_information == nullptr) return STATUS_INVALID_PARAMETER;
  if (km::object_type_of(token) != &token_type) return STATUS_OBJECT_TYPE_MISMATCH;
  if (token_information_class != TokenUser) return STATUS_NOT_SUPPORTED;
  const auto& body = *static_cast<const AccessToken*>(token);
  // Nothing is allocated before every check has passed, and token_information is written only on
  // success.
  void* answer = ExAllocatePoolWithTag(PagedPool, token_user_length(body), kTokenInformationTag);
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  write_token_user(body, answer);
  *token_information = answer;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationToken(HANDLE token_handle, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID token_information, ULONG token_information_length, PULONG return_length) {
  km::require_passive_level("ZwQueryInformationToken");
  if (return_length == nullptr) return STATUS_INVALID_PARAMETER;
  km::ObjectReference<AccessToken> token;
  ACCESS_MASK granted = 0;
  // Fails unless the handle names a token; on success it gives the access the handle holds.
  const NTSTATUS status = km::reference_handle(token_handle, &token_type, token, granted);
  if (!NT_SUCCESS(status)) return status;
  // The handle must hold TOKEN_QUERY.
  if ((granted & TOKEN_QUERY) == 0) return STATUS_ACCESS_DENIED;
  if (token_information_class != TokenUser) return STATUS_NOT_SUPPORTED;
  *return_length = token_user_length(*token);
  if (token_information_length < *return_length || token_information == nullptr) return STATUS_BUFFER_TOO_SMALL;
  write_token_user(*token, token_information);
  return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG, PACCESS_STATE, ACCESS_MASK desired_access, POBJECT_TYPE object_type,
                               KPROCESSOR_MODE, PHANDLE handle) {
  if (object == nullptr || handle == nullptr) return STATUS_INVALID_PARAMETER;
  const POBJECT_TYPE type = km::object_type_of(object);
  // A null object_type accepts an object of any type.
  if (object_type != nullptr && type != object_type) return STATUS_OBJECT_TYPE_MISMATCH;
  // For a token, the desired access goes to km::granted_access with kTokenMapping; any other
  // object keeps it unchanged. The attributes, access state and processor mode are not used.
  const ACCESS_MASK access = type == &token_type ? km::granted_access(desired_access, kTokenMapping) : desired_access;
  *handle = km::insert_handle(object, access);
  return STATUS_SUCCESS;
}

}  // extern "C"
