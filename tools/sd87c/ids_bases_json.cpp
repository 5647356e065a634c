// The IDS signature bases in the JSON policy. See ids_bases_json.h.

#include "ids_bases_json.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "record_json.h"
#include "sd87/fast_match_format.h"
#include "sd87/ids_base_writer.h"
#include "sd87/reader.h"
#include "sd87/stream_rule_writer.h"
#include "content/compiled_patterns.h"
#include "fast_match/compiler.h"

namespace sd87c {

namespace {

// A byte of a fixed part, printed as an integer.
struct ByteField {
  std::string_view name;
  uint32_t offset;
};

constexpr ByteField kSignatureBytes[] = {
    {"flags", kIDSSignatureFlagsOffset},
    {"parser_kind", kIDSSignatureParserKindOffset},
    {"action", kIDSSignatureActionOffset},
    {"side0_mode", kIDSSignatureSide0ModeOffset},
    {"side0_unconditional", kIDSSignatureSide0UnconditionalOffset},
    {"side1_mode", kIDSSignatureSide1ModeOffset},
    {"side1_unconditional", kIDSSignatureSide1UnconditionalOffset},
    {"rule_directions", kIDSSignatureRuleDirectionsOffset},
};

constexpr ByteField kContentBytes[] = {
    {"options", kIDSSigContentOptionsOffset},
    {"placement", kIDSSigContentPlacementOffset},
    {"buffer_kind", kIDSSigContentBufferKindOffset},
};

// The content's 32-bit limits: signed but the absolute start.
struct WordField {
  std::string_view name;
  uint32_t offset;
  bool is_signed;
};

constexpr WordField kContentWords[] = {
    {"absolute_length", kIDSSigContentAbsoluteLengthOffset, true},
    {"absolute_start", kIDSSigContentAbsoluteStartOffset, false},
    {"distance", kIDSSigContentDistanceOffset, true},
    {"relative_length", kIDSSigContentRelativeLengthOffset, true},
};

// Refuses every key of `object` that `known` does not list.
void only_known_keys(const Json& object, const std::string& path, std::vector<std::string_view> known,
                     std::string_view what) {
  // A non-object is refused before its keys are read. The first unknown key raises the PolicyError
  // the tests catch, as "path/key: message". The message lists every known name joined by ", ",
  // for example "(known: bases)".
  if (!object.is_object()) refuse(path, std::string("expected an object, got ") + object.type_name());
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(known, key) != known.end()) continue;
    std::string names;
    for (const auto name : known) names += (names.empty() ? "" : ", ") + std::string(name);
    refuse(path + "/" + key, "unknown field of " + std::string(what) + " (known: " + names + ")");
  }
}

// {"bytes": hex} alone: the item as it is.
bool is_raw(const Json& object) { return object.is_object() && object.size() == 1 && object.contains("bytes"); }

// The fallback form for an item the named fields cannot describe. is_raw recognises it on compile,
// and bytes_of_hex returns exactly these bytes, so a raw item compiles back unchanged.
Json raw_json(std::span<const uint8_t> bytes) { return Json{{"bytes", hex(bytes)}}; }

// Accepts 0 to 255. A value such as 256 is refused with "out of range for a u8 field (0 to 255)".
uint8_t u8_of(const Json& value, const std::string& at) {
  return static_cast<uint8_t>(json_integer(value, at, std::numeric_limits<uint8_t>::max(), "u8"));
}

// Only JSON integers are accepted. An unsigned value above INT64_MAX is clamped to INT64_MAX
// before get<int64_t>, so it cannot wrap to a negative number that would pass the range check; the
// check then refuses it.
uint32_t i32_of(const Json& value, const std::string& at) {
  if (!value.is_number_integer()) refuse(at, std::string("expected an integer, got ") + value.type_name());
  const int64_t number = value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}
                             ? std::numeric_limits<int64_t>::max()
                             : value.get<int64_t>();
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    refuse(at, value.dump() + " is out of range for an i32 field (-2147483648 to 2147483647)");
  }
  // The value is stored as its two's-complement word. For example, -1 becomes 0xFFFFFFFF, which
  // dump_content turns back into -1 through int32_t.
  return static_cast<uint32_t>(static_cast<int32_t>(number));
}

// ---- Contents

const std::vector<std::string_view> kContentKeys = {"pattern",   "pattern_bytes",  "terminated",      "options",
                                                    "placement", "buffer_kind",    "absolute_length", "absolute_start",
                                                    "distance",  "relative_length"};

// A regular expression's text as PCRE's compiled form (default tables, no compile options: the
// text carries its own, "(?i)" and the like), the bytes the regex glue reads.
Bytes compile_regex(const Json& value, const std::string& at) {
  const Bytes text = eight_bit(value, at);
  // The text would reach compile_pattern as a std::string whose first zero byte ends the
  // expression, so any zero byte is refused here. The message points to the escape \x00 as the way
  // to match a zero.
  if (std::ranges::find(text, uint8_t{0}) != text.end()) {
    refuse(at, "PCRE reads a regular expression up to its first U+0000 (\\x00 matches a zero byte)");
  }
  try {
    // The stored pattern is the compiled form, not the text. A PatternRefused becomes a
    // PolicyError naming PCRE's offset and message, for example "(abc" gives "at offset 4: missing
    // )".
    return content_making::compile_pattern(std::string(text.begin(), text.end()));
  } catch (const content_making::PatternRefused& error) {
    refuse(at,
           "PCRE refuses the regular expression at offset " + std::to_string(error.offset()) + ": " + error.message());
  }
}

// The stored pattern: the text (a regular expression's with the regex option), or its bytes in hex;
// none when neither is given.
Bytes content_pattern(const Json& content, const std::string& path, bool regex) {
  // Giving both is refused at the pattern_bytes path, before either is read.
  if (content.contains("pattern") && content.contains("pattern_bytes")) {
    refuse(path + "/pattern_bytes", "a content has either pattern or pattern_bytes");
  }
  // pattern_bytes is stored verbatim even when the regex option is set. This is how a dumped
  // regular expression, printed as its compiled bytes, compiles back to the same blob.
  if (content.contains("pattern_bytes")) return bytes_of_hex(content["pattern_bytes"], path + "/pattern_bytes");
  if (!content.contains("pattern")) return {};
  if (regex) return compile_regex(content["pattern"], path + "/pattern");
  return eight_bit(content["pattern"], path + "/pattern");
}

// The byte fields are set before the pattern because the regex option is read back from the
// record's fixed part. The pattern comes before the 32-bit limits, and a field left out keeps the
// writer's default.
Bytes compile_content(const Json& content, const std::string& path) {
  // A raw item is returned as its bytes, with no layout check.
  if (is_raw(content)) return bytes_of_hex(content["bytes"], path + "/bytes");
  only_known_keys(content, path, kContentKeys, "a signature content (or bytes alone)");
  writer::IDSSigContentRecord record;
  // A missing "terminated" counts as false.
  const bool terminated = content.contains("terminated") && json_bool(content["terminated"], path + "/terminated");
  for (const auto& field : kContentBytes) {
    const std::string key(field.name);
    if (content.contains(key)) record.set_u8(field.offset, u8_of(content[key], path + "/" + key));
  }
  // This reads the options byte just written above. If "options" is absent, this is the record's
  // default byte.
  const bool regex = (record.fixed_part()[kIDSSigContentOptionsOffset] & kIDSSigContentOptionRegex) != 0;
  const Bytes pattern = content_pattern(content, path, regex);
  // An empty pattern that is not terminated leaves the pattern unwritten. So {} and {"pattern":
  // ""} build the same content record.
  if (!pattern.empty() || terminated) record.pattern_bytes(pattern, terminated);
  for (const auto& field : kContentWords) {
    const std::string key(field.name);
    if (!content.contains(key)) continue;
    record.set_u32(field.offset,
                   field.is_signed ? i32_of(content[key], path + "/" + key) : u32_of(content[key], path + "/" + key));
  }
  return record.build();
}

Json dump_content(std::span<const uint8_t> item) {
  if (!RecordLayout_Validate(item.data(), item.size(), &kLayoutIDSSigContent)) return raw_json(item);
  const View view{item.data(), item.size(), &kLayoutIDSSigContent};
  // The pattern lies in the variable part at `offset`, for `length` bytes.
  const uint32_t length = view.u32(kIDSSigContentPatternLengthOffset);
  const uint32_t offset = view.u32(kIDSSigContentPatternOffsetOffset);
  const uint64_t variable = view.u32(kIDSSigContentVariableLengthOffset);
  // The sum is taken in 64 bits so it cannot wrap. For example, offset 0xFFFFFFFF and length 2
  // give 0x100000001, which exceeds any 32-bit variable length, so the item prints raw.
  if (uint64_t{offset} + length > variable) return raw_json(item);
  const uint8_t* pattern = item.data() + kIDSSigContentVariablePartOffset + offset;
  Json content = Json::object();
  // PCRE's compiled form keeps no source text, so a regular expression prints as its bytes.
  if (item[kIDSSigContentOptionsOffset] & kIDSSigContentOptionRegex) {
    content["pattern_bytes"] = hex({pattern, length});
  } else {
    content["pattern"] = eight_bit_json({pattern, length});
  }
  // True only when the variable part is exactly the pattern plus one byte and that byte is zero.
  // The test's terminated "PA?S" has length 4 and variable length 5, with byte 4 zero.
  content["terminated"] = variable == uint64_t{length} + 1 && pattern[length] == 0;
  // Every byte field is printed, zeros included, so the printed object gives each field
  // explicitly.
  for (const auto& field : kContentBytes) content[std::string(field.name)] = item[field.offset];
  for (const auto& field : kContentWords) {
    const uint32_t word = view.u32(field.offset);
    // Signed fields print through int32_t, so the word 0xFFFFFFFF prints as -1 for "distance" but
    // as 4294967295 for "absolute_start".
    content[std::string(field.name)] = field.is_signed ? Json(static_cast<int32_t>(word)) : Json(word);
  }
  // This is the round-trip guard. The printed object is compiled again, with an empty path, and if
  // any byte differs the item prints raw instead. Such differences include bits no field carries
  // or a layout the writer does not produce.
  if (compile_content(content, "") != Bytes(item.begin(), item.end())) return raw_json(item);
  return content;
}

// ---- Signatures

const std::vector<std::string_view> kSignatureKeys = {"id",
                                                      "flags",
                                                      "parser_kind",
                                                      "action",
                                                      "side0_mode",
                                                      "side0_unconditional",
                                                      "side1_mode",
                                                      "side1_unconditional",
                                                      "rule_directions",
                                                      "direction_bits",
                                                      "side0",
                                                      "side0_bytes",
                                                      "side1",
                                                      "side1_bytes",
                                                      "contents",
                                                      "text"};

void put_side(writer::RecordBuilder& record, const Json& signature, const std::string& path, const char* texts,
              const char* bytes, uint32_t ref) {
  if (signature.contains(texts) && signature.contains(bytes)) {
    refuse(path + "/" + bytes, std::string("a signature has either ") + texts + " or " + bytes);
  }
  if (signature.contains(texts)) put_blob(record, ref, condition_texts(signature[texts], path + "/" + texts));
  if (signature.contains(bytes)) put_blob(record, ref, bytes_of_hex(signature[bytes], path + "/" + bytes));
}

// The order of the writer calls below (id, byte fields, direction bits, side 0, side 1, contents,
// text) fixes the order in which items land in the record. A stored signature laid out in another
// order cannot come back from named fields and dumps raw.
Bytes compile_signature(const Json& signature, const std::string& path) {
  if (is_raw(signature)) return bytes_of_hex(signature["bytes"], path + "/bytes");
  only_known_keys(signature, path, kSignatureKeys, "a signature (or bytes alone)");
  writer::IDSSignatureRecord record;
  if (signature.contains("id")) record.id(guid_of(signature["id"], path + "/id"));
  for (const auto& field : kSignatureBytes) {
    const std::string key(field.name);
    if (signature.contains(key)) record.set_u8(field.offset, u8_of(signature[key], path + "/" + key));
  }
  if (signature.contains("direction_bits")) {
    // Accepts 0 to 65535.
    record.direction_bits(static_cast<uint16_t>(json_integer(signature["direction_bits"], path + "/direction_bits",
                                                             std::numeric_limits<uint16_t>::max(), "u16")));
  }
  put_side(record, signature, path, "side0", "side0_bytes", kIDSSignatureSide0ConditionsRef);
  put_side(record, signature, path, "side1", "side1_bytes", kIDSSignatureSide1ConditionsRef);
  if (signature.contains("contents")) {
    const Json& contents = array_of(signature["contents"], path + "/contents");
    std::vector<Bytes> items;
    for (size_t i = 0; i < contents.size(); ++i) {
      items.push_back(compile_content(contents[i], element(path + "/contents", i)));
    }
    // An empty "contents" array writes nothing, the same as leaving the key out.
    if (!items.empty()) record.array(kIDSSignatureContentsRef, items);
  }
  if (signature.contains("text")) put_blob(record, kIDSSignatureTextRef, eight_bit(signature["text"], path + "/text"));
  return record.build();
}

Json dump_signature(std::span<const uint8_t> item) {
  if (!RecordLayout_Validate(item.data(), item.size(), &kLayoutIDSSignature)) return raw_json(item);
  const View view{item.data(), item.size(), &kLayoutIDSSignature};
  Json signature = Json::object();
  // The id is read from its fixed offset and printed in the braced GUID form that guid_of reads
  // back.
  signature["id"] = format_guid(identifier_at(item.data() + kIDSSignatureIdOffset));
  for (const auto& field : kSignatureBytes) signature[std::string(field.name)] = item[field.offset];
  signature["direction_bits"] = read_le16(item.data() + kIDSSignatureDirectionBitsOffset);
  for (const auto& [texts, bytes, ref] : {std::tuple{"side0", "side0_bytes", kIDSSignatureSide0ConditionsRef},
                                          std::tuple{"side1", "side1_bytes", kIDSSignatureSide1ConditionsRef}}) {
    // When the side's blob reads as a condition list it prints as texts; otherwise it prints as
    // its bytes under the "_bytes" key.
    if (auto list = conditions_json(view.blob(ref))) {
      signature[texts] = std::move(*list);
    } else {
      signature[bytes] = *condition_bytes_json(view.blob(ref));
    }
  }
  Json contents = Json::array();
  // Each content is dumped on its own, so one unreadable content falls back to {"bytes": hex}
  // while the others still print as fields.
  for (const auto content : view.items(kIDSSignatureContentsRef)) contents.push_back(dump_content(content));
  signature["contents"] = contents;
  signature["text"] = eight_bit_json(view.blob(kIDSSignatureTextRef));
  // This is the same round-trip guard as in dump_content. Contents that fell back to raw compile
  // back verbatim and do not trip it.
  if (compile_signature(signature, "") != Bytes(item.begin(), item.end())) return raw_json(item);
  return signature;
}

// ---- Automata

Bytes compile_automaton(const Json& automaton, const std::string& path) {
  if (is_raw(automaton)) return bytes_of_hex(automaton["bytes"], path + "/bytes");
  only_known_keys(automaton, path, {"kind", "case_insensitive", "patterns", "nodes"}, "an automaton (or bytes alone)");
  if (!automaton.contains("kind")) refuse(path, "an automaton needs its kind (1 to 6)");
  // The call allows 0 to 6, so 7 is refused with "(0 to 6)". Zero passes it and is refused
  // separately just below with the 1 to 6 message.
  const auto kind = static_cast<uint32_t>(json_integer(automaton["kind"], path + "/kind", 6, "kind"));
  if (kind == 0) refuse(path + "/kind", "an automaton's kind is 1 to 6");
  const bool case_insensitive =
      automaton.contains("case_insensitive") && json_bool(automaton["case_insensitive"], path + "/case_insensitive");
  // The node count is what dump shows; the patterns decide it.
  if (automaton.contains("nodes")) u32_of(automaton["nodes"], path + "/nodes");
  std::vector<fast_match_compiling::Pattern> patterns;
  if (automaton.contains("patterns")) {
    const Json& list = array_of(automaton["patterns"], path + "/patterns");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string at = element(path + "/patterns", i);
      only_known_keys(list[i], at, {"text", "signature"}, "a pattern");
      // Each pattern needs both keys. The signature index is read as a u32 and is not checked here
      // against the number of signatures.
      if (!list[i].contains("text") || !list[i].contains("signature"))
        refuse(at, "a pattern has a text and a signature");
      const Bytes text = eight_bit(list[i]["text"], at + "/text");
      // An empty text is refused. An empty "patterns" list is not.
      if (text.empty()) refuse(at + "/text", "a pattern is not empty");
      patterns.push_back({std::string(text.begin(), text.end()), u32_of(list[i]["signature"], at + "/signature")});
    }
  }
  return fast_match_compiling::compile({patterns, case_insensitive, kind});
}

Json dump_automaton(std::span<const uint8_t> item) {
  // The description is accepted only when it is at least a header long, its kind is 1 to 6 and its
  // flags are 0 or 1. Anything else prints raw.
  const auto summary = fast_match_compiling::summarize(item);
  if (item.size() < kFastMatchHeaderSize || summary.kind < 1 || summary.kind > 6 || summary.flags > 1) {
    return raw_json(item);
  }
  // No patterns are printed, so compiling this object builds a different automaton. That is why
  // the automata alone do not survive the round trip.
  return Json{{"kind", summary.kind}, {"case_insensitive", summary.flags == 1}, {"nodes", summary.node_count}};
}

// ---- Bases

Bytes compile_base(const Json& base, const std::string& path) {
  if (is_raw(base)) return bytes_of_hex(base["bytes"], path + "/bytes");
  only_known_keys(base, path, {"signatures", "automata", "slots", "slot_bytes"}, "a base (or bytes alone)");
  writer::IDSBaseRecord record;
  // "signatures" and "automata" share one loop. Each entry names its JSON key, its reference in
  // the base record and the function that compiles one element.
  struct Items {
    const char* key;
    uint32_t ref;
    Bytes (*compile)(const Json&, const std::string&);
  };
  for (const Items& items_of : {Items{"signatures", kIDSBaseSignaturesRef, compile_signature},
                                Items{"automata", kIDSBaseAutomataRef, compile_automaton}}) {
    const std::string key = items_of.key;
    if (!base.contains(key)) continue;
    const Json& list = array_of(base[key], path + "/" + key);
    std::vector<Bytes> items;
    for (size_t i = 0; i < list.size(); ++i) items.push_back(items_of.compile(list[i], element(path + "/" + key, i)));
    // An empty list writes no array, the same as leaving the key out.
    if (!items.empty()) record.array(items_of.ref, items);
  }
  // "slots" and "slot_bytes" fill the same assignment blob, so giving both is refused.
  if (base.contains("slots") && base.contains("slot_bytes"))
    refuse(path + "/slot_bytes", "a base has either slots or slot_bytes");
  if (base.contains("slots")) {
    const Json& list = array_of(base["slots"], path + "/slots");
    std::vector<writer::IDSBaseAssignment> pairs;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string at = element(path + "/slots", i);
      only_known_keys(list[i], at, {"slot", "automaton"}, "a slot assignment");
      if (!list[i].contains("slot") || !list[i].contains("automaton"))
        refuse(at, "an assignment has a slot and an automaton");
      // Both numbers are u8. For example, the test's {"slot": 255, "automaton": 0} is accepted.
      pairs.push_back({u8_of(list[i]["slot"], at + "/slot"), u8_of(list[i]["automaton"], at + "/automaton")});
    }
    if (!pairs.empty()) record.assignments(pairs);
  }
  if (base.contains("slot_bytes"))
    put_blob(record, kIDSBaseAssignmentsRef, bytes_of_hex(base["slot_bytes"], path + "/slot_bytes"));
  return record.build();
}

// There is no round-trip guard at this level, since the automata never compile back to their
// bytes. Only a base whose layout fails validation prints raw.
Json dump_base(const UCHAR* payload, ULONG64 size) {
  const std::span<const uint8_t> record(payload, size);
  if (!RecordLayout_Validate(payload, size, &kLayoutIDSBase)) return raw_json(record);
  const View view{payload, size, &kLayoutIDSBase};
  Json base = Json::object();
  Json signatures = Json::array();
  for (const auto item : view.items(kIDSBaseSignaturesRef)) signatures.push_back(dump_signature(item));
  base["signatures"] = signatures;
  Json automata = Json::array();
  for (const auto item : view.items(kIDSBaseAutomataRef)) automata.push_back(dump_automaton(item));
  base["automata"] = automata;
  const auto pairs = view.blob(kIDSBaseAssignmentsRef);
  // A blob that does not split into whole items prints as hex. For example, the three bytes 01 00
  // 02 in the tests give "slot_bytes": "010002".
  if (pairs.size() % kIDSBaseAssignmentSize != 0) {
    base["slot_bytes"] = hex(pairs);
  } else {
    Json slots = Json::array();
    for (size_t i = 0; i < pairs.size(); i += kIDSBaseAssignmentSize) {
      // In each item the first byte is the slot and the next is the automaton, matching the order
      // compile_base writes them.
      slots.push_back(Json{{"slot", pairs[i]}, {"automaton", pairs[i + 1]}});
    }
    base["slots"] = slots;
  }
  return base;
}

BOOLEAN collect_ids_base_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  // Each walked record is appended in walk order. `context` is the vector the caller passes to the
  // walk.
  static_cast<std::vector<WalkedRecord>*>(context)->push_back({type, payload, size});
  return TRUE;
}

}  // namespace

// The base information record always comes first, followed by one base record per element of
// "bases" in order. With "bases" missing or empty, the container holds the information record
// alone.
Bytes compile_ids_bases(const Json& bases, const std::string& path) {
  only_known_keys(bases, path, {"bases"}, "the IDS bases");
  writer::ContainerBuilder container;
  container.add(writer::IDSBaseInformationRecord());
  if (bases.contains("bases")) {
    const Json& list = array_of(bases["bases"], path + "/bases");
    for (size_t i = 0; i < list.size(); ++i)
      container.add(IDS_BASES_BASE, compile_base(list[i], element(path + "/bases", i)));
  }
  return container.build();
}

Json dump_ids_bases(std::span<const uint8_t> blob) {
  std::vector<WalkedRecord> walked;
  SD87ErrorInfo info{};
  // A refused walk becomes a DumpError naming the stage, the record index and the record type from
  // SD87ErrorInfo.
  if (!DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_ids_base_record, &walked, &info)) {
    throw DumpError("the IDS bases blob is refused: stage " + std::to_string(info.stage) + " {" +
                    std::to_string(info.record_index) + "-" + std::to_string(info.record_type) + "}");
  }
  Json bases = Json::array();
  for (size_t index = 0; index < walked.size(); ++index) {
    const WalkedRecord& record = walked[index];
    // Information records are skipped. Any type other than a base is refused and names its index
    // in walk order.
    if (record.type == IDS_BASES_INFORMATION) continue;
    if (record.type != IDS_BASES_BASE) {
      throw DumpError("IDS bases record " + std::to_string(index) + " has type " + std::to_string(record.type) +
                      ", which the IDS bases do not hold");
    }
    bases.push_back(dump_base(record.payload, record.size));
  }
  return Json{{"bases", bases}};
}

bool is_ids_bases_blob(std::span<const uint8_t> blob) {
  std::vector<WalkedRecord> walked;
  // The walk's result is not consulted, and no error information is asked for. The answer rests on
  // the first record collected, so an empty collection gives false.
  DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_ids_base_record, &walked, nullptr);
  return !walked.empty() && (walked[0].type == IDS_BASES_INFORMATION || walked[0].type == IDS_BASES_BASE);
}

}  // namespace sd87c
