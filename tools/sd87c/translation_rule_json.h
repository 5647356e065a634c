// Translation rules (configuration record type 5) in sd87c's JSON policy, compiled through the
// writer's translation-rule builder and dumped from the record as Corbel validates it.
//
// Dump prints every field, the defaults included (the unread reference and array as null when
// empty, RuleActions null when the rule has none); fixed-part bytes the named fields do not give
// (the unread bytes, enable bytes other than 0 and 1, an endpoint or condition no text gives)
// come out as "raw" overrides, so compiling the dump gives the record back.
#pragma once

#include <string>

#include "record_json.h"
#include "sd87/translation_rule_writer.h"

namespace sd87c {

// The JSON key of the translation rules: an array, one object per type-5 record, in blob order.
inline constexpr std::string_view kTranslationRulesName = "translation_rules";

// The record of one rule object; PolicyError names `path` and the field.
sd87::writer::TranslationRuleRecord compile_translation_rule(const Json& rule, const std::string& path);
// The rule object of a record that validates against the translation-rule layout; DumpError for a
// RuleActions block Corbel refuses.
Json dump_translation_rule(const UCHAR* payload, ULONG64 size, const std::string& path);

}  // namespace sd87c
