// Authentication rules (configuration record type 3) and server authentication policies (type 4)
// in sd87c's JSON policy, compiled through the writer's builders and dumped from the records as
// Corbel validates them.
//
// Dump prints every field, the defaults included; fixed-part bytes the named fields do not give
// (the unread bytes, a service name's 16th unit, presence and current bytes other than 0 and 1, a
// condition no text gives) come out as "raw" overrides, so compiling the dump gives the record back.
#pragma once

#include <string>

#include "record_json.h"
#include "sd87/auth_rule_writer.h"

namespace sd87c {

// The JSON keys: arrays, one object per record, in blob order.
inline constexpr std::string_view kAuthRulesName = "auth_rules";
inline constexpr std::string_view kServerPoliciesName = "server_policies";

// The record of one object; PolicyError names `path` and the field.
sd87::writer::AuthRuleRecord compile_auth_rule(const Json& rule, const std::string& path);
sd87::writer::ServerAuthPolicyRecord compile_server_policy(const Json& policy, const std::string& path);
// The object of a record that validates against its layout.
Json dump_auth_rule(const UCHAR* payload, ULONG64 size, const std::string& path);
Json dump_server_policy(const UCHAR* payload, ULONG64 size, const std::string& path);

}  // namespace sd87c
