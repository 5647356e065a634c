// Access tokens: Corbel's records of authenticated network principals. An outside driver of the
// product pushes who a remote peer is as an `AccessTokenRecord` and gets back a 64-bit token ID;
// Gatrel and the access rules look the token up by that ID when they check or report traffic, and
// treat an ID that is no longer known as an anonymous peer.
//
// A token's record never changes; an update swaps in a new token under the same ID. A reader's
// record stays valid while it holds the token's reference, whatever updates and deletions happen
// meanwhile.
//
// Kernel mode, every routine up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "km/types.h"

// The record a producer passes in and readers get back: a 48-byte fixed part, then the variable
// part. Little-endian; every offset below counts from the first byte of the variable part.
//
// - User name: UTF-16, `user_name_length` bytes. Readers that report it read it as a
//   zero-terminated string from its first character (none when the length is 0); the
//   same-principal comparison ignores one trailing zero character.
// - Identifier set: 16-byte identifiers in ascending bytewise order (access rules intersect it with
//   their own sorted lists by a merge walk).
// - Typed-item list: `item_count` index entries {u32 offset, u32 length} at `items_index_offset`,
//   then the items, `items_size` bytes in all. An item is a 13-byte head {u8 kind, u32 data length,
//   u32 data offset, u32 variable size} and its data, the data offset counted from the item's byte
//   13. Kind 1 is a user SID in binary form; Corbel reads no other kind.
//
// Corbel copies max(48 + L, 56) bytes, L being the three sizes summed: the producer's buffer must
// be at least that long, 56 bytes even without variable data. Zero bytes follow the copy, so that a
// reader of the user name as a zero-terminated string stops inside it even when the name has no
// zero character of its own.
struct AccessTokenRecord {
  ULONG64 token_id;  // ignored on input; Corbel's copy holds the token's ID
  ULONG level;       // compared by access rules with a threshold of their own
  ULONG user_name_length;
  ULONG user_name_offset;
  ULONG identifiers_length;
  ULONG identifiers_offset;
  ULONG items_size;
  ULONG items_index_offset;
  ULONG item_count;
  ULONG producer_data[2];  // the producer's; Corbel only carries them
};
static_assert(sizeof(AccessTokenRecord) == 48);
static_assert(offsetof(AccessTokenRecord, level) == 8 && offsetof(AccessTokenRecord, user_name_length) == 12 &&
              offsetof(AccessTokenRecord, user_name_offset) == 16 &&
              offsetof(AccessTokenRecord, identifiers_length) == 20 &&
              offsetof(AccessTokenRecord, identifiers_offset) == 24 && offsetof(AccessTokenRecord, items_size) == 28 &&
              offsetof(AccessTokenRecord, items_index_offset) == 32 && offsetof(AccessTokenRecord, item_count) == 36 &&
              offsetof(AccessTokenRecord, producer_data) == 40);

constexpr ULONG kAccessTokenRecordFixedSize = sizeof(AccessTokenRecord);
// What the copy of a record without variable data still takes.
constexpr ULONG kAccessTokenRecordMinSize = 56;
constexpr ULONG kAccessTokenIdentifierSize = 16;

// The typed-item list.
constexpr ULONG kAccessTokenIndexEntrySize = 8;  // {u32 offset, u32 length}
constexpr ULONG kAccessTokenItemHeadSize = 13;
constexpr ULONG kAccessTokenItemKindOffset = 0;
constexpr ULONG kAccessTokenItemDataLengthOffset = 1;
constexpr ULONG kAccessTokenItemDataOffsetOffset = 5;
constexpr ULONG kAccessTokenItemVarSizeOffset = 9;
constexpr UCHAR kAccessTokenItemUserSid = 1;

// The first byte of a record's variable part.
inline const UCHAR* AccessTokenRecord_VariablePart(const AccessTokenRecord* record) {
  return reinterpret_cast<const UCHAR*>(record) + kAccessTokenRecordFixedSize;
}

// A token: a reference-counted object of the common library. Callers hold it only to release it.
struct AccessToken;

extern "C" {

// Makes a token with a new ID and a copy of the record. The out ID may be null; it is cleared
// first and written on success. STATUS_INVALID_PARAMETER for a null record and for one whose
// pieces (user name, identifier set, typed-item list, an index entry, an item's head or data) lie
// outside its variable part; the allocator's status when memory is short or the sizes ask for more
// than it serves.
DRIVER_EXPORT NTSTATUS CreateNewAccessToken(const AccessTokenRecord* record, ULONG64* id);

// Replaces the token of `id` by one holding a copy of `record`, when both records name the same
// user: same name, letter case included, one trailing zero character ignored. The record is
// refused as by CreateNewAccessToken; STATUS_NOT_FOUND for an unknown ID; STATUS_INVALID_PARAMETER
// for another user, the old token then staying in force.
DRIVER_EXPORT NTSTATUS UpdateAccessToken(ULONG64 id, const AccessTokenRecord* record);

// The record of `id` (Corbel's copy) and the token, referenced. STATUS_INVALID_PARAMETER when
// either out pointer is null (nothing is written); else both are cleared first, and
// STATUS_NOT_FOUND for an unknown ID.
DRIVER_EXPORT NTSTATUS LookupAccessTokenByID(ULONG64 id, const AccessTokenRecord** record, AccessToken** token);

// Drops one reference; the record obtained with it must not be used afterwards.
DRIVER_EXPORT VOID ReleaseAccessTokenRef(AccessToken* token);

// Drops the reference of the object `*object` and clears the pointer; a null `object` or `*object`
// is ignored. It takes any object of the common library's kind, the token of a lookup among them.
DRIVER_EXPORT VOID ReleaseAccessToken(PVOID* object);

// Removes the token of `id` (holders keep their references); STATUS_NOT_FOUND when unknown.
DRIVER_EXPORT NTSTATUS DeleteAccessTokenByID(ULONG64 id);

// Removes every token.
DRIVER_EXPORT VOID DeleteAllAccessTokens();

// Writes the IDs of the tokens, up to `capacity` of them, into `ids` (null: the capacity counts as
// 0). The written and total counts may be null; they are cleared first. STATUS_BUFFER_OVERFLOW
// when fewer IDs were written than there are tokens.
DRIVER_EXPORT NTSTATUS EnumAllAccessTokens(ULONG64 capacity, ULONG64* ids, ULONG64* written, ULONG64* total);

}  // extern "C"
