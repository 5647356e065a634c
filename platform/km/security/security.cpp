// SIDs, access tokens and the generic-rights mapping. The SID routines run at any IRQL except an
// allocating RtlConvertSidToUnicodeString; the token queries are PASSIVE_LEVEL only.
//
// A token object holds what drivers here ask a token: its user, groups, source, logon session,
// terminal session and type. Tokens never change once made. Tests and host programs make tokens
// through km/control/security.h.

#include "km/security.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "kernel/object_manager.h"
#include "kernel/zw_routine.h"
#include "km/control/security.h"
#include "km/pool.h"
#include "km/status.h"
#include "security_internal.h"

namespace {

// This is the fixed part before the sub-authorities: the revision and count bytes plus the
// six-byte authority, 8 bytes in all. A SID with two sub-authorities is 8 + 2 × 4 = 16 bytes.
constexpr ULONG kSidHeaderLength = offsetof(SID, SubAuthority);

// Token information handed to SeQueryInformationToken callers, who free it with ExFreePool.
constexpr ULONG kTokenInformationTag = km::pool_tag("SeTi");

// Generic rights on a token handle resolve to the token rights. ObOpenObjectByPointer applies this
// mapping through the object type.
constexpr GENERIC_MAPPING kTokenMapping = {TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE, TOKEN_ALL_ACCESS};

// The SID is kept as its own byte vector in the wire layout, so it can be copied straight into
// answers.
struct TokenGroupEntry {
  std::vector<UCHAR> sid;
  ULONG attributes;
};

// The body of a token object. create_token fills every field, and nothing here writes it
// afterwards.
struct AccessToken {
  std::vector<UCHAR> user;
  std::vector<TokenGroupEntry> groups;
  ULONG session_id = 0;
  TOKEN_SOURCE source{};
  LUID authentication_id{};
  LUID token_id{};
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL impersonation_level = SecurityAnonymous;
};

// token_type_pointer exists so that SeTokenObjectType can export a POBJECT_TYPE pointer to the
// type.
OBJECT_TYPE token_type = km::make_object_type<AccessToken>("Token", &kTokenMapping);
POBJECT_TYPE token_type_pointer = &token_type;

// SIDs arrive inside records and buffers of every kind, not always 4-byte aligned, so their
// fields are read and written as bytes (the sub-authorities through memcpy).
UCHAR* bytes_of(PSID sid) { return static_cast<UCHAR*>(sid); }
UCHAR revision_of(PSID sid) { return bytes_of(sid)[offsetof(SID, Revision)]; }
UCHAR count_of(PSID sid) { return bytes_of(sid)[offsetof(SID, SubAuthorityCount)]; }
// IdentifierAuthority is a six-byte array, so the pointer needs no alignment beyond a byte.
auto* authority_of(PSID sid) {
  return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(bytes_of(sid) + offsetof(SID, IdentifierAuthority));
}

// Callers keep index below the SID's count. The offset is the header plus 4 bytes per index, so
// index 1 reads bytes 12 to 15.
ULONG sub_authority(PSID sid, ULONG index) {
  ULONG value;
  std::memcpy(&value, bytes_of(sid) + kSidHeaderLength + index * sizeof(ULONG), sizeof value);
  return value;
}

// An authority whose top two bytes are both zero prints as the decimal of its low four bytes; any
// other prints as 0x followed by twelve hex digits. For example, authority bytes 0 0 0 0 0 5 with
// one sub-authority 18 give "S-1-5-18". The revision is written as 1 whatever the SID holds.
std::u16string sid_text(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY& authority = *authority_of(sid);
  char part[32];
  std::string text = "S-1-";
  if (authority.Value[0] != 0 || authority.Value[1] != 0) {
    std::snprintf(part, sizeof part, "0x%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", authority.Value[0], authority.Value[1],
                  authority.Value[2], authority.Value[3], authority.Value[4], authority.Value[5]);
  } else {
    const ULONG low = static_cast<ULONG>(authority.Value[2]) << 24 | static_cast<ULONG>(authority.Value[3]) << 16 |
                      static_cast<ULONG>(authority.Value[4]) << 8 | authority.Value[5];
    std::snprintf(part, sizeof part, "%u", low);
  }
  text += part;
  for (ULONG i = 0; i < count_of(sid); ++i) {
    std::snprintf(part, sizeof part, "-%u", sub_authority(sid, i));
    text += part;
  }
  // The text is ASCII only, so widening each char yields its UTF-16 form.
  return std::u16string(text.begin(), text.end());
}

// --- Token information ---------------------------------------------------------------------------
// Each class the queries answer: the length of its answer and how to write it into a buffer of
// that length, pointers pointing into the same buffer. The buffer may be the caller's and
// unaligned, so records are built aside and copied in.

ULONG token_user_length(const AccessToken& token) { return sizeof(TOKEN_USER) + static_cast<ULONG>(token.user.size()); }

// The record's Sid points just past the record, into the same buffer where the user SID follows
// it. Attributes are 0.
void write_token_user(const AccessToken& token, UCHAR* buffer) {
  const TOKEN_USER answer{{buffer + sizeof(TOKEN_USER), 0}};
  std::memcpy(buffer, &answer, sizeof answer);
  std::memcpy(buffer + sizeof(TOKEN_USER), token.user.data(), token.user.size());
}

// GroupCount, the array, then the SIDs in the array's order.
ULONG token_groups_length(const AccessToken& token) {
  // For example, on a 64-bit build, two groups with 12- and 16-byte SIDs take 8 for the count and
  // its padding, plus 2 × 16 for the array, plus 28 for the SIDs: 68 bytes.
  size_t length = offsetof(TOKEN_GROUPS, Groups) + token.groups.size() * sizeof(SID_AND_ATTRIBUTES);
  for (const TokenGroupEntry& group : token.groups) length += group.sid.size();
  return static_cast<ULONG>(length);
}

void write_token_groups(const AccessToken& token, UCHAR* buffer) {
  const auto count = static_cast<ULONG>(token.groups.size());
  std::memcpy(buffer, &count, sizeof count);
  // The padding between GroupCount and the array is zeroed, so no bytes of the buffer are left
  // unset.
  std::memset(buffer + sizeof count, 0, offsetof(TOKEN_GROUPS, Groups) - sizeof count);
  UCHAR* entry = buffer + offsetof(TOKEN_GROUPS, Groups);
  // The SIDs start after the whole array, so every array entry can point forward to its SID.
  UCHAR* sid = entry + token.groups.size() * sizeof(SID_AND_ATTRIBUTES);
  for (const TokenGroupEntry& group : token.groups) {
    const SID_AND_ATTRIBUTES answer{sid, group.attributes};
    std::memcpy(entry, &answer, sizeof answer);
    std::memcpy(sid, group.sid.data(), group.sid.size());
    entry += sizeof answer;
    sid += group.sid.size();
  }
}

void write_token_source(const AccessToken& token, UCHAR* buffer) {
  std::memcpy(buffer, &token.source, sizeof token.source);
}

// ExpirationTime is set to the largest LONGLONG, meaning no expiry. Since tokens never change,
// ModifiedId equals TokenId. The charge and privilege fields stay zero.
void write_token_statistics(const AccessToken& token, UCHAR* buffer) {
  TOKEN_STATISTICS answer{};
  answer.TokenId = token.token_id;
  answer.AuthenticationId = token.authentication_id;
  answer.ExpirationTime.QuadPart = std::numeric_limits<LONGLONG>::max();  // never
  answer.TokenType = token.type;
  answer.ImpersonationLevel = token.impersonation_level;
  answer.GroupCount = static_cast<ULONG>(token.groups.size());
  answer.ModifiedId = token.token_id;
  std::memcpy(buffer, &answer, sizeof answer);
}

void write_token_session_id(const AccessToken& token, UCHAR* buffer) {
  std::memcpy(buffer, &token.session_id, sizeof token.session_id);
}

void write_token_type(const AccessToken& token, UCHAR* buffer) { std::memcpy(buffer, &token.type, sizeof token.type); }

// Gives fixed-size classes the same function-pointer shape as the computed lengths, so they fit
// the same table.
template <ULONG kLength>
ULONG fixed_length(const AccessToken&) {
  return kLength;
}

// One row per supported class. The query routines call length, allocate or check that many bytes,
// then call write into exactly those bytes.
struct TokenClass {
  TOKEN_INFORMATION_CLASS information_class;
  ACCESS_MASK access;  // what a handle needs for ZwQueryInformationToken
  ULONG (*length)(const AccessToken& token);
  void (*write)(const AccessToken& token, UCHAR* buffer);
};

// Any class missing from this table gets STATUS_NOT_SUPPORTED from both queries. TokenSource alone
// asks for TOKEN_QUERY_SOURCE rather than TOKEN_QUERY.
constexpr TokenClass kTokenClasses[] = {
    {TokenUser, TOKEN_QUERY, &token_user_length, &write_token_user},
    {TokenGroups, TOKEN_QUERY, &token_groups_length, &write_token_groups},
    {TokenSource, TOKEN_QUERY_SOURCE, &fixed_length<sizeof(TOKEN_SOURCE)>, &write_token_source},
    {TokenType, TOKEN_QUERY, &fixed_length<sizeof(TOKEN_TYPE)>, &write_token_type},
    {TokenStatistics, TOKEN_QUERY, &fixed_length<sizeof(TOKEN_STATISTICS)>, &write_token_statistics},
    {TokenSessionId, TOKEN_QUERY, &fixed_length<sizeof(ULONG)>, &write_token_session_id},
};

// This is a linear search; each class appears once, so the first match is the only one.
const TokenClass* find_token_class(TOKEN_INFORMATION_CLASS information_class) {
  for (const TokenClass& entry : kTokenClasses) {
    if (entry.information_class == information_class) return &entry;
  }
  return nullptr;
}

// Failures a test asked for, by class.
std::mutex query_failures_mutex;
// Consulted only after the class lookup, so a failure set for an unsupported class never shows:
// STATUS_NOT_SUPPORTED comes first.
std::map<TOKEN_INFORMATION_CLASS, NTSTATUS> query_failures;

// Returns STATUS_SUCCESS when no failure is set for the class, which callers read as "go on".
NTSTATUS injected_failure(TOKEN_INFORMATION_CLASS information_class) {
  std::lock_guard lock(query_failures_mutex);
  auto found = query_failures.find(information_class);
  return found == query_failures.end() ? STATUS_SUCCESS : found->second;
}

// Reads a decimal or (with 0x) hexadecimal number no larger than `limit` that takes all of `text`.
std::optional<ULONGLONG> parse_number(std::string_view text, ULONGLONG limit) {
  int base = 10;
  // The size must exceed 2, so "0x" alone stays decimal and then fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  ULONGLONG value = 0;
  // from_chars on an unsigned type takes no sign, and a value too large for 64 bits sets an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Trailing characters, as in "5x", leave end short of the text and fail. "0x5" gives 5.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

namespace km::control {

// Splits on every dash, so an empty part, as in "S-1--5", fails in parse_number.
std::optional<std::vector<UCHAR>> parse_sid(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dash = text.find('-', start);
    // A substr length of npos takes the rest of the text, which covers the last part.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // S, revision, authority, then the sub-authorities.
  if (parts.size() < 3 || parts.size() > 3 + SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  // The letter may be either case, but the revision must be exactly "1".
  if ((parts[0] != "S" && parts[0] != "s") || parts[1] != "1") return std::nullopt;
  // The authority is limited to 48 bits, the six bytes it occupies.
  const std::optional<ULONGLONG> authority = parse_number(parts[2], 0xFFFFFFFFFFFFull);
  if (!authority) return std::nullopt;
  // Parts beyond the first three are sub-authorities. For example, "S-1-5-18" gives a count of 1
  // and a 12-byte SID.
  const auto count = static_cast<UCHAR>(parts.size() - 3);
  std::vector<UCHAR> bytes(RtlLengthRequiredSid(count));
  bytes[0] = SID_REVISION;
  bytes[1] = count;
  // The authority is stored big-endian, so 5 becomes the bytes 0 0 0 0 0 5.
  for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<UCHAR>(*authority >> (8 * (5 - i)));
  for (UCHAR i = 0; i < count; ++i) {
    const std::optional<ULONGLONG> value = parse_number(parts[3 + i], 0xFFFFFFFFull);
    if (!value) return std::nullopt;
    const auto sub = static_cast<ULONG>(*value);
    // Each sub-authority is copied in host byte order at 8 + 4 × i, the same layout that
    // sub_authority reads.
    std::memcpy(bytes.data() + kSidHeaderLength + i * sizeof(ULONG), &sub, sizeof sub);
  }
  return bytes;
}

// The source name is eight characters, the length create_token insists on.
TokenSpec system_token_spec() {
  TokenSpec spec;
  spec.user_sid = "S-1-5-18";
  spec.groups = {{"S-1-5-32-544", SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER},
                 {"S-1-1-0", SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED},
                 {"S-1-5-11", SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED}};
  spec.session_id = 0;
  spec.source_name = "*SYSTEM*";
  spec.authentication_id = SYSTEM_LUID;
  spec.type = TokenPrimary;
  return spec;
}

// Every check runs before the object is created, so a bad source length or any unparsable SID
// returns null without making an object.
PACCESS_TOKEN create_token(const TokenSpec& spec) {
  if (spec.source_name.size() != TOKEN_SOURCE_LENGTH) return nullptr;
  std::optional<std::vector<UCHAR>> user = parse_sid(spec.user_sid);
  if (!user) return nullptr;
  std::vector<TokenGroupEntry> groups;
  for (const TokenGroup& group : spec.groups) {
    std::optional<std::vector<UCHAR>> sid = parse_sid(group.sid);
    if (!sid) return nullptr;
    groups.push_back({std::move(*sid), group.attributes});
  }
  auto* token = km::create_object<AccessToken>(&token_type);
  token->user = std::move(*user);
  token->groups = std::move(groups);
  token->session_id = spec.session_id;
  std::memcpy(token->source.SourceName, spec.source_name.data(), TOKEN_SOURCE_LENGTH);
  token->source.SourceIdentifier = spec.source_id;
  token->authentication_id = spec.authentication_id;
  // Token ids share the LUID counter with new logon sessions, so two tokens made between kernel
  // starts get different ids.
  token->token_id = km::allocate_luid();
  token->type = spec.type;
  token->impersonation_level = spec.impersonation_level;
  return token;
}

PACCESS_TOKEN create_token(std::string_view user_sid) {
  TokenSpec spec;
  spec.user_sid = user_sid;
  return create_token(spec);
}

// insert_or_assign means a later call replaces the status set for that class.
void fail_token_query(TOKEN_INFORMATION_CLASS token_information_class, NTSTATUS status) {
  std::lock_guard lock(query_failures_mutex);
  query_failures.insert_or_assign(token_information_class, status);
}

void reset_token_query_failures() {
  std::lock_guard lock(query_failures_mutex);
  query_failures.clear();
}

}  // namespace km::control

extern "C" {

// This is a pointer to the pointer, matching the exported POBJECT_TYPE* shape that
// PsImpersonateClient and drivers dereference.
POBJECT_TYPE* SeTokenObjectType = &token_type_pointer;

// Each generic bit set in the mask adds its mapped rights, and then all four generic bits are
// cleared. For example, GENERIC_READ | DELETE under kTokenMapping becomes TOKEN_READ | DELETE.
VOID RtlMapGenericMask(PACCESS_MASK access_mask, const GENERIC_MAPPING* generic_mapping) {
  ACCESS_MASK mask = *access_mask;
  if ((mask & GENERIC_READ) != 0) mask |= generic_mapping->GenericRead;
  if ((mask & GENERIC_WRITE) != 0) mask |= generic_mapping->GenericWrite;
  if ((mask & GENERIC_EXECUTE) != 0) mask |= generic_mapping->GenericExecute;
  if ((mask & GENERIC_ALL) != 0) mask |= generic_mapping->GenericAll;
  *access_mask = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Only the header bytes are checked: the buffer's length is not compared with the count.
BOOLEAN RtlValidSid(PSID sid) {
  return sid != nullptr && revision_of(sid) == SID_REVISION && count_of(sid) <= SID_MAX_SUB_AUTHORITIES;
}

// The length comes from the count alone. A count of 2 gives 16.
ULONG RtlLengthSid(PSID sid) { return RtlLengthRequiredSid(count_of(sid)); }

ULONG RtlLengthRequiredSid(ULONG sub_authority_count) { return kSidHeaderLength + sub_authority_count * sizeof(ULONG); }

// Only the header is written. Sub-authorities are left for the caller to fill through
// RtlSubAuthoritySid.
NTSTATUS RtlInitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY identifier_authority, UCHAR sub_authority_count) {
  if (sub_authority_count > SID_MAX_SUB_AUTHORITIES) return STATUS_INVALID_PARAMETER;
  bytes_of(sid)[offsetof(SID, Revision)] = SID_REVISION;
  bytes_of(sid)[offsetof(SID, SubAuthorityCount)] = sub_authority_count;
  *authority_of(sid) = *identifier_authority;
  return STATUS_SUCCESS;
}

// The index is not checked against the SID's count.
PULONG RtlSubAuthoritySid(PSID sid, ULONG sub_authority) {
  return reinterpret_cast<PULONG>(bytes_of(sid) + kSidHeaderLength + sub_authority * sizeof(ULONG));
}

PUCHAR RtlSubAuthorityCountSid(PSID sid) { return bytes_of(sid) + offsetof(SID, SubAuthorityCount); }

PSID_IDENTIFIER_AUTHORITY RtlIdentifierAuthoritySid(PSID sid) { return authority_of(sid); }

// Equal lengths mean equal counts, and then memcmp compares the revision, count, authority and
// every sub-authority.
BOOLEAN RtlEqualSid(PSID sid1, PSID sid2) {
  if (revision_of(sid1) != revision_of(sid2)) return FALSE;
  const ULONG length = RtlLengthSid(sid1);
  return length == RtlLengthSid(sid2) && std::memcmp(sid1, sid2, length) == 0;
}

// memmove allows the source and destination to overlap. Only the SID's own length is copied.
NTSTATUS RtlCopySid(ULONG destination_sid_length, PSID destination_sid, PSID source_sid) {
  const ULONG length = RtlLengthSid(source_sid);
  if (destination_sid_length < length) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(destination_sid, source_sid, length);
  return STATUS_SUCCESS;
}

// In the allocating path the buffer holds the text plus a terminator: "S-1-5-18" needs 16 bytes
// and gets 18.
NTSTATUS RtlConvertSidToUnicodeString(PUNICODE_STRING unicode_string, PSID sid, BOOLEAN allocate_destination_string) {
  if (!RtlValidSid(sid)) return STATUS_INVALID_SID;
  const std::u16string text = sid_text(sid);
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  if (allocate_destination_string) {
    const auto maximum = static_cast<USHORT>(bytes + sizeof(WCHAR));
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, maximum, km::kRtlStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    unicode_string->Buffer = buffer;
    unicode_string->MaximumLength = maximum;
  } else if (bytes > unicode_string->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(unicode_string->Buffer, text.data(), bytes);
  // A buffer that fits the text exactly gets no terminator, since Length alone marks the end.
  if (bytes + sizeof(WCHAR) <= unicode_string->MaximumLength) unicode_string->Buffer[text.size()] = u'\0';
  unicode_string->Length = bytes;
  return STATUS_SUCCESS;
}

// The checks run in order: level, arguments, object type, class, then any injected failure, so an
// earlier check's status hides a later one's.
NTSTATUS SeQueryInformationToken(PACCESS_TOKEN token, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID* token_information) {
  km::require_passive_level("SeQueryInformationToken");
  if (token == nullptr || token_information == nullptr) return STATUS_INVALID_PARAMETER;
  if (km::object_type_of(token) != &token_type) return STATUS_OBJECT_TYPE_MISMATCH;
  const TokenClass* information = find_token_class(token_information_class);
  if (information == nullptr) return STATUS_NOT_SUPPORTED;
  if (const NTSTATUS failure = injected_failure(token_information_class); failure != STATUS_SUCCESS) return failure;
  const auto& body = *static_cast<const AccessToken*>(token);
  // TokenSessionId writes four bytes into the pointer variable itself; nothing is allocated, so
  // there is nothing for the caller to free.
  if (token_information_class == TokenSessionId) {
    // As on Windows: the ULONG goes over the pointer the caller passed the address of.
    write_token_session_id(body, reinterpret_cast<UCHAR*>(token_information));
    return STATUS_SUCCESS;
  }
  // The buffer holds exactly one answer, its pointers pointing into itself, and is freed in one
  // ExFreePool.
  void* answer = ExAllocatePoolWithTag(PagedPool, information->length(body), kTokenInformationTag);
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  information->write(body, static_cast<UCHAR*>(answer));
  *token_information = answer;
  return STATUS_SUCCESS;
}

// Unlike the Se query, this one writes into the caller's buffer and checks the handle's granted
// access.
NTSTATUS ZwQueryInformationToken(HANDLE token_handle, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID token_information, ULONG token_information_length, PULONG return_length) {
  km::require_passive_level("ZwQueryInformationToken");
  if (return_length == nullptr) return STATUS_INVALID_PARAMETER;
  km::ObjectReference<AccessToken> token;
  ACCESS_MASK granted = 0;
  const NTSTATUS status = km::reference_handle(token_handle, &token_type, token, granted);
  if (!NT_SUCCESS(status)) return status;
  const TokenClass* information = find_token_class(token_information_class);
  if (information == nullptr) return STATUS_NOT_SUPPORTED;
  // Any one of the class's access bits granted on the handle is enough.
  if ((granted & information->access) == 0) return STATUS_ACCESS_DENIED;
  if (const NTSTATUS failure = injected_failure(token_information_class); failure != STATUS_SUCCESS) return failure;
  *return_length = information->length(*token);
  // return_length is set before the size check, so a probe with a null buffer or too small a
  // length learns the size it needs.
  if (token_information_length < *return_length || token_information == nullptr) return STATUS_BUFFER_TOO_SMALL;
  information->write(*token, static_cast<UCHAR*>(token_information));
  return STATUS_SUCCESS;
}

// The attributes, access state and processor mode are ignored. A null object_type accepts an
// object of any type.
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG, PACCESS_STATE, ACCESS_MASK desired_access, POBJECT_TYPE object_type,
                               KPROCESSOR_MODE, PHANDLE handle) {
  if (object == nullptr || handle == nullptr) return STATUS_INVALID_PARAMETER;
  const POBJECT_TYPE type = km::object_type_of(object);
  if (object_type != nullptr && type != object_type) return STATUS_OBJECT_TYPE_MISMATCH;
  // Generic rights are resolved through the type's mapping when it has one. A type without a
  // mapping keeps desired_access as given.
  const ACCESS_MASK access =
      type->mapping != nullptr ? km::granted_access(desired_access, *type->mapping) : desired_access;
  *handle = km::insert_handle(object, access);
  return STATUS_SUCCESS;
}

}  // extern "C"
