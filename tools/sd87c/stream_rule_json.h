// Stream filtration rules (configuration record type 6) in sd87c's JSON policy, compiled through
// the writer's stream-rule builder and dumped from the record as Corbel validates it.
//
// Dump prints every field, the defaults included; fixed-part bytes the named fields do not give
// (the unread bytes, option bits 3 to 7, enable bytes other than 0 and 1) come out as "raw"
// overrides, and a condition list no texts give as its bytes, so compiling the dump gives the
// record back.
#pragma once

#include <string>

#include "record_json.h"
#include "sd87/stream_rule_writer.h"

namespace sd87c {

// The record of one rule object; PolicyError names `path` and the field.
::sd87::writer::StreamRuleRecord compile_stream_rule(const Json& rule, const std::string& path);
// The rule object of a record that validates against the stream-rule layout.
Json dump_stream_rule(const UCHAR* payload, ULONG64 size, const std::string& path);

}  // namespace sd87c
