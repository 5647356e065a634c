// Access rules (configuration record type 2) in sd87c's JSON policy: the rule object and its texts
// (address conditions, GUIDs, SIDs, schedule windows), compiled through the writer's access-rule
// builder and dumped from the record as Corbel validates it.
//
// Dump prints every field, the defaults included; fixed-part bytes the named fields do not give
// (reserved bytes, a service name's tail, enable bytes other than 0 and 1, a condition no text
// gives) come out as "raw" overrides, so compiling the dump gives the record back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_json.h"
#include "sd87/access_rule_writer.h"

namespace sd87c {

// The record of one rule object; PolicyError names `path` and the field.
sd87::writer::AccessRuleRecord compile_access_rule(const Json& rule, const std::string& path);
// The rule object of a record that validates against the access-rule layout.
Json dump_access_rule(const UCHAR* payload, ULONG64 size, const std::string& path);

// The RuleActions object (id, report, pipeline, beep, command_line, raw) that access and
// translation rules nest, and back from a block that validates against its layout.
sd87::writer::RuleActionsRecord compile_rule_actions(const Json& object, const std::string& path);
Json dump_rule_actions(const View& view);

// A connection identifier: a GUID or a medium marker, "ETHERNET" or "WANADAPT" (eight zero bytes
// and the name).
std::optional<Identifier> parse_connection(std::string_view text);
std::string format_connection(const Identifier& bytes);

// "S-1-5-21-1-2-3": revision, identifier authority (below 2^48), at most 15 sub-authorities.
std::optional<Bytes> parse_sid(std::string_view text);
// nullopt for bytes that are no SID of that form.
std::optional<std::string> format_sid(std::span<const uint8_t> sid);

// "mon 08:00-17:30": a day (mon ... sun) and an inclusive range of minutes.
std::optional<sd87::writer::ScheduleWindow> parse_schedule_window(std::string_view text);
std::optional<std::string> format_schedule_window(std::span<const uint8_t> window);

}  // namespace sd87c
