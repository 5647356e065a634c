// The access-rule record builders, which live in the SD87 writer (sd87/access_rule_writer.h) so the
// policy compiler shares them, under the names the tests use.
#pragma once

#include "sd87/access_rule_writer.h"

namespace sd87_testing {

using sd87::writer::AccessRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::Identifier;
using sd87::writer::identifier_set;
using sd87::writer::kProcessSidItem;
using sd87::writer::kScheduleWindowSize;
using sd87::writer::kUserSidItem;
using sd87::writer::RecordFault;
using sd87::writer::RuleActionsRecord;
using sd87::writer::ScheduleWindow;
using sd87::writer::sid_item;
using sd87::writer::text_pattern_item;
using sd87::writer::utf16;
using sd87::writer::utf16_pattern_item;

}  // namespace sd87_testing
