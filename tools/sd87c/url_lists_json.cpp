// The URL lists in the JSON policy. See url_lists_json.h.

#include "url_lists_json.h"

#include <zlib.h>

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "gate_forms.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"
#include "sd87/url_list_writer.h"
#include "content/compressed_streams.h"

namespace sd87c {

namespace {

using sd87::writer::URLListOptions;
using sd87::writer::URLRule;

// Filled by collect_list as the walk goes: payload and size are those of the last URL-list record
// met, since each such record overwrites them, and lists counts how many there were.
struct WalkedList {
  const UCHAR* payload = nullptr;
  ULONG64 size = 0;
  int lists = 0;
};

// The walk's callback: an information record only has to pass its layout check, a list record must
// pass its own and is then remembered, and any other record type gets FALSE; a container holding
// record type 34 ends in DumpError this way, as the tests show.
BOOLEAN collect_list(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto* walked = static_cast<WalkedList*>(context);
  if (type == URL_LISTS_INFORMATION) return RecordLayout_Validate(payload, size, &kLayoutURLListInformation);
  if (type != URL_LISTS_LIST || !RecordLayout_Validate(payload, size, &kLayoutURLList)) return FALSE;
  walked->payload = payload;
  walked->size = size;
  ++walked->lists;
  return TRUE;
}

// The gate compares a request's host and path in its own forms (gate_forms.h): a rule is stored
// folded as they are, and one that no request's forms reach is refused, naming what the rule needs
// of a request and the form the gate gives what it names.
[[noreturn]] void refuse_unreachable(const std::string& at, const std::string& written, std::string_view why,
                                     const std::string& form) {
  throw PolicyError(at, "'" + written + "' is never matched: " + std::string(why) + "; the gate compares it as '" +
                            form + "'");
}

// What a request's host may hold in front of the rule's host for the mode to match (0 exact, 1 the
// domain or a subdomain, 2 subdomains only, 3 any ending), and what the mode needs in words. Mode 3
// also matches a label cut short on the left: "-" is a head the key of the cut label reads as its
// padding, which is how an empty mode-3 domain is found. A host in brackets ends in ']'.
struct ModeHeads {
  // Prefixes tried in front of "domain.suffix": for mode 1 with domain "ads" and suffix "com" the
  // gate is asked about "ads.com", "z.ads.com" and "[z.ads.com" in turn.
  std::vector<std::string_view> heads;
  std::string_view needs;
};
// The default branch serves mode 3; compile_rule caps mode at 3, so no higher value reaches here
// from a policy.
ModeHeads mode_heads(uint8_t mode) {
  switch (mode) {
    case 0:
      return {{""}, "no request's host is it"};
    case 1:
      return {{"", "z.", "[z."}, "no request's host is it or ends in a dot and it"};
    case 2:
      return {{"z.", "[z."}, "no request's host ends in a dot and it"};
    default:
      return {{"", "-", "["}, "no request's host ends in it"};
  }
}

// Gets its answer by asking the gate whether sample hosts built from the folded rule survive its
// forms; the first sample that does ends the check. For mode 2 with domain "ads" and suffix "com",
// only "z.ads.com" and "[z.ads.com" are tried.
void check_host_reached(const URLRule& rule, const URLRule& written, const std::string& path) {
  // A host ends in its suffix after a dot.
  if (!gate_host_reached("z." + rule.suffix)) {
    refuse_unreachable(path + "/suffix", written.suffix, "no request's host ends in it", gate_host(rule.suffix));
  }
  // The gate finds a rule by its domain's last label, and a host's label in front of the suffix is
  // never empty: a domain ending in a dot is never found, nor an empty one but in mode 3, which
  // finds it under the key of a label of bytes below '0' (the key's padding), as in "-.com".
  const std::string empty_label =
      "the gate finds a rule by its domain's last label, and no host has an empty label in front of its suffix";
  if (rule.domain.ends_with('.')) {
    throw PolicyError(path + "/domain", "'" + written.domain + "' is never matched: " + empty_label);
  }
  if (rule.domain.empty() && rule.mode != 3) {
    throw PolicyError(path, "a rule without a domain is never matched outside mode 3: " + empty_label);
  }
  // With an empty mode-3 domain this is ".com", so the samples are ".com", "-.com" and "[.com";
  // the "-" head is the one the comment above relies on.
  const std::string host = rule.domain + "." + rule.suffix;
  const ModeHeads mode = mode_heads(rule.mode);
  for (std::string_view head : mode.heads) {
    if (gate_host_reached(std::string(head) + host)) return;
  }
  // The message quotes the rule as the policy wrote it, while the form shown is the folded host
  // the gate compared.
  refuse_unreachable(path + "/domain", written.domain + "." + written.suffix, mode.needs, gate_host(host));
}

void check_path_reached(const URLRule& rule, const URLRule& written, const std::string& path) {
  // An empty path puts no condition on the request's path, so there is nothing to reach.
  if (rule.path.empty()) return;
  const std::string& wanted = rule.path;
  bool reached = false;
  std::string_view needs;
  // Any-under is tested first, so a rule with both bits set is checked only as any-under.
  if ((rule.path_bits & kURLRulePathAnyUnder) != 0) {
    // Any path under it: a longer one (the byte after it shows where the rule's own text ends).
    reached = gate_path_reached(wanted + "x");
    needs = "no request's path begins with it";
  } else if ((rule.path_bits & kURLRulePathToSlash) != 0) {
    // Prefix up to a '/': with "/private" the samples are "/private" itself and "/private/x";
    // either one being reached is enough.
    reached = gate_path_reached(wanted) || gate_path_reached(wanted + "/x");
    needs = "no request's path is it or begins with it and a '/'";
  } else {
    reached = gate_path_reached(wanted);
    needs = "no request's path is it";
  }
  if (!reached) refuse_unreachable(path + "/path", written.path, needs, gate_path(wanted));
}

// The copy is taken before folding so refusals quote the policy's own text, while both checks run
// on the folded values the rule is stored with.
void to_gate_forms(URLRule& rule, const std::string& path) {
  const URLRule written = rule;
  rule.suffix = gate_folded(rule.suffix);
  rule.domain = gate_folded(rule.domain);
  rule.path = gate_folded(rule.path);
  check_host_reached(rule, written, path);
  check_path_reached(rule, written, path);
}

// Keys may come in any order; a key left out keeps the empty or zero value set below, and a
// repeated key in the object keeps the last value seen.
URLRule compile_rule(const Json& rule, const std::string& path) {
  if (!rule.is_object()) throw PolicyError(path, std::string("expected an object, got ") + rule.type_name());
  URLRule made{"", "", 0, "", 0, 0};
  for (const auto& [name, value] : rule.items()) {
    const std::string at = path + "/" + pointer_token(name);
    if (name == "suffix") {
      made.suffix = json_string(value, at);
    } else if (name == "domain") {
      made.domain = json_string(value, at);
    } else if (name == "path") {
      made.path = json_string(value, at);
    } else if (name == "mode") {
      // The bound of 3 is what refuses mode 4 at ".../mode".
      made.mode = static_cast<uint8_t>(json_integer(value, at, 3, "mode"));
    } else if (name == "path_bits") {
      made.path_bits = static_cast<uint8_t>(json_integer(value, at, 0xFF, "u8"));
      // Only the to-slash and any-under bits may be set; a value such as 1 is refused at
      // ".../path_bits".
      if ((made.path_bits & ~(kURLRulePathToSlash | kURLRulePathAnyUnder)) != 0) {
        throw PolicyError(at, "path bits other than 8 and 16");
      }
    } else if (name == "information") {
      made.information = static_cast<uint8_t>(json_integer(value, at, 0xFF, "u8"));
    } else {
      throw PolicyError(at, "unknown field (known: suffix, domain, mode, path, path_bits, information)");
    }
  }
  // Checked after the loop, so a rule lacking a suffix is refused at the rule's own path, not at a
  // field.
  if (made.suffix.empty()) throw PolicyError(path, "a rule needs a suffix");
  // dump_rules ends the domain and the path at a zero byte, so a pattern holding one could not be
  // read back whole.
  if (made.domain.find('\0') != std::string::npos || made.path.find('\0') != std::string::npos) {
    throw PolicyError(path, "patterns cannot hold a zero byte");
  }
  to_gate_forms(made, path);
  // A stored rule takes 1 + domain + 1 + 2 + path + 1 bytes, and its length byte L gives 2L + 6
  // bytes, at most 516; a domain of 300 and a path of 212 make 517 and are refused.
  if (made.domain.size() + made.path.size() + 5 > 255 * 2 + 6) throw PolicyError(path, "patterns too long for a rule");
  return made;
}

// Each byte becomes one 16-bit unit, so UTF-8 text turns into one unit per byte; dump_url_list
// takes back the low byte of each non-zero unit, which returns the same bytes.
std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// The raw deflate stream inflated; a DumpError for one that does not end.
Bytes inflate_raw(std::span<const uint8_t> data, const std::string& what) {
  z_stream stream{};
  // A negative window size asks zlib for a raw deflate stream with no header or trailer.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw DumpError(what + ": inflateInit2 failed");
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  Bytes out;
  uint8_t buffer[4096];
  int result = Z_OK;
  // Each pass inflates into the 4096-byte buffer and appends what was written, including on the
  // pass that returns Z_STREAM_END; any result other than Z_OK leaves the loop.
  while (result == Z_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    // Input that runs out before the stream's end reports Z_BUF_ERROR and is refused below as a
    // stream that does not end.
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  // The stream's state is released before the result is judged, so it is freed on the throwing
  // path too.
  inflateEnd(&stream);
  if (result != Z_STREAM_END) throw DumpError(what + ": the compressed rule block does not inflate");
  return out;
}

// The rules of one block, each taken as Corbel reads it; a rule Corbel would stop at ends them.
void dump_rules(std::span<const uint8_t> rules, const std::string& suffix, Json& out) {
  // A rule is: length byte L, domain, zero, flags byte (mode and path bits), information byte,
  // path, zero, then filler up to 2L + 6 bytes. With L = 5 the rule is 16 bytes: "ads" at 1 to 3,
  // zero at 4, flags at 5, information at 6, "/" at 7, zero at 8.
  size_t at = 0;
  while (at < rules.size()) {
    const size_t whole = rules[at] * size_t{2} + 6;
    // A rule running past the block's end stops the block silently; the rules read so far stay in
    // out.
    if (rules.size() - at < whole) return;
    const auto rule = rules.subspan(at, whole);
    size_t domain_end = 1;
    while (domain_end < whole && rule[domain_end] != 0) ++domain_end;
    // A domain with no terminator leaves domain_end at whole and also ends here, as does one with
    // no room for the flags and information bytes.
    if (domain_end + 3 > whole) return;
    size_t path_end = domain_end + 3;
    while (path_end < whole && rule[path_end] != 0) ++path_end;
    if (path_end == whole) return;
    Json item = Json::object();
    item["suffix"] = suffix;
    item["domain"] = std::string(rule.begin() + 1, rule.begin() + static_cast<ptrdiff_t>(domain_end));
    // The one flags byte carries both the mode and the path bits; they are split into two JSON
    // fields here.
    item["mode"] = static_cast<unsigned>(rule[domain_end + 1] & kURLRuleDomainModeMask);
    item["path"] = std::string(rule.begin() + static_cast<ptrdiff_t>(domain_end + 3),
                               rule.begin() + static_cast<ptrdiff_t>(path_end));
    item["path_bits"] = static_cast<unsigned>(rule[domain_end + 1] & (kURLRulePathToSlash | kURLRulePathAnyUnder));
    item["information"] = static_cast<unsigned>(rule[domain_end + 2]);
    out.push_back(item);
    at += whole;
  }
}

std::string blob_text(const UCHAR* data, ULONG length) {
  std::string text(reinterpret_cast<const char*>(data), length);
  // Only one trailing zero is dropped, so text stored with a terminator reads back without it.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// A policy that is not an object, or that lacks the key, gives no blob rather than an error.
std::optional<Bytes> compile_url_list(const Json& policy, std::string_view key) {
  const std::string name(key);
  if (!policy.is_object() || !policy.contains(name)) return std::nullopt;
  const Json& list = policy.at(name);
  const std::string path = "/" + name;
  if (!list.is_object()) throw PolicyError(path, std::string("expected an object, got ") + list.type_name());
  URLListOptions options;
  std::vector<URLRule> rules;
  for (const auto& [field, value] : list.items()) {
    const std::string at = path + "/" + pointer_token(field);
    if (field == "name") {
      options.name = utf16(json_string(value, at));
    } else if (field == "compressed") {
      // Leaving deflate unset when "compressed" is false stores the rule blocks raw.
      if (json_bool(value, at)) {
        options.deflate = [](std::span<const uint8_t> data) {
          return content_making::compress(data, content_making::StreamFraming::kRawDeflate);
        };
      }
    } else if (field == "information") {
      // json_array validates the value on each pass; the pairs are kept in order, so their
      // positions are the indices a rule's "information" names.
      for (size_t i = 0; i < json_array(value, at).size(); ++i) {
        const Json& pair = value[i];
        const std::string item = at + "/" + std::to_string(i);
        if (!pair.is_array() || pair.size() != 2) throw PolicyError(item, "expected [text 1, text 2]");
        options.information.emplace_back(json_string(pair[0], item + "/0"), json_string(pair[1], item + "/1"));
      }
    } else if (field == "rules") {
      for (size_t i = 0; i < json_array(value, at).size(); ++i) {
        rules.push_back(compile_rule(value[i], at + "/" + std::to_string(i)));
      }
    } else {
      throw PolicyError(at, "unknown field (known: name, compressed, information, rules)");
    }
  }
  // The container always holds one information record followed by one list record, even with no
  // rules.
  return sd87::writer::ContainerBuilder()
      .add(sd87::writer::URLListInformationRecord())
      .add(sd87::writer::url_list_from_rules(rules, options))
      .build();
}

Json dump_url_list(std::span<const uint8_t> blob, std::string_view key, std::vector<std::string>* notes) {
  WalkedList walked;
  SD87ErrorInfo info{};
  // A blob with no list record passes the walk and yields only "compressed" false and empty
  // "rules".
  if (!DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_list, &walked, &info)) {
    throw DumpError("the URL list blob is refused: " + describe_refusal(info));
  }
  Json list = Json::object();
  Json rules = Json::array();
  bool compressed = false;
  if (walked.payload != nullptr) {
    const UCHAR* payload = walked.payload;
    const ULONG64 size = walked.size;
    const UCHAR* data = nullptr;
    ULONG length = 0;
    RecordLayout_GetBlob(payload, size, &kLayoutURLList, kURLListNameRef, &data, &length);
    std::string name;
    // Names are read as 16-bit little-endian units, keeping the low byte of each non-zero unit; a
    // trailing odd byte is ignored.
    for (ULONG i = 0; i + 1 < length; i += 2) {
      if (read_le16(data + i) != 0) name.push_back(static_cast<char>(data[i]));
    }
    list["name"] = name;
    RecordLayout_GetBlob(payload, size, &kLayoutURLList, kURLListRuleInfoRef, &data, &length);
    const UCHAR* variable = payload + kURLListVariablePartOffset;
    const ULONG variable_length = read_le32(payload + kURLListVariableLengthOffset);
    Json information = Json::array();
    // Each entry holds two blob references into the record's variable part; a short remainder at
    // the end is ignored.
    for (ULONG i = 0; i + kURLRuleInfoSize <= length; i += kURLRuleInfoSize) {
      Json pair = Json::array();
      for (ULONG t = 0; t < 2; ++t) {
        const BlobRef text = ReadBlobRef(data + i + t * BLOB_REF_SIZE);
        // The sum is taken in 64 bits so a large offset plus length cannot wrap past the check.
        if (uint64_t{text.offset} + text.length > variable_length) {
          throw DumpError("the URL list blob is refused: rule information outside the record");
        }
        pair.push_back(blob_text(variable + text.offset, text.length));
      }
      information.push_back(pair);
    }
    list["information"] = information;
    BlobArrayRef entries{};
    RecordLayout_GetArray(payload, size, &kLayoutURLList, kURLListSuffixEntriesRef, &entries);
    for (ULONG e = 0; e < entries.count; ++e) {
      const UCHAR* entry = nullptr;
      ULONG entry_length = 0;
      RecordLayout_GetArrayItem(payload, size, &kLayoutURLList, kURLListSuffixEntriesRef, e, &entry, &entry_length);
      // An entry is a 16-bit suffix length, the suffix bytes, then ranges of kURLSuffixRangeSize
      // bytes each.
      if (entry_length < 2 || 2u + read_le16(entry) > entry_length) {
        throw DumpError("the URL list blob is refused: suffix entry " + std::to_string(e) + " is cut");
      }
      const std::string suffix(reinterpret_cast<const char*>(entry) + 2, read_le16(entry));
      const UCHAR* ranges = entry + 2 + suffix.size();
      // The 32-bit value at byte 16 of a range indexes the rule blocks; a partial range at the end
      // is not read.
      for (ULONG r = 0; r < (entry_length - 2 - suffix.size()) / kURLSuffixRangeSize; ++r) {
        const UCHAR* block = nullptr;
        ULONG block_length = 0;
        if (!RecordLayout_GetArrayItem(payload, size, &kLayoutURLList, kURLListRuleBlocksRef,
                                       read_le32(ranges + r * kURLSuffixRangeSize + 16), &block, &block_length)) {
          throw DumpError("the URL list blob is refused: a range names no rule block");
        }
        // Byte 0 of a block holds its flags and the rules follow it; an empty block is skipped.
        if (block_length == 0) continue;
        const std::span<const uint8_t> body(block + 1, block_length - 1);
        if ((block[0] & kURLRuleBlockCompressed) != 0) {
          // One flag stands for every block, so a blob mixing raw and compressed blocks dumps as
          // compressed and does not compile back the same; the notes below catch that.
          compressed = true;
          dump_rules(inflate_raw(body, "/" + std::string(key)), suffix, rules);
        } else {
          dump_rules(body, suffix, rules);
        }
      }
    }
  }
  list["compressed"] = compressed;
  list["rules"] = rules;
  // The dump is compiled again and compared byte for byte; a different blob or a PolicyError each
  // add one note, and the dump is returned either way.
  if (notes) {
    Json policy = Json::object();
    policy[std::string(key)] = list;
    try {
      if (compile_url_list(policy, key) != Bytes(blob.begin(), blob.end())) {
        notes->push_back("the " + std::string(key) +
                         " blob is not one this JSON gives back (several lists, other ranges or key order, bytes of "
                         "the records); compiling it gives a different blob");
      }
    } catch (const PolicyError& error) {
      notes->push_back("the " + std::string(key) +
                       " blob holds values this JSON cannot give; compiling it fails: " + error.what());
    }
  }
  return list;
}

}  // namespace sd87c
