// The packet-signature base in the JSON policy. See pkt_signatures_json.h.

#include "pkt_signatures_json.h"

#include <cstdint>
#include <limits>

#include "access_rule_json.h"
#include "common/bytes.h"
#include "sd87/pkt_signature_writer.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"

namespace sd87c {

namespace {

// Keys of the base object, alongside "AccessRules".
constexpr std::string_view kSummariesName = "summaries";
constexpr std::string_view kTotalName = "signature_total";

// The type is kept so dump can tell rules from summaries while keeping the walk's order.
struct WalkedPktRecord {
  uint8_t type;
  const UCHAR* payload;
  ULONG64 size;
};

// What Corbel's loader takes: rules with a sound, non-empty RuleActions block, and summaries.
BOOLEAN collect_pkt_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  // A rule is accepted only if its layout is valid and its RuleActions blob is present, non-empty
  // and valid. Anything else returns FALSE, and the walk then refuses the blob.
  if (type == PKT_SIGNATURE_ACCESS_RULE) {
    const UCHAR* actions = nullptr;
    ULONG length = 0;
    if (!RecordLayout_Validate(payload, size, &kLayoutAccessRule) ||
        !RecordLayout_GetBlob(payload, size, &kLayoutAccessRule, ACCESS_RULE_RULE_ACTIONS_REF, &actions, &length) ||
        length == 0 || !RecordLayout_Validate(actions, length, &kLayoutRuleActions)) {
      return FALSE;
    }
  } else if (type != PKT_SIGNATURE_SUMMARY || !RecordLayout_Validate(payload, size, &kLayoutPktSignatureSummary)) {
    return FALSE;
  }
  static_cast<std::vector<WalkedPktRecord>*>(context)->push_back({type, payload, size});
  return TRUE;
}

// base.at throws on a missing key, so callers check contains first.
const Json& array_at(const Json& base, std::string_view name, const std::string& path) {
  const Json& value = base.at(std::string(name));
  if (!value.is_array()) throw PolicyError(path, std::string("expected an array, got ") + value.type_name());
  return value;
}

}  // namespace

std::optional<Bytes> compile_pkt_signatures(const Json& policy) {
  const std::string key(kPktSignaturesName);
  if (!policy.is_object() || !policy.contains(key)) return std::nullopt;
  const Json& base = policy.at(key);
  const std::string path = "/" + key;
  if (!base.is_object()) throw PolicyError(path, std::string("expected an object, got ") + base.type_name());
  // Every key is checked before anything is built, so a misspelled key fails even when the others
  // are sound.
  for (const auto& [name, value] : base.items()) {
    if (name != kAccessRulesName && name != kSummariesName && name != kTotalName) {
      throw PolicyError(path + "/" + pointer_token(name),
                        "unknown field (known: AccessRules, summaries, signature_total)");
    }
  }

  sd87::writer::ContainerBuilder container;
  if (base.contains(std::string(kAccessRulesName))) {
    const std::string rules_path = path + "/" + std::string(kAccessRulesName);
    const Json& rules = array_at(base, kAccessRulesName, rules_path);
    for (size_t index = 0; index < rules.size(); ++index) {
      const std::string rule_path = rules_path + "/" + std::to_string(index);
      // An object without RuleActions is refused here. A non-object is passed to
      // compile_access_rule, which reports its type.
      if (rules[index].is_object() && !rules[index].contains("RuleActions")) {
        throw PolicyError(rule_path, "a packet-signature rule needs its RuleActions");
      }
      // All rules are added before any summary, whatever the key order in the JSON.
      container.add(compile_access_rule(rules[index], rule_path));
    }
  }
  uint64_t total = 0;
  if (base.contains(std::string(kSummariesName))) {
    const std::string summaries_path = path + "/" + std::string(kSummariesName);
    const Json& summaries = array_at(base, kSummariesName, summaries_path);
    for (size_t index = 0; index < summaries.size(); ++index) {
      const std::string summary_path = summaries_path + "/" + std::to_string(index);
      if (!summaries[index].is_array()) {
        throw PolicyError(summary_path, std::string("expected an array, got ") + summaries[index].type_name());
      }
      std::vector<Bytes> items;
      for (size_t item = 0; item < summaries[index].size(); ++item) {
        // Each count must fit in 32 bits. The running total is 64 bits wide, so it cannot overflow
        // from these counts.
        const uint64_t count = json_integer(summaries[index][item], summary_path + "/" + std::to_string(item),
                                            std::numeric_limits<uint32_t>::max(), "u32");
        items.push_back(sd87::writer::pkt_signature_item(static_cast<uint32_t>(count)));
        total += count;
      }
      // One summary record is made per inner array. An empty array gives a summary with no items.
      container.add(sd87::writer::PktSignatureSummaryRecord().items(items));
    }
  }
  if (base.contains(std::string(kTotalName))) {
    const std::string total_path = path + "/" + std::string(kTotalName);
    const uint64_t given =
        json_integer(base.at(std::string(kTotalName)), total_path, std::numeric_limits<uint64_t>::max(), "u64");
    // signature_total is optional, but when given it must equal the sum of all counts. For
    // example, [[12, 7], [3]] requires 22.
    if (given != total) {
      throw PolicyError(total_path, std::to_string(given) + " is not the summaries' sum, " + std::to_string(total));
    }
  }
  return container.build();
}

Json dump_pkt_signatures(std::span<const uint8_t> blob, std::vector<std::string>* notes) {
  std::vector<WalkedPktRecord> walked;
  SD87ErrorInfo info{};
  if (!DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_pkt_record, &walked, &info)) {
    throw DumpError("the packet-signature blob is refused: " + describe_refusal(info));
  }
  const std::string path = "/" + std::string(kPktSignaturesName);
  Json rules = Json::array();
  Json summaries = Json::array();
  uint64_t total = 0;
  // Records arrive in blob order. The callback keeps only rules and summaries, so anything that is
  // not a rule here is a summary.
  for (const WalkedPktRecord& record : walked) {
    if (record.type == PKT_SIGNATURE_ACCESS_RULE) {
      rules.push_back(
          dump_access_rule(record.payload, record.size,
                           path + "/" + std::string(kAccessRulesName) + "/" + std::to_string(rules.size())));
      continue;
    }
    BlobArrayRef items{};
    RecordLayout_GetArray(record.payload, record.size, &kLayoutPktSignatureSummary, kPktSignatureSummaryItemsRef,
                          &items);
    Json counts = Json::array();
    for (ULONG index = 0; index < items.count; ++index) {
      const UCHAR* item = nullptr;
      ULONG length = 0;
      RecordLayout_GetArrayItem(record.payload, record.size, &kLayoutPktSignatureSummary, kPktSignatureSummaryItemsRef,
                                index, &item, &length);
      // An item shorter than the counted size is skipped. For a longer item only its count is
      // read; either case makes the round trip differ and draws a note.
      if (length < kPktSignatureSummaryCountedItemSize) continue;
      const uint32_t count = read_le32(item + kPktSignatureSummaryCountOffset);
      counts.push_back(count);
      total += count;
    }
    summaries.push_back(counts);
  }
  Json base = Json::object();
  base[std::string(kAccessRulesName)] = rules;
  base[std::string(kSummariesName)] = summaries;
  // The total is the sum of the counts actually read, so compiling the dump always passes the sum
  // check.
  base[std::string(kTotalName)] = total;
  if (notes) {
    Json policy = Json::object();
    policy[std::string(kPktSignaturesName)] = base;
    try {
      // The dump is compiled again and compared byte for byte with the input blob. A difference,
      // or a PolicyError, becomes a note, and the base is returned either way.
      if (compile_pkt_signatures(policy) != Bytes(blob.begin(), blob.end())) {
        notes->push_back(
            "the packet-signature blob holds bytes this JSON does not carry (summary items that are not 37 bytes, "
            "record order, bytes of a rule); compiling it gives a different blob");
      }
    } catch (const PolicyError& error) {
      notes->push_back(
          std::string("the packet-signature blob holds values this JSON cannot give; compiling it fails: ") +
          error.what());
    }
  }
  return base;
}

}  // namespace sd87c
