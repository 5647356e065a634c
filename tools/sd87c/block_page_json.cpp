// The HTTP block page base in the JSON policy. See block_page_json.h.

#include "block_page_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "record_json.h"
#include "sd87/block_page_writer.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"
#include "content/compressed_streams.h"

namespace sd87c {

namespace {

// The position of each name is its list number: "page" is list 0 and "third" is list 2, so
// reordering this array renumbers the lists in compiled blobs.
constexpr std::string_view kListNames[kHTTPBlockPageLists] = {"page", "second", "third"};

// Views the string's own storage as bytes without copying, so the span is good only while the
// string lives; here the compressor consumes it at once.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Returns a reference into the JSON value, not a copy; a non-string such as {"text": 1} throws at
// the given path, here ".../text".
const std::string& text_at(const Json& value, const std::string& path) {
  if (!value.is_string()) throw PolicyError(path, std::string("expected a string, got ") + value.type_name());
  return value.get_ref<const std::string&>();
}

// Turns one JSON fragment into the writer's encoded item; null gives no bytes at all, the empty
// element that the dump turns back into null.
Bytes compile_fragment(const Json& fragment, const std::string& path) {
  if (fragment.is_null()) return {};
  if (!fragment.is_object()) throw PolicyError(path, std::string("expected an object, got ") + fragment.type_name());
  // The raw form is taken only when the object has exactly the keys flags and hex; any other
  // two-key object, such as {"text": "a", "url": "html"}, reaches the size check and fails at the
  // fragment's own path.
  if (fragment.contains("flags") && fragment.size() == 2 && fragment.contains("hex")) {
    // Capped at the u8 maximum, so 256 fails at ".../flags".
    const uint64_t flags = json_integer(fragment["flags"], path + "/flags", std::numeric_limits<uint8_t>::max(), "u8");
    return writer::block_page_fragment(static_cast<uint8_t>(flags), bytes_of_hex(fragment["hex"], path + "/hex"));
  }
  if (fragment.size() != 1) throw PolicyError(path, "a fragment is one of text, deflate, url, or flags with hex");
  const auto field = fragment.begin();
  const std::string& name = field.key();
  const Json& value = field.value();
  const std::string at = path + "/" + pointer_token(name);
  if (name == "text") return writer::literal_fragment(text_at(value, at));
  // The stream is made here; the dump inflates it, and recompiling gives the same bytes only when
  // the stored stream is the one this call makes.
  if (name == "deflate") {
    return writer::compressed_literal_fragment(
        content_making::compress(bytes_of(text_at(value, at)), content_making::StreamFraming::kRawDeflate));
  }
  if (name == "url") {
    const std::string& kind = text_at(value, at);
    // A URL item carries no data, only the escaping in its flags, which is why the dump needs
    // empty data to name the escaping.
    if (kind == "percent") return writer::url_fragment(kHTTPBlockPageUrlPercent);
    if (kind == "html") return writer::url_fragment(kHTTPBlockPageUrlHtml);
    throw PolicyError(at, "\"" + kind + "\" is not an escaping (known: percent, html)");
  }
  throw PolicyError(at, "unknown field (known: text, deflate, url, flags with hex)");
}

// True for an empty span; only bytes below 0x80 go into JSON strings, so each character compiles
// back to exactly one byte.
bool ascii(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte < 0x80; });
}

Json raw_fragment(uint8_t flags, std::span<const uint8_t> data) { return Json{{"flags", flags}, {"hex", hex(data)}}; }

// The inverse of compile_fragment: the first byte is the flags and the rest is the data; a
// zero-length item dumps as null.
Json dump_fragment(const UCHAR* item, ULONG length) {
  if (length == 0) return nullptr;
  const uint8_t flags = item[0];
  const std::span<const uint8_t> data(item + 1, length - 1);
  // A stream that does not inflate, or that inflates to non-ASCII text, falls through to the raw
  // form with its stored bytes, as the test's one-byte 0xFF stream shows.
  if (flags == (kHTTPBlockPageLiteral | kHTTPBlockPageCompressed)) {
    const auto text = content_making::decompress(data, content_making::StreamFraming::kRawDeflate);
    if (text && ascii(*text)) return Json{{"deflate", std::string(text->begin(), text->end())}};
  } else if (flags == kHTTPBlockPageLiteral && ascii(data)) {
    return Json{{"text", std::string(data.begin(), data.end())}};
  } else if ((flags == kHTTPBlockPageUrlPercent || flags == kHTTPBlockPageUrlHtml) && data.empty()) {
    return Json{{"url", flags == kHTTPBlockPageUrlPercent ? "percent" : "html"}};
  }
  return raw_fragment(flags, data);
}

// Filled during the walk; payload points into the blob being dumped and must not outlive it, and
// records counts the page records taken.
struct WalkedPage {
  const UCHAR* payload = nullptr;
  ULONG64 size = 0;
  size_t records = 0;
};

// What Corbel's loader takes: page records only, the last one used.
BOOLEAN collect_page(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  // A record of another type, or one that fails layout validation, is not taken, so the array
  // reads in dump_block_page see only a validated page record.
  if (type != HTTP_BLOCK_PAGE_RECORD || !RecordLayout_Validate(payload, size, &kLayoutHTTPBlockPage)) return FALSE;
  // The assignment below replaces payload and size but carries the count forward, so after the
  // walk the last accepted record is kept.
  auto* walked = static_cast<WalkedPage*>(context);
  *walked = {payload, size, walked->records + 1};
  return TRUE;
}

}  // namespace

// A missing key or a non-object policy is no error: nullopt means the policy has no block page
// base.
std::optional<Bytes> compile_block_page(const Json& policy) {
  const std::string key(kBlockPageName);
  if (!policy.is_object() || !policy.contains(key)) return std::nullopt;
  const Json& base = policy.at(key);
  const std::string path = "/" + key;
  if (!base.is_object()) throw PolicyError(path, std::string("expected an object, got ") + base.type_name());
  writer::BlockPageRecord record;
  // Each list's number comes from its name, so the order of the keys does not matter.
  for (const auto& [name, value] : base.items()) {
    const auto list = std::find(std::begin(kListNames), std::end(kListNames), name);
    const std::string list_path = path + "/" + pointer_token(name);
    if (list == std::end(kListNames)) throw PolicyError(list_path, "unknown field (known: page, second, third)");
    if (!value.is_array()) throw PolicyError(list_path, std::string("expected an array, got ") + value.type_name());
    std::vector<Bytes> fragments;
    for (size_t index = 0; index < value.size(); ++index) {
      // The element index goes into the path, so a bad element is reported as, for example,
      // "/block_page/page/0".
      fragments.push_back(compile_fragment(value[index], list_path + "/" + std::to_string(index)));
    }
    record.list(static_cast<uint32_t>(list - std::begin(kListNames)), fragments);
  }
  return writer::ContainerBuilder().add(record).build();
}

Json dump_block_page(std::span<const uint8_t> blob, std::vector<std::string>* notes) {
  WalkedPage walked;
  SD87ErrorInfo info{};
  // The deserializer calls collect_page for each record; a refused blob becomes a DumpError that
  // carries the described refusal.
  if (!DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_page, &walked, &info)) {
    throw DumpError("the block page blob is refused: " + describe_refusal(info));
  }
  Json base = Json::object();
  // With no page record taken, payload stays null and the base dumps as an empty object.
  for (ULONG list = 0; walked.payload != nullptr && list < kHTTPBlockPageLists; ++list) {
    BlobArrayRef array{};
    RecordLayout_GetArray(walked.payload, walked.size, &kLayoutHTTPBlockPage, kHTTPBlockPageListRefs[list], &array);
    // List 0 is dumped even when empty, the others only when they hold items, so {"page": []}
    // round trips and an omitted second or third stays omitted.
    if (list != 0 && array.count == 0) continue;
    Json fragments = Json::array();
    for (ULONG index = 0; index < array.count; ++index) {
      const UCHAR* item = nullptr;
      ULONG length = 0;
      RecordLayout_GetArrayItem(walked.payload, walked.size, &kLayoutHTTPBlockPage, kHTTPBlockPageListRefs[list], index,
                                &item, &length);
      fragments.push_back(dump_fragment(item, length));
    }
    base[std::string(kListNames[list])] = fragments;
  }
  if (notes) {
    Json policy = Json::object();
    policy[std::string(kBlockPageName)] = base;
    if (walked.records > 1) notes->push_back("the block page blob holds several page records; the last is dumped");
    // Compiling the dump back and comparing the bytes catches whatever the JSON drops; two records
    // give both notes, because the recompiled blob holds only one record.
    if (compile_block_page(policy) != Bytes(blob.begin(), blob.end())) {
      notes->push_back(
          "the block page blob holds bytes this JSON does not carry (another compressor's streams, unread bytes of "
          "the record, its layout); compiling it gives a different blob");
    }
  }
  return base;
}

}  // namespace sd87c
