// Broken records of those outside drivers hand Corbel, for tests: each fault breaks a record, list
// or buffer the builders of tools/records built sound, in one of the ways Corbel refuses. Those
// builders, which nphost and the peers' double link, build only sound ones.
//
// Ordinary C++: values, exceptions for misuse (std::logic_error for a fault aimed at a piece the
// record lacks).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "records/access_tokens.h"
#include "records/associations.h"
#include "records/local_addresses.h"
#include "records/ras_buffers.h"

namespace access_token_testing {

using access_token_records::Bytes;

// Ways to break an AccessTokenRecord. Each aims at a piece the record has; an item fault aims at
// the first item.
enum class RecordFault {
  None,
  UserNameBeyondEnd,     // the user name ends one byte beyond the variable part
  UserNameOffsetWraps,   // its offset is 0xFFFFFFFF: the end wraps to length - 1 in 32 bits
  IdentifiersBeyondEnd,  // the identifier set ends one byte beyond the variable part
  ItemListBeyondEnd,     // the typed-item list ends one byte beyond the variable part
  IndexBeyondEnd,        // one index entry more than fits between the index and the end
  IndexCountWraps,       // count 2^29: 8 x count wraps to 0 in 32 bits
  ItemHeadBeyondEnd,     // the item starts 12 bytes before the end, one short of its head
  ItemDataBeyondEnd,     // the item's data ends one byte beyond the variable part
  ItemDataOffsetWraps,   // its data offset is 0xFFFFFFFF: the end wraps back inside in 32 bits
  SizesWrap,             // user name and identifier lengths each 2^31 more: summed in 32 bits, the
                         // three sizes give the real length, so a 32-bit sum copies a record whose
                         // user name claims 2 GB
};

// Every fault, for tables and samples, with its name ("user_name_beyond_end").
const std::vector<std::pair<RecordFault, std::string>>& all_faults();

// The record, broken by `fault`.
Bytes broken(const access_token_records::RecordBuilder& record, RecordFault fault);

// Named records for the fuzz seeds: sound ones of several shapes, and one for each fault.
std::vector<std::pair<std::string, Bytes>> sample_records();

}  // namespace access_token_testing

namespace association_testing {

using association_records::Bytes;

// Ways to break a security-association record. List faults aim at the remote list.
enum class RecordFault {
  None,
  ReferenceBeyondEnd,     // the local list's reference ends one byte beyond the variable part
  ReferenceOffsetWraps,   // its offset is 0xFFFFFFFF: the end wraps back inside in 32 bits
  LengthsWrap,            // two pipeline references of 2^31 bytes: the record's size wraps to
                          // the true one in 32 bits, and its variable part outgrows its u32 field
  ListShorterThanHeader,  // the remote list's reference holds 12 bytes, less than the header
  IndexBeyondEnd,         // the remote list's index ends one byte beyond the list
  IndexCountWraps,        // its count is 2^29 + 3: 8 x count wraps to the true index size
  EntryBeyondEnd,         // its last entry ends one byte beyond the list
  EntryOffsetWraps,       // its first entry's offset is 0xFFFFFFFF
  EntryShorterThanType,   // its first entry's length is 3
  EntryOfAnotherLength,   // its port entry's length is 5
};

// Every fault, for tables and samples, with its name ("reference_beyond_end").
const std::vector<std::pair<RecordFault, std::string>>& all_faults();

// The record, broken by `fault`.
Bytes broken(const association_records::RecordBuilder& record, RecordFault fault);

// Sound records of every shape the checks pass and each fault applied to one, for the fuzz
// target's seeds: {name, bytes}.
std::vector<std::pair<std::string, Bytes>> sample_records();

// Ways to break a local-address list. Attribute-list faults aim at the first attribute list.
enum class LocalAddressesFault {
  None,
  IndexBeyondEnd,            // the index ends one byte beyond the data
  IndexCountWraps,           // the count is 2^29 more: 8 x count wraps to the true index size in 32 bits
  ListBeyondEnd,             // the last attribute list ends one byte beyond the data
  ListOffsetWraps,           // the first attribute list's offset is 0xFFFFFFFF
  ListShorterThanHeader,     // the first attribute list's length is 15
  AttrIndexBeyondEnd,        // its index ends one byte beyond it
  AttrIndexCountWraps,       // its count is 2^29 more
  AttrEntryBeyondEnd,        // its last entry ends one byte beyond it
  AttrEntryShorterThanType,  // its first entry's length is 3
  AddressOfAnotherLength,    // its first entry, an address, is one byte shorter than its type's length
};

// Every fault, for tables and samples, with its name ("index_beyond_end").
const std::vector<std::pair<LocalAddressesFault, std::string>>& all_local_addresses_faults();

// The list, broken by `fault`.
Bytes broken(const association_records::LocalAddressesBuilder& list, LocalAddressesFault fault);

// Sound lists of every shape the checks pass and each fault applied to one, for the fuzz target's
// seeds: {name, bytes}.
std::vector<std::pair<std::string, Bytes>> sample_local_addresses();

}  // namespace association_testing

namespace ras_testing {

using ras_records::Bytes;

// Ways to break a RAS connections buffer (one with an entry).
enum class BufferFault {
  None,
  IndexBeyondEnd,     // the index ends one byte beyond the data
  IndexCountWraps,    // the count is 2^29 more: 8 x count wraps to the true index size in 32 bits
  EntryBeyondEnd,     // the last entry ends one byte beyond the data
  EntryOffsetWraps,   // the first entry's offset is 0xFFFFFFFF
  EntryTooShort,      // the first entry's length is 35, one byte short of its fixed part
  NameBeyondEntry,    // the first entry's name ends one byte beyond its text area
  StringOffsetWraps,  // the first entry's string starts at 0xFFFFFFFF of its text area
};

// Every fault, for tables and samples, with its name ("index_beyond_end").
const std::vector<std::pair<BufferFault, std::string>>& all_faults();

// The buffer, broken by `fault`.
Bytes broken(const ras_records::BufferBuilder& buffer, BufferFault fault);

// Sound buffers of every shape the checks pass and each fault applied to one, for the fuzz
// target's seeds: {name, bytes}.
std::vector<std::pair<std::string, Bytes>> sample_buffers();

}  // namespace ras_testing
