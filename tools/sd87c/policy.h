// sd87c's core: the readable JSON policy, the SD87 configuration blob it compiles to, the
// registry file that carries the blob, and the dump back to JSON.
//
// One table per record kind maps JSON names to fields of the record's fixed part; compile writes
// through it and dump reads through it, so the two cannot disagree about a field.
//
// Round trip: dump prints every field of the tables, the defaults included, so
//   - dump(compile(P)) is P with every field it leaves out set to its default; for a complete
//     policy (every field present) it is P itself, as JSON values (key order aside);
//   - compile(dump(compile(P))) is the same blob, byte for byte, and the same registry file;
//   - for a blob that compile did not write, dump notes when the blob holds bytes the JSON does
//     not carry (references, fields without a name, a flag byte other than 0 or 1): compiling the
//     dump then gives a different blob.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/registry.h"
#include "corbel/driver.h"
#include "sd87/reader.h"
#include "sd87/writer.h"

namespace sd87c {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;
// The writer of the records and containers, as the compiler's files name it.
namespace writer = ::sd87::writer;

// How a field's JSON value sits in the record.
enum class FieldKind {
  U8,    // integer 0 to 255
  U32,   // integer 0 to 2^32 - 1, little-endian
  U64,   // integer 0 to 2^64 - 1, little-endian
  Bit,   // true/false: bit `bit` of the byte, the other bits kept
  Flag,  // true/false: the byte is 1 or 0 (the system reads it as zero or non-zero)
  Bits,  // integer 0 to 255 with no bit outside `mask`: those bits of the byte, the others kept
         // (a flags byte one of whose bits another field names)
};

struct Field {
  std::string_view name;
  uint32_t offset;
  FieldKind kind;
  unsigned bit = 0;
  uint8_t mask = 0;
};

// The items of a BlobArrayRef, in JSON an array of {"id": u32, "size": bytes} objects under
// `name`: each item is `size` bytes, its first u32 the id, zeros after it. Absent from a dump when
// the array has no item.
struct ItemsField {
  std::string_view name;
  uint32_t ref;
};

// The HTTP port ranges of an IDSConfig: {u16 first, u16 last} entries, both inclusive, in the blob
// of the BlobRef at `ref`; in JSON an array of "first-last" strings under `name` ("8080-8080" for
// one port). Absent from a dump when the list is empty.
struct PortRangesField {
  std::string_view name;
  uint32_t ref;
};

// An address-condition list of a BlobRef (45-byte NetAddrCondition records): in JSON an array of
// condition texts under `name`, or the list's hex under `bytes_name` when a condition has no text.
// Absent from a dump when the list is empty.
struct ConditionListField {
  std::string_view name;
  std::string_view bytes_name;
  uint32_t ref;
};

// A list of fixed-size entries in the blob of a BlobRef (the DoS service rules and thresholds of an
// IDSConfig): in JSON an array under `name`, compiled and dumped by the list's own routines. Absent
// from a dump when the list is empty; an empty list leaves the reference empty.
struct EntryListField {
  std::string_view name;
  uint32_t ref;
  Bytes (*compile)(const Json& value, const std::string& path);
  Json (*dump)(std::span<const uint8_t> bytes);
};

struct RecordKind {
  std::string_view name;  // the JSON key of the record
  const RecordLayout* layout;
  // A record holding the defaults the system applies to a zeroed block.
  sd87::writer::RecordBuilder (*make)();
  std::span<const Field> fields;
  // A record nested through the BlobRef at nested_ref; in JSON an object under nested->name,
  // absent when the reference is empty (the system then takes that record's defaults).
  const RecordKind* nested = nullptr;
  uint32_t nested_ref = 0;
  const ItemsField* items = nullptr;
  const PortRangesField* port_ranges = nullptr;
  const ConditionListField* conditions = nullptr;
  std::span<const EntryListField> lists = {};
};

extern const RecordKind kIDSConfigKind;
extern const RecordKind kCurrentServerPolicyKind;
extern const RecordKind kConfigInformationKind;

// The record types of the configuration container the compiler knows, in the order it writes
// them: at most one record of each.
struct ContainerRecord {
  uint8_t type;
  const RecordKind* kind;
};
std::span<const ContainerRecord> container_records();

// The JSON key of the access rules: an array, one object per type-2 record, in blob order.
inline constexpr std::string_view kAccessRulesName = "AccessRules";
// The JSON key of the stream filtration rules: an array, one object per type-6 record, in blob order.
inline constexpr std::string_view kStreamRulesName = "stream_rules";

// A policy the compiler refuses. path() is a JSON pointer ("" for the whole document); what()
// reads "<path>: <reason>" ("<reason>" alone for the whole document).
class PolicyError : public std::runtime_error {
 public:
  PolicyError(std::string path, std::string reason);
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// JSON pointer escaping of one key ("~" and "/").
std::string pointer_token(std::string_view key);

// A JSON true or false, else a PolicyError at `path`.
bool json_bool(const Json& value, const std::string& path);
// A JSON string, else a PolicyError at `path`.
std::string json_string(const Json& value, const std::string& path);
// The value when it is a JSON array, else a PolicyError at `path`.
const Json& json_array(const Json& value, const std::string& path);
// An integer JSON value from 0 to `max`, else a PolicyError at `path` naming the field's `kind`
// ("u32").
uint64_t json_integer(const Json& value, const std::string& path, uint64_t max, std::string_view kind);

// "first-last", two decimal ports with first <= last, else nullopt.
std::optional<std::pair<uint16_t, uint16_t>> parse_port_range(std::string_view text);

// A blob or registry file that dump cannot show.
class DumpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record as a walk of its container hands it over: its type, and its payload inside the blob.
struct WalkedRecord {
  UCHAR type;
  const UCHAR* payload;
  ULONG64 size;
};

// Parses JSON text; malformed text is a PolicyError naming the line and column where parsing
// stopped.
Json parse_policy(std::string_view text);

// The parser's fault without its exception id: "parse error at line 3, column 1: ...".
std::string json_parse_fault(const nlohmann::json::parse_error& error);
// The configuration blob of a policy: an object with optional "ConfigInformation" and
// "CurrentServerPolicy" objects and optional "AccessRules" and "stream_rules" arrays.
Bytes compile_policy(const Json& policy);

// Where the container walk refused a blob: "stage <stage> {<record index>-<record type>}".
std::string describe_refusal(const SD87ErrorInfo& info);

// The policy a blob holds; `notes`, when given, receives what the JSON does not carry.
Json dump_blob(std::span<const uint8_t> blob, std::vector<std::string>* notes = nullptr);

// The key the blob and its "USN" pointer value go under.
inline constexpr std::string_view kParametersKey = kCorbelParametersKeyUtf8;
inline constexpr std::string_view kPointerValue = "USN";

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case, a function of the blob's bytes only.
std::string derive_guid(std::span<const uint8_t> blob);
// The GUID in the form above (either case) or nullopt; the result is upper-case.
std::optional<std::string> normalize_guid(std::string_view text);

// The policy's IDS signature bases (ids_bases_json.h): a container of their own under the pointer
// value "USN-IDSSIG"; compile_policy leaves them out of the configuration blob.
inline constexpr std::string_view kIDSBasesKey = "ids_bases";
inline constexpr std::string_view kIDSBasesPointer = "USN-IDSSIG";

// A container a policy carries beside its configuration blob (the IDS signature bases, the
// packet-signature base): stored under the GUID derived from its bytes, `pointer` naming it.
struct SideContainer {
  std::string_view pointer;
  Bytes blob;
};
// The policy's side containers, compiled; none when it has neither key.
std::vector<SideContainer> compile_side_containers(const Json& policy);

// The registry file: under kParametersKey the blob as "{GUID}"=hex:... and "USN"=sz:"{GUID}", then
// each side container the same way under its own pointer value.
std::string registry_text(std::span<const uint8_t> blob, std::string_view guid,
                          const std::vector<SideContainer>& side = {});
// The blob a registry file holds: the value "USN" names, or `value` when given. Throws
// platform::RegistryFileError for a file that does not parse, DumpError for a missing value.
Bytes blob_from_registry_text(std::string_view text, std::string_view origin, const std::optional<std::string>& value);
// The side container the file's pointer value `pointer` names; nothing without that pointer value.
std::optional<Bytes> side_container_from_registry_text(std::string_view text, std::string_view origin,
                                                       std::string_view pointer);
// The same two of a registry already loaded (registry files and policies loaded in turn, as Corbel
// reads them), `origin` naming it in a DumpError.
Bytes blob_from_registry(const platform::Registry& store, std::string_view origin,
                         const std::optional<std::string>& value);
std::optional<Bytes> side_container_from_registry(const platform::Registry& store, std::string_view origin,
                                                  std::string_view pointer);

}  // namespace sd87c
