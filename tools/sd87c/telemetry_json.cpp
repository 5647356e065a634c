// The telemetry bases in the JSON policy. See telemetry_json.h.

#include "telemetry_json.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "gate_forms.h"
#include "record_json.h"
#include "sd87/name_trie.h"
#include "sd87/net_addr_text.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"
#include "sd87/telemetry_writer.h"

namespace sd87c {

namespace {

// Only these two bits have words in the JSON. A name whose flags set no other bit dumps as a list
// of words; any other value dumps as a plain number.
constexpr uint8_t kKnownFlags = kNameTrieExact | kNameTrieEnd;

// Returns the value itself so callers can check and bind in one step. Anything but an object is
// refused at `at` with the type found, e.g. "expected an object, got array".
const Json& object_of(const Json& value, const std::string& at) {
  if (!value.is_object()) refuse(at, std::string("expected an object, got ") + value.type_name());
  return value;
}

// A byte-for-byte copy; eight_bit has already kept each character to one byte, so nothing is
// re-encoded here.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An address in the stored encoding, IPv4 or IPv6.
NetAddr address_of(std::string_view text, const std::string& at) {
  // A parse failure and a parsed family other than IPv4 or IPv6 both end in a refusal at `at`. For
  // a parse failure the parser's own message is kept, e.g. for "10.0.0" or "".
  try {
    const NetAddr address = writer::parse_net_addr(text);
    if (address.family == kNetAddrFamilyIPv4 || address.family == kNetAddrFamilyIPv6) return address;
  } catch (const writer::MalformedAddress& error) {
    refuse(at, error.what());
  }
  refuse(at, "expected an IPv4 or IPv6 address");
}

// Copies the first four address bytes into the integer with no byte swap, so the value keeps the
// bytes as parse_net_addr laid them out. The writer stores this number.
uint32_t ipv4_number(const NetAddr& address) {
  uint32_t value = 0;
  std::memcpy(&value, address.address, sizeof value);
  return value;
}

// Copies exactly the 16 bytes an IPv6Bytes holds, in the order parsed.
writer::IPv6Bytes ipv6_bytes(const UCHAR* bytes) {
  writer::IPv6Bytes out{};
  std::memcpy(out.data(), bytes, out.size());
  return out;
}

std::string ipv4_text(uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

// inet_ntop writes the compressed form, so an address dumps as e.g. "2001:db8::1". The zeroed
// buffer leaves an empty text if it writes nothing.
std::string ipv6_text(const UCHAR* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

// Keys may come in any order. Addresses and ranges are split by family into four vectors, so one
// JSON array may mix IPv4 and IPv6. A missing field leaves its vector or the name empty, and both
// are allowed here: unlike a DNS list, an address list may have an empty name.
writer::TelemetryAddressListRecord compile_address_list(const Json& value, const std::string& path) {
  object_of(value, path);
  writer::TelemetryAddressListRecord record;
  std::vector<uint32_t> ipv4_addresses;
  std::vector<writer::IPv4Span> ipv4_ranges;
  std::vector<writer::IPv6Bytes> ipv6_addresses;
  std::vector<writer::IPv6Span> ipv6_ranges;
  std::string name;
  for (const auto& [field, item] : value.items()) {
    // Every refusal below names this pointer path, e.g. /telemetry/address_lists/0/port for an
    // unknown key.
    const std::string at = path + "/" + pointer_token(field);
    if (field == "name") {
      name = text_of(eight_bit(item, at));
    } else if (field == "addresses") {
      const Json& array = array_of(item, at);
      for (size_t i = 0; i < array.size(); ++i) {
        const NetAddr address = address_of(string_of(array[i], element(at, i)), element(at, i));
        if (address.family == kNetAddrFamilyIPv4) {
          ipv4_addresses.push_back(ipv4_number(address));
        } else {
          ipv6_addresses.push_back(ipv6_bytes(address.address));
        }
      }
    } else if (field == "ranges") {
      const Json& array = array_of(item, at);
      for (size_t i = 0; i < array.size(); ++i) {
        const std::string item_at = element(at, i);
        const std::string& text = string_of(array[i], item_at);
        // Splits at the first '-'. IPv6 text has no '-', so "2001:db8:1::-2001:db8:1::ffff" splits
        // into its two ends. Any further dash stays in the last part, which address_of then
        // refuses.
        const size_t dash = text.find('-');
        if (dash == std::string::npos) refuse(item_at, "expected a range \"first-last\"");
        const NetAddr first = address_of(text.substr(0, dash), item_at);
        const NetAddr last = address_of(text.substr(dash + 1), item_at);
        if (first.family != last.family) refuse(item_at, "a range's addresses are of one family");
        if (address_below(last.address, first.address, first.family)) refuse(item_at, "a range's last address is below its first");
        if (first.family == kNetAddrFamilyIPv4) {
          ipv4_ranges.push_back({ipv4_number(first), ipv4_number(last)});
        } else {
          ipv6_ranges.push_back({ipv6_bytes(first.address), ipv6_bytes(last.address)});
        }
      }
    } else {
      refuse(at, "unknown field (known: name, addresses, ranges)");
    }
  }
  // Each vector keeps the order its entries had in the JSON within its family, and the dump gives
  // them back IPv4 first.
  record.name(name).ipv4_addresses(ipv4_addresses).ipv4_ranges(ipv4_ranges);
  return record.ipv6_addresses(ipv6_addresses).ipv6_ranges(ipv6_ranges);
}

// A bare number is taken as raw bits and must fit a u8, so 256 is refused at /flags. A list of
// words builds the bits instead, and a repeated word only sets the same bit again. An empty list
// gives 0, which to_gate_form refuses.
uint8_t name_trie_flags_of(const Json& value, const std::string& at) {
  if (value.is_number()) return static_cast<uint8_t>(json_integer(value, at, 0xFF, "u8"));
  const Json& array = array_of(value, at);
  uint8_t flags = 0;
  for (size_t i = 0; i < array.size(); ++i) {
    const std::string& flag = string_of(array[i], element(at, i));
    if (flag == "exact") {
      flags |= kNameTrieExact;
    } else if (flag == "end") {
      flags |= kNameTrieEnd;
    } else {
      refuse(element(at, i), "\"" + flag + "\" is not a flag (known: exact, end)");
    }
  }
  return flags;
}

// The gate looks up a request's host in its own forms (gate_forms.h): a name is stored folded as
// hosts are, and one that no request's host reaches is refused with the form the gate gives it.
void to_gate_form(writer::TrieName& name, const std::string& path, bool flags_given) {
  // Kept before folding so that the refusal quotes the name as written, beside the form the gate
  // compares.
  const std::string written = name.name;
  name.name = gate_folded(name.name);
  // Other bits do not save a name: it needs exact or end among its bits. When "flags" was never
  // written the flags stay 0, so the refusal points at the name object rather than at a /flags
  // that does not exist.
  if ((name.flags & kKnownFlags) == 0) {
    refuse(flags_given ? path + "/flags" : path, "a name with neither \"exact\" nor \"end\" never matches");
  }
  // Matched whole, or as the end of a longer host (one in brackets ends in ']').
  if ((name.flags & kNameTrieExact) != 0 && gate_host_reached(name.name)) return;
  // An end match is probed with a longer host made by prefixing the name, once plain and once
  // bracketed. Either probe reaching the gate keeps the name.
  if ((name.flags & kNameTrieEnd) != 0 &&
      (gate_host_reached("z" + name.name) || gate_host_reached("[z" + name.name))) {
    return;
  }
  // The message names only the matches the flags ask for. With only exact set it reads "no
  // request's host is it"; with both set it reads "no request's host is it or ends in it".
  const std::string_view needs = (name.flags & kNameTrieEnd) == 0 ? "no request's host is it"
                                 : (name.flags & kNameTrieExact) == 0 ? "no request's host ends in it"
                                                                      : "no request's host is it or ends in it";
  refuse(path + "/name", "'" + written + "' is never matched: " + std::string(needs) + "; the gate compares it as '" +
                             gate_host(name.name) + "'");
}

// Flags default to 0, so a name object without "flags" is refused later by to_gate_form. A written
// empty name is refused at /name inside the loop.
writer::TrieName compile_name(const Json& value, const std::string& path) {
  object_of(value, path);
  writer::TrieName name{"", 0};
  bool flags_given = false;
  for (const auto& [field, item] : value.items()) {
    const std::string at = path + "/" + pointer_token(field);
    if (field == "name") {
      name.name = text_of(eight_bit(item, at));
      if (name.name.empty()) refuse(at, "a name holds at least one character");
      if (name.name.find('\0') != std::string::npos) refuse(at, "a name cannot hold U+0000");
    } else if (field == "flags") {
      name.flags = name_trie_flags_of(item, at);
      flags_given = true;
    } else {
      refuse(at, "unknown field (known: name, flags)");
    }
  }
  // Reached with an empty name only when "name" was absent, so this refusal names the object path.
  if (name.name.empty()) refuse(path, "a name needs its \"name\"");
  to_gate_form(name, path, flags_given);
  return name;
}

writer::TelemetryDNSListRecord compile_dns_list(const Json& value, const std::string& path) {
  object_of(value, path);
  std::string list_name;
  // Tails is used when "form" is absent.
  writer::TrieForm form = writer::TrieForm::Tails;
  std::vector<writer::TrieName> names;
  // Trie errors are reported at "names" when it was given, else at the list itself.
  std::string names_at = path;
  for (const auto& [field, item] : value.items()) {
    const std::string at = path + "/" + pointer_token(field);
    if (field == "name") {
      list_name = text_of(eight_bit(item, at));
    } else if (field == "form") {
      const std::string& text = string_of(item, at);
      if (text == "tails") {
        form = writer::TrieForm::Tails;
      } else if (text == "chains") {
        form = writer::TrieForm::Chains;
      } else {
        refuse(at, "\"" + text + "\" is not a form (known: tails, chains)");
      }
    } else if (field == "names") {
      names_at = at;
      const Json& array = array_of(item, at);
      for (size_t i = 0; i < array.size(); ++i) names.push_back(compile_name(array[i], element(at, i)));
    } else {
      refuse(at, "unknown field (known: name, form, names)");
    }
  }
  // Checked after the loop, so an absent name and an empty one both give this refusal at the list
  // path.
  if (list_name.empty()) refuse(path, "a DNS list needs a \"name\" of at least one character");
  writer::TelemetryDNSListRecord record;
  // The writer builds the trie from the names and throws invalid_argument for a set it will not
  // take, such as the same name twice (see the tests). That error becomes a refusal at the names
  // path.
  try {
    record.names(names, form);
  } catch (const std::invalid_argument& error) {
    refuse(names_at, error.what());
  }
  return record.list_name(list_name);
}

// ---- The dump

// The records, refused as Corbel's handler refuses them.
BOOLEAN collect_telemetry_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  // context is the vector given by dump_telemetry or is_telemetry_blob. Records are kept as
  // pointers into the walked blob, so the blob must outlive the vector.
  auto* walked = static_cast<std::vector<WalkedRecord>*>(context);
  switch (type) {
    case TELEMETRY_INFORMATION:
      if (!RecordLayout_Validate(payload, size, &kLayoutTelemetryInformation)) return FALSE;
      break;
    case TELEMETRY_ADDRESS_LIST:
      if (!RecordLayout_Validate(payload, size, &kLayoutTelemetryAddressList)) return FALSE;
      break;
    case TELEMETRY_DNS_LIST:
      if (!RecordLayout_Validate(payload, size, &kLayoutTelemetryDNSList)) return FALSE;
      break;
    // Every other type is rejected here, including the main policy's records. This is what lets
    // is_telemetry_blob tell the two kinds of container apart.
    default:
      return FALSE;
  }
  walked->push_back({type, payload, size});
  return TRUE;
}

// The DNS list's trie inside the bytes Corbel copies of the record.
NameTrie trie_of(const UCHAR* payload) {
  // The trie gets two sizes: the declared variable length, and the span copied. The span is the
  // fixed part plus that length, but never less than the minimum record size, so it is never below
  // the declared length.
  const ULONG variable_length = read_le32(payload + kTelemetryDNSListVariableLengthOffset);
  const ULONG64 copied =
      std::max<ULONG64>(ULONG64{kTelemetryDNSListVariablePartOffset} + variable_length, kTelemetryDNSListMinimumSize);
  return {payload + kTelemetryDNSListVariablePartOffset, variable_length, copied - kTelemetryDNSListVariablePartOffset,
          ReadBlobRef(payload + kTelemetryDNSListRootRef)};
}

// A single trailing NUL is dropped, so a stored "n\0" dumps as "n". A length of 0 dumps as an
// empty text.
std::string name_json(const WalkedRecord& record, const RecordLayout& layout, ULONG ref_offset) {
  const UCHAR* text = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(record.payload, record.size, &layout, ref_offset, &text, &length);
  if (length != 0 && text[length - 1] == 0) --length;
  return eight_bit_json({text, length});
}

// Serves all four address arrays, so each is read through the address-list layout.
std::span<const UCHAR> array_at(const WalkedRecord& record, ULONG ref_offset) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(record.payload, record.size, &kLayoutTelemetryAddressList, ref_offset, &data, &length);
  return {data, length};
}

Json dump_address_list(const WalkedRecord& record) {
  Json list = Json::object();
  list["name"] = name_json(record, kLayoutTelemetryAddressList, kTelemetryAddressListNameRef);
  Json addresses = Json::array();
  const auto ipv4_addresses = array_at(record, kTelemetryIPv4AddressesRef);
  // Steps by element size: 4 bytes for IPv4, 16 for IPv6, and 8 and 32 for ranges. A trailing
  // partial element is not read, which is one way a blob fails to round-trip.
  for (size_t at = 0; at + 4 <= ipv4_addresses.size(); at += 4)
    addresses.push_back(ipv4_text(read_le32(&ipv4_addresses[at])));
  const auto ipv6_addresses = array_at(record, kTelemetryIPv6AddressesRef);
  for (size_t at = 0; at + 16 <= ipv6_addresses.size(); at += 16) addresses.push_back(ipv6_text(&ipv6_addresses[at]));
  Json ranges = Json::array();
  const auto ipv4_ranges = array_at(record, kTelemetryIPv4RangesRef);
  for (size_t at = 0; at + 8 <= ipv4_ranges.size(); at += 8) {
    // Joined with '-' into the same "first-last" text that compile_address_list splits at the
    // first dash.
    ranges.push_back(ipv4_text(read_le32(&ipv4_ranges[at])) + "-" + ipv4_text(read_le32(&ipv4_ranges[at + 4])));
  }
  const auto ipv6_ranges = array_at(record, kTelemetryIPv6RangesRef);
  for (size_t at = 0; at + 32 <= ipv6_ranges.size(); at += 32) {
    ranges.push_back(ipv6_text(&ipv6_ranges[at]) + "-" + ipv6_text(&ipv6_ranges[at + 16]));
  }
  list["addresses"] = addresses;
  list["ranges"] = ranges;
  return list;
}

// index counts DNS lists only, from 0, and is used only in the error texts.
Json dump_dns_list(const WalkedRecord& record, size_t index) {
  const UCHAR* name = nullptr;
  ULONG name_length = 0;
  RecordLayout_GetBlob(record.payload, record.size, &kLayoutTelemetryDNSList, kTelemetryDNSListNameRef, &name,
                       &name_length);
  const std::string which = "the telemetry blob is refused: DNS list " + std::to_string(index);
  // A nameless list, a trie the check does not call sound, or a stored count that differs from the
  // names the check found each throw DumpError. All three checks run before decode_name_trie, so
  // decoding only ever sees a sound trie.
  if (name_length == 0) throw DumpError(which + " has no name");
  const NameTrie trie = trie_of(record.payload);
  NameTrieScratch scratch;
  ULONG names = 0;
  const NameTrieVerdict verdict = NameTrie_Check(&trie, &scratch, &names);
  if (verdict != NAME_TRIE_SOUND) throw DumpError(which + ": its trie is broken (" + std::to_string(verdict) + ")");
  if (names != read_le32(record.payload + kTelemetryDNSListCountOffset)) {
    throw DumpError(which + " counts " + std::to_string(read_le32(record.payload + kTelemetryDNSListCountOffset)) +
                    " names, its trie holds " + std::to_string(names));
  }
  const writer::DecodedTrie decoded = writer::decode_name_trie(trie);
  Json list = Json::object();
  list["name"] = name_json(record, kLayoutTelemetryDNSList, kTelemetryDNSListNameRef);
  list["form"] = decoded.form == writer::TrieForm::Tails ? "tails" : "chains";
  Json entries = Json::array();
  for (const writer::TrieName& item : decoded.names) {
    Json entry = Json::object();
    entry["name"] = eight_bit_json({reinterpret_cast<const uint8_t*>(item.name.data()), item.name.size()});
    // A bit beyond exact and end makes the flags a number (e.g. 255), since the words cannot
    // express it. Compiling accepts both shapes.
    if ((item.flags & ~kKnownFlags) != 0) {
      entry["flags"] = item.flags;
    } else {
      Json flags = Json::array();
      if ((item.flags & kNameTrieExact) != 0) flags.push_back("exact");
      if ((item.flags & kNameTrieEnd) != 0) flags.push_back("end");
      entry["flags"] = flags;
    }
    entries.push_back(entry);
  }
  list["names"] = entries;
  return list;
}

}  // namespace

std::optional<Bytes> compile_telemetry(const Json& policy) {
  const std::string key(kTelemetryName);
  // A missing key, or a policy that is not an object, means no base. A key under the base other
  // than the two lists is refused before anything is built.
  if (!policy.is_object() || !policy.contains(key)) return std::nullopt;
  const std::string path = "/" + key;
  const Json& base = object_of(policy.at(key), path);
  for (const auto& [field, value] : base.items()) {
    if (field != "address_lists" && field != "dns_lists") {
      refuse(path + "/" + pointer_token(field), "unknown field (known: address_lists, dns_lists)");
    }
  }
  // The container always starts with one information record, then every address list, then every
  // DNS list, each in array order. Blobs with another layout therefore dump with a note.
  writer::ContainerBuilder container;
  container.add(writer::TelemetryInformationRecord());
  // This loop's order, not the JSON key order, fixes the record order.
  for (std::string_view field : {"address_lists", "dns_lists"}) {
    if (!base.contains(std::string(field))) continue;
    const std::string at = path + "/" + std::string(field);
    const Json& lists = array_of(base.at(std::string(field)), at);
    for (size_t i = 0; i < lists.size(); ++i) {
      if (field == "address_lists") {
        container.add(compile_address_list(lists[i], element(at, i)));
      } else {
        container.add(compile_dns_list(lists[i], element(at, i)));
      }
    }
  }
  return container.build();
}

Json dump_telemetry(std::span<const uint8_t> blob, std::vector<std::string>* notes) {
  std::vector<WalkedRecord> walked;
  SD87ErrorInfo info{};
  // The callback validates each record. When the walk fails, e.g. on a record type the callback
  // rejects, the reason comes back as a DumpError.
  if (!DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_telemetry_record, &walked, &info)) {
    throw DumpError("the telemetry blob is refused: " + describe_refusal(info));
  }
  Json address_lists = Json::array();
  Json dns_lists = Json::array();
  // Information records add nothing to the JSON; compiling puts exactly one back.
  for (const WalkedRecord& record : walked) {
    if (record.type == TELEMETRY_ADDRESS_LIST) address_lists.push_back(dump_address_list(record));
    // dns_lists.size() before the push is this list's index.
    if (record.type == TELEMETRY_DNS_LIST) dns_lists.push_back(dump_dns_list(record, dns_lists.size()));
  }
  Json base = Json::object();
  base["address_lists"] = address_lists;
  base["dns_lists"] = dns_lists;
  // When notes are wanted, the dump is compiled again and compared byte for byte. A difference or
  // a compile refusal becomes a note rather than an error, and the dump is still returned.
  if (notes) {
    Json policy = Json::object();
    policy[std::string(kTelemetryName)] = base;
    try {
      if (compile_telemetry(policy) != Bytes(blob.begin(), blob.end())) {
        notes->push_back(
            "the telemetry blob is not one this JSON gives back (records in another order or more than one "
            "information record, bytes the lists do not read, other array or trie layouts); compiling it gives a "
            "different blob");
      }
    } catch (const PolicyError& error) {
      notes->push_back(std::string("the telemetry blob holds values this JSON cannot give; compiling it fails: ") +
                       error.what());
    }
  }
  return base;
}

bool is_telemetry_blob(std::span<const uint8_t> blob) {
  std::vector<WalkedRecord> walked;
  // Error details are dropped. The result is true when the callback accepted at least one record
  // before the walk ended.
  DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_telemetry_record, &walked, nullptr);
  return !walked.empty();
}

}  // namespace sd87c
