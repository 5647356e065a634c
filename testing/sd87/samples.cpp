/*
 * Builds the fuzz seeds for access rules, stream rules, IDS signatures, stored expression trees
 * and packet-signature bases. Each seed is a named byte string produced by the writer's record and
 * container builders. Address conditions come from ConditionBuilder and convert straight into the
 * builders' condition fields. kEveryOperand is shared: the access rule with every condition stores
 * it as its expression, and sample_expressions writes it as a standalone tree, so one text reaches
 * both seeds.
 */
#include "testing/sd87/samples.h"

#include "sd87/access_rule_writer.h"
#include "sd87/expression_writer.h"
#include "sd87/pkt_signature_writer.h"
#include "sd87/stream_rule_writer.h"
#include "testing/sd87/net_addr.h"

namespace sd87_testing {

namespace {

using sd87::writer::AccessRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::Identifier;
using sd87::writer::IDSSigContentRecord;
using sd87::writer::IDSSignatureRecord;
using sd87::writer::pkt_signature_item;
using sd87::writer::PktSignatureSummaryRecord;
using sd87::writer::RuleActionsRecord;
using sd87::writer::StreamRuleRecord;
using sd87::writer::text_pattern_item;
using sd87::writer::utf16_pattern_item;

// The `_` inside or, like the ones in calls_and_lazy, fills an argument position with no
// expression, which gives the lazy operators their absent slots.
constexpr char kEveryOperand[] =
    "(and (eq (var 1) (convert 4 (i64 6)))"
    "     (or (eq (var 2) (i64 80)) _ (eq (var 2) (i64 443)))"
    "     (not (lt (add (bitand (var 3) (i64 0xFFFF)) (i64 1)) (i64 1024))))";

}  // namespace

NamedSamples sample_access_rules() {
  const Identifier first{0x10, 1};
  const Identifier second{0x20, 2};
  // One SID item's bytes, reused for the user SIDs and twice for the process SIDs, so a list holds
  // the same item twice.
  const Bytes sid{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

  // The subject identifiers go in as second before first, and the directions skip 4, so these
  // lists are neither sorted nor contiguous.
  AccessRuleRecord every_condition;
  every_condition.local(ConditionBuilder::masked("10.0.0.0", "255.0.0.0").ports(1024, 65535))
      .remote(ConditionBuilder::range("2001:db8::1", "2001:db8::ff").protocol(6))
      .ether_type(0x0800)
      .service(u"SMBFolders")
      .rule_class(0)
      .policy_modes(0x5)
      .directions({0, 1, 2, 3, 5})
      .subject_condition(1)
      .object_names(u"C$|share*|**")
      .user_names(u"alice;b?b")
      .subject_identifiers({second, first})
      .user_sids({sid})
      .process_sids({sid, sid})
      .level_mode(0x13)
      .level(2)
      .schedule({{0, 8, 0, 17, 30}, {6, 0, 0, 23, 59}})
      .payload_patterns({text_pattern_item("GET"), utf16_pattern_item(u"POST")})
      .expression(kEveryOperand)
      .connection_mode(4)
      .connection_include({first})
      .connection_exclude({second})
      .application_mode(0)
      .application_include({u"*\\app.exe"})
      .application_exclude({u"C:\\Windows\\*"})
      .action(2)
      .result(1)
      .rule_id(first)
      .group_id(7)
      .actions(RuleActionsRecord().rule_id(second).flags(0x0D).command_line(u"notify.exe /rule"));

  AccessRuleRecord edge_texts;
  // The five user-name bytes give an odd byte count with no terminator. The schedule is five zero
  // bytes, the expression is empty, and the RuleActions block has nothing set.
  edge_texts.service(u"ABCDEFGHIJKLMNOP")
      .directions({7})
      .object_names(u"|", false)
      .user_name_bytes({'a', 0, ';', 0, 'b'})
      .schedule_bytes(Bytes(5))
      .expression_bytes({})
      .actions(RuleActionsRecord());

  return {
      {"plain", AccessRuleRecord().service(u"TDI&WFP").directions({1}).build()},
      {"new_service", AccessRuleRecord().service(u"Custom").directions({0, 4, 6}).action(1).build()},
      {"every_condition", every_condition.build()},
      {"edge_texts", edge_texts.build()},
  };
}

NamedSamples sample_stream_rules() {
  const Identifier id{0x36, 1};
  // The three conditions are built once and reused across rules. any keeps every field at its
  // default, web narrows to protocol 6 and port 80, and v6 spans the 255 addresses from ::1 to
  // ::ff.
  const NetAddrCondition any = ConditionBuilder::any();
  const NetAddrCondition web = ConditionBuilder::masked("10.0.0.0", "255.0.0.0").protocol(6).ports(80, 80);
  const NetAddrCondition v6 = ConditionBuilder::range("2001:db8::1", "2001:db8::ff").ports(1024, 65535);
  // The last three rules each leave something out: the directions, the list of side1 conditions,
  // or every pattern character but '*'.
  return {
      {"plain", StreamRuleRecord().rule_id(id).directions({0}).pattern("GET /admin").side0({any}).side1({any}).build()},
      {"star_pieces",
       StreamRuleRecord()
           .rule_id(id)
           .directions({0, 1, 2, 3})
           .options(kStreamRuleOptionCaseInsensitive | kStreamRuleOptionStarPieces | kStreamRuleOptionAnyByte)
           .pattern("user*pa?s*")
           .side0({web, v6})
           .side1({any, web})
           .action(kStreamRuleActionBlock)
           .flags(1)
           .build()},
      {"no_direction", StreamRuleRecord().pattern("x").side0({any}).side1({any}).build()},
      {"no_conditions", StreamRuleRecord().directions({2}).pattern("x").side0({any}).build()},
      {"only_stars", StreamRuleRecord()
                         .directions({1})
                         .options(kStreamRuleOptionStarPieces)
                         .pattern("**")
                         .side0({any})
                         .side1({any})
                         .build()},
  };
}

NamedSamples sample_ids_signatures() {
  const Identifier id{0x36, 2};
  const NetAddrCondition any = ConditionBuilder::any();
  const NetAddrCondition web = ConditionBuilder::masked("10.0.0.0", "255.0.0.0").protocol(6).ports(80, 80);
  IDSSigContentRecord first;
  first.pattern("USER ").options(kIDSSigContentOptionCaseInsensitive);
  IDSSigContentRecord second;
  // Each option bit set here has its value set below: absolute length 64, absolute start 4,
  // distance −1 and relative length 16.
  second.pattern("PA?S", true)
      .options(kIDSSigContentOptionAbsoluteLength | kIDSSigContentOptionAbsoluteStart | kIDSSigContentOptionDistance |
               kIDSSigContentOptionRelativeLength)
      .placement(3)
      .buffer_kind(2)
      .absolute_length(64)
      .absolute_start(4)
      .distance(-1)
      .relative_length(16);
  IDSSigContentRecord third;
  // A lone '?' with the literal-question-mark option. It is reused in three_contents and
  // internal_external.
  third.pattern("?").options(kIDSSigContentOptionLiteralQuestionMark);
  // All four signatures share one id. They differ in parser kind (1 or 8), side modes, direction
  // bits and contents, and no_content_search still carries the first content.
  return {
      {"one_content", IDSSignatureRecord()
                          .id(id)
                          .parser_kind(1)
                          .side0_mode(3)
                          .side1_mode(3)
                          .direction_bits(0x28)
                          .side0({web})
                          .side1({any})
                          .contents({first})
                          .build()},
      {"three_contents", IDSSignatureRecord()
                             .id(id)
                             .flags(kIDSSignatureFlagList1)
                             .parser_kind(1)
                             .action(2)
                             .side0_mode(0, 1)
                             .side1_mode(0, 1)
                             .direction_bits(0xFF)
                             .contents({first, second, third})
                             .text("three contents", true)
                             .build()},
      {"no_content_search", IDSSignatureRecord()
                                .id(id)
                                .flags(kIDSSignatureFlagNoContentSearch | kIDSSignatureFlagList2)
                                .parser_kind(8)
                                .side0_mode(0, 1)
                                .side1_mode(0, 1)
                                .direction_bits(0x41)
                                .contents({first})
                                .build()},
      {"internal_external", IDSSignatureRecord()
                                .id(id)
                                .parser_kind(1)
                                .side0_mode(2)
                                .side1_mode(1)
                                .rule_directions(3)
                                .direction_bits(0x182)
                                .contents({third})
                                .text("x")
                                .build()},
  };
}

NamedSamples sample_expressions() {
  using sd87::writer::write_expression;
  // constants pairs i32 with dotted address text and i64 with hex, and arithmetic takes mod with
  // (i64 0) and shifts by 65. constant_only is a tree of a single node.
  return {
      {"every_operand", write_expression(kEveryOperand)},
      {"constants", write_expression("(cond (ne (mac 00:1A:2B:3C:4D:5E) (convert 3 (str \"00-1a-2b-3c-4d-5e\")))"
                                     "      (add (str \"ab\") (convert 2 (i32 10.0.0.1)))"
                                     "      (add (bytes 0a0b0c) (convert 5 (i64 0x1234))))")},
      {"arithmetic",
       write_expression("(le (shl (neg (mod (div (mul (sub (i64 7) (i32 3)) (i64 -5)) (i64 2)) (i64 0))) (i64 65))"
                        "    (bitnot (bitxor (bitor (i32 1) (i32 2)) (i32 255))))")},
      {"calls_and_lazy", write_expression("(or (call 1 (var 4) _ (str \"eth0\"))"
                                          "    (and (var 2) _ (var 3))"
                                          "    (gt (shr (var 5) (i64 3)) (convert 1 (str \"-12\"))))")},
      {"constant_only", write_expression("(i64 1)")},
  };
}

NamedSamples sample_pkt_signature_bases() {
  // Each rule uses its id twice, as the record's rule id and as the RuleActions rule id, with 0x5A
  // as the identifier's first part. Only the id and the actions flags differ between rules.
  const auto rule = [](uint8_t id, uint8_t flags) {
    return AccessRuleRecord()
        .service(u"NDIS_IPS")
        .directions({0, 1})
        .remote(ConditionBuilder::masked("192.168.0.0", "255.255.0.0").protocol(17))
        .rule_id(Identifier{0x5A, id})
        .actions(RuleActionsRecord().rule_id(Identifier{0x5A, id}).flags(flags).command_line(u"sig"));
  };
  // two_rules ends in a summary of one item, and summary_items is a container holding a summary
  // and no rules.
  return {
      {"two_rules", ContainerBuilder()
                        .add(rule(1, 0))
                        .add(rule(2, sd87::writer::rule_actions::kReport))
                        .add(PktSignatureSummaryRecord().items({pkt_signature_item(2)}))
                        .build()},
      {"summary_items", ContainerBuilder()
                            .add(PktSignatureSummaryRecord().items(
                                {pkt_signature_item(0, 36), pkt_signature_item(40, 40), pkt_signature_item(7)}))
                            .build()},
      {"empty", ContainerBuilder().build()},
  };
}

}  // namespace sd87_testing
