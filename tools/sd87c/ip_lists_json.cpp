// The IP lists in the JSON policy. See ip_lists_json.h.

#include "ip_lists_json.h"

#include <cstring>

#include "base/text.h"
#include "common/bytes.h"
#include "record_json.h"
#include "sd87/ip_list_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"

namespace sd87c {

namespace {

using sd87::writer::IPListRecord;
using sd87::writer::IPListsInformationRecord;

// A range whose last address lies below its first holds no address; the lists' look-up never
// finds it. Malformed texts are left to the record's builder.
void refuse_reversed_range(const std::string& text, const std::string& at) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return;
  NetAddr first{};
  NetAddr last{};
  try {
    first = sd87::writer::parse_net_addr(std::string_view(text).substr(0, dash));
    last = sd87::writer::parse_net_addr(std::string_view(text).substr(dash + 1));
  } catch (const sd87::writer::MalformedAddress&) {
    return;
  }
  if (first.family == last.family && address_below(last.address, first.address, first.family)) {
    throw PolicyError(at, "'" + text + "': the range's last address is below its first, so it never matches");
  }
}

// Each field is checked under a JSON Pointer path of its own. *black tells the caller the list's
// kind, so it can count black and white lists for the information record. *black starts false, so
// a list without "black" is counted as white.
IPListRecord compile_list(const Json& list, const std::string& path, bool* black) {
  if (!list.is_object()) throw PolicyError(path, std::string("expected an object, got ") + list.type_name());
  IPListRecord record;
  *black = false;
  for (const auto& [field, value] : list.items()) {
    // pointer_token escapes the field name, so an error names a path such as "/ip_lists/0/other".
    const std::string at = path + "/" + pointer_token(field);
    if (field == "black") {
      *black = json_bool(value, at);
      record.black(*black);
    } else if (field == "name") {
      // An empty text leaves the reference empty, as leaving the field out does.
      if (const std::string text = json_string(value, at); !text.empty()) record.name(platform::to_utf16(text));
    } else if (field == "text") {
      if (const std::string text = json_string(value, at); !text.empty()) record.text(platform::to_utf16(text));
    } else if (field == "addresses") {
      std::vector<std::string> texts;
      // json_array throws at "addresses" when the value is not an array. Each element must then be
      // a string, and its order is checked, both under the element's own path, such as
      // "/ip_lists/0/addresses/3".
      for (size_t i = 0; i < json_array(value, at).size(); ++i) {
        texts.push_back(json_string(value[i], at + "/" + std::to_string(i)));
        refuse_reversed_range(texts.back(), at + "/" + std::to_string(i));
      }
      // The builder parses each text and files it into its family's and kind's array. Its
      // MalformedAddress carries no element index, so the error is named at the whole addresses
      // array.
      try {
        record.addresses(texts);
      } catch (const sd87::writer::MalformedAddress& error) {
        throw PolicyError(at, error.what());
      }
    } else {
      // A field other than the four is refused rather than ignored.
      throw PolicyError(at, "unknown field (known: black, name, text, addresses)");
    }
  }
  return record;
}

// What the walk found, as Corbel reads it.
struct WalkedLists {
  // The pointers point into the blob handed to the walk, so they are valid only as long as that
  // blob is.
  std::vector<std::pair<const UCHAR*, ULONG64>> lists;
};

// The information record is validated but not kept. Any other type, or a list record that fails
// its layout, returns FALSE, and the walk then refuses the whole blob.
BOOLEAN collect_ip_list_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  if (type == IP_LISTS_INFORMATION) return RecordLayout_Validate(payload, size, &kLayoutIPListsInformation);
  if (type != IP_LISTS_LIST || !RecordLayout_Validate(payload, size, &kLayoutIPList)) return FALSE;
  static_cast<WalkedLists*>(context)->lists.emplace_back(payload, size);
  return TRUE;
}

// A list's UTF-16 text as Corbel copies it (a final zero unit dropped), in UTF-8.
std::string text_of(const UCHAR* payload, ULONG64 size, ULONG ref_offset) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(payload, size, &kLayoutIPList, ref_offset, &data, &length);
  // An odd byte count drops its lone last byte. For example, 7 bytes become 6 bytes, which is
  // three units.
  length &= ~1u;
  // At most one trailing zero unit is dropped. For example, 6 bytes holding "ab" and a zero become
  // 4 bytes; a second zero would stay in the text.
  if (length >= 2 && read_le16(data + length - 2) == 0) length -= 2;
  std::u16string text;
  for (ULONG i = 0; i < length; i += 2) text.push_back(static_cast<char16_t>(read_le16(data + i)));
  return platform::to_utf8(text);
}

std::string address_text(const UCHAR* first, const UCHAR* last, USHORT family) {
  NetAddrCondition condition{};
  condition.family = family;
  // For a range, the condition's mask field carries the range's last address. The formatter prints
  // a range as "first-last".
  condition.kind = last == nullptr ? NET_ADDR_EXACT : NET_ADDR_RANGE;
  // An IPv4 address fills only the first 4 bytes. The value-initialised condition keeps the
  // remaining bytes at zero.
  const size_t size = family == kNetAddrFamilyIPv4 ? 4 : kNetAddrBytes;
  std::memcpy(condition.address, first, size);
  if (last != nullptr) std::memcpy(condition.mask, last, size);
  return *sd87::writer::format_net_addr_condition(condition);
}

Json dump_list(const UCHAR* payload, ULONG64 size) {
  Json list = Json::object();
  list["black"] = (read_le32(payload + kIPListFlagsOffset) & kIPListFlagBlack) != 0;
  list["name"] = text_of(payload, size, kIPListNameRef);
  list["text"] = text_of(payload, size, kIPListTextRef);
  Json addresses = Json::array();
  // Kinds 0 to 3 are IPv4 addresses, IPv4 ranges, IPv6 addresses and IPv6 ranges, which is the
  // order dump prints them in. Even kinds hold single addresses and odd kinds hold ranges.
  for (ULONG kind = 0; kind < 4; ++kind) {
    const UCHAR* data = nullptr;
    ULONG length = 0;
    RecordLayout_GetBlob(payload, size, &kLayoutIPList, IPListRecord::array_ref(kind), &data, &length);
    const USHORT family = kind < 2 ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
    const ULONG address_size = family == kNetAddrFamilyIPv4 ? 4 : kNetAddrBytes;
    const bool range = kind % 2 == 1;
    const ULONG element = range ? 2 * address_size : address_size;
    // Only whole elements are read. For example, a 5-byte IPv4 address array has a 4-byte element:
    // the element at 0 is read, the one at 4 stops because 4+4 > 5, and the last byte is dropped.
    for (ULONG at = 0; at + element <= length; at += element) {
      addresses.push_back(address_text(data + at, range ? data + at + address_size : nullptr, family));
    }
  }
  list["addresses"] = addresses;
  return list;
}

}  // namespace

std::optional<Bytes> compile_ip_lists(const Json& policy) {
  const std::string key(kIPListsName);
  // A missing key gives no container at all. An empty array still gives a container holding only
  // its information record.
  if (!policy.is_object() || !policy.contains(key)) return std::nullopt;
  const std::string path = "/" + key;
  const Json& lists = json_array(policy.at(key), path);
  std::vector<IPListRecord> records;
  uint16_t black_lists = 0;
  uint16_t white_lists = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    bool black = false;
    records.push_back(compile_list(lists[i], path + "/" + std::to_string(i), &black));
    uint16_t& counted = black ? black_lists : white_lists;
    // The counts are 16-bit. The check before the increment refuses the 65536th list of one kind
    // instead of letting the count wrap to 0.
    if (counted == 0xFFFF) throw PolicyError(path, "more than 65535 black or white lists");
    ++counted;
  }
  sd87::writer::ContainerBuilder container;
  // The information record goes first, followed by the lists in the JSON's order, so the counts
  // must be complete before any record is added.
  container.add(IPListsInformationRecord().expected(black_lists, white_lists));
  for (const IPListRecord& record : records) container.add(record);
  return container.build();
}

Json dump_ip_lists(std::span<const uint8_t> blob, std::vector<std::string>* notes) {
  WalkedLists walked;
  SD87ErrorInfo info{};
  // A blob refused by the walk, or by the callback's validation, becomes a DumpError carrying the
  // refusal's description.
  if (!DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_ip_list_record, &walked, &info)) {
    throw DumpError("the IP list blob is refused: " + describe_refusal(info));
  }
  Json lists = Json::array();
  for (const auto& [payload, size] : walked.lists) lists.push_back(dump_list(payload, size));
  if (notes) {
    Json policy = Json::object();
    policy[std::string(kIPListsName)] = lists;
    try {
      // The dump is compiled again and compared byte for byte with the input blob. A difference,
      // or a compile that fails, is only noted; the lists are returned either way.
      if (compile_ip_lists(policy) != Bytes(blob.begin(), blob.end())) {
        notes->push_back(
            "the ip_lists blob is not one this JSON gives back (its information record, bytes of the records Corbel "
            "does not read, texts without their final zero, parts of arrays shorter than an element); compiling it "
            "gives a different blob");
      }
    } catch (const PolicyError& error) {
      notes->push_back("the ip_lists blob holds values this JSON cannot give; compiling it fails: " +
                       std::string(error.what()));
    }
  }
  return lists;
}

}  // namespace sd87c
