/*
 * Checks the expression writer and printer: exact blob bytes for small trees, pre-order numbering
 * and child slots, the stack capacity rule, leaf spellings, rejected texts, build overrides, and
 * printer round trips. The printer must either reproduce the writer's spelling or refuse. Expected
 * constants come from constant_image rather than literal images, so they follow its padding rule.
 */
#include "sd87/expression_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "corbel/lang_value.h"

namespace {

using namespace sd87::writer;

TEST(ExpressionWriter, AConstantRootIsOneNodeWithItsImage) {
  const Bytes blob = write_expression("(i64 6)");
  Bytes expected;
  // The four u32 fields are magic, node count, stack capacity and the root's offset. A lone leaf
  // pushes nothing, so the capacity is 0.
  for (uint32_t field : {kLangTreeMagic, 1u, 0u, 0u}) {
    expected.resize(expected.size() + 4);
    write_le32(expected.data() + expected.size() - 4, field);
  }
  // kind, operator, three children, L = 24
  expected.insert(expected.end(), {0, LangOpConst, 0, 0, 0, 0, 0, 0, 24, 0});
  // The 24-byte length is the 16-byte image header plus 8 data bytes; capacity equals the length
  // once it is at least 4.
  const Bytes image = constant_image(LangTypeInt64, {6, 0, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(blob, expected);
}

// One data byte gives type 5, length 1, the zero field, capacity raised to 4, and the data padded
// with zeros to 20 bytes.
TEST(ExpressionWriter, ConstantImagesHaveAtLeastFourDataBytes) {
  const Bytes image = constant_image(LangTypeBytes, {0xAB});
  ASSERT_EQ(image.size(), 20u);
  EXPECT_EQ(read_le32(image.data()), 5u);
  EXPECT_EQ(read_le32(image.data() + 4), 1u);
  EXPECT_EQ(read_le32(image.data() + 8), 0u);
  EXPECT_EQ(read_le32(image.data() + 12), 4u);
  EXPECT_EQ((Bytes(image.begin() + 16, image.end())), (Bytes{0xAB, 0, 0, 0}));
}

TEST(ExpressionWriter, NodesArePreOrderAndChildSlotsFollowTheArguments) {
  // Pre-order numbering gives and=0, eq=1, var 5=2, i32 6=3, ge=4, var 7=5, i64 1024=6. The '_'
  // keeps and's middle slot at 0, and ge still lands in slot 2.
  const StoredTree tree = parse_expression("(and (eq (var 5) (i32 6)) _ (ge (var 7) (i64 1024)))");
  ASSERT_EQ(tree.nodes.size(), 7u);
  EXPECT_EQ(tree.nodes[0].operator_id, LangOpAnd);
  EXPECT_EQ(tree.nodes[0].children, (std::array<uint16_t, 3>{1, 0, 4}));
  EXPECT_EQ(tree.nodes[1].operator_id, LangOpEq);
  EXPECT_EQ(tree.nodes[1].children, (std::array<uint16_t, 3>{2, 3, 0}));
  EXPECT_EQ(tree.nodes[2].operator_id, LangOpVariable);
  EXPECT_EQ(tree.nodes[2].constant, constant_image(LangTypeInt64, {5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tree.nodes[3].constant, constant_image(LangTypeInt32, {6, 0, 0, 0}));
  EXPECT_EQ(tree.nodes[4].operator_id, LangOpGe);
}

TEST(ExpressionWriter, OffsetsPointAtEachNode) {
  const Bytes blob = write_expression("(not (i64 1))");
  ASSERT_EQ(read_le32(blob.data() + 4), 2u);
  // A 12-byte header plus two 4-byte offsets puts the node area at 20. The not node's first child
  // slot holds index 1.
  const size_t area = 12 + 4 * 2;
  EXPECT_EQ(read_le32(blob.data() + 12), 0u);
  EXPECT_EQ(read_le32(blob.data() + 16), 10u);  // the not node has no constant
  EXPECT_EQ(blob[area + 1], LangOpNot);
  EXPECT_EQ(read_le16(blob.data() + area + 2), 1u);
  EXPECT_EQ(blob[area + 10 + 1], LangOpConst);
}

struct CapacityCase {
  const char* text;
  uint32_t capacity;
};

TEST(ExpressionWriter, TheStackCapacityIsTheMostValuesWaitingAtOnce) {
  // In the last case, or adds nothing, add needs 2, and not then counts or's single result, so
  // max(2, 1) = 2.
  const std::vector<CapacityCase> cases = {
      {"(i64 1)", 0},
      {"(var 1)", 0},
      {"(not (i64 1))", 1},
      {"(add (i64 1) (i64 2))", 2},
      {"(cond (i64 1) (i64 2) (i64 3))", 3},
      // the first argument waits while the second's own two arguments are pushed
      {"(add (i64 1) (add (i64 2) (i64 3)))", 3},
      {"(add (add (i64 2) (i64 3)) (i64 1))", 2},
      // And and Or push nothing of their own
      {"(and (i64 1) (i64 2))", 0},
      {"(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))", 2},
      {"(not (or (i64 0) (add (i64 1) (i64 2))))", 2},
  };
  for (const CapacityCase& c : cases) {
    EXPECT_EQ(parse_expression(c.text).stack_capacity, c.capacity) << c.text;
  }
}

TEST(ExpressionWriter, LeafSpellings) {
  EXPECT_EQ(parse_expression("(i32 10.0.0.1)").nodes[0].constant, constant_image(LangTypeInt32, {1, 0, 0, 10}));
  EXPECT_EQ(parse_expression("(i64 -1)").nodes[0].constant, constant_image(LangTypeInt64, Bytes(8, 0xFF)));
  EXPECT_EQ(parse_expression("(i64 0x10)").nodes[0].constant,
            constant_image(LangTypeInt64, {0x10, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_expression("(mac 00:11:22:33:44:55)").nodes[0].constant,
            constant_image(LangTypeMac, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  EXPECT_EQ(parse_expression("(str \"a\\\"b\")").nodes[0].constant,
            constant_image(LangTypeString, {'a', 0, '"', 0, 'b', 0}));
  EXPECT_EQ(parse_expression("(bytes 0a0B)").nodes[0].constant, constant_image(LangTypeBytes, {0x0A, 0x0B}));
  EXPECT_EQ(parse_expression("(bytes)").nodes[0].constant, constant_image(LangTypeBytes, {}));
  // (const), and var without a number, carry no image at all, unlike (bytes).
  EXPECT_TRUE(parse_expression("(const)").nodes[0].constant.empty());
  EXPECT_TRUE(parse_expression("(var)").nodes[0].constant.empty());
  EXPECT_EQ(parse_expression("(op -3 (i64 1))").nodes[0].operator_id, -3);
  const StoredTree convert = parse_expression("(convert 4 (str \"x\"))");
  EXPECT_EQ(convert.nodes[0].constant, constant_image(LangTypeInt64, {4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(convert.nodes[0].children[0], 1);
}

TEST(ExpressionWriter, MalformedExpressionsAreRefusedWithTheirPlace) {
  // Each text fails a different check. For example, '(add 1 2)' fails because bare numbers are not
  // arguments, '(op 200)' is above 127, '()' has no name where one is expected, and '\n' is not an
  // escape.
  const std::vector<const char*> malformed = {
      "",
      "i64 1",
      "(i64 1",
      "(i64 1))",
      "(i64 x)",
      "(i64 1) (i64 2)",
      "(frobnicate (i64 1))",
      "(add (i64 1) (i64 2) (i64 3) (i64 4))",
      "(add 1 2)",
      "(i32 4294967296)",
      "(i32 10.0.1)",
      "(i32 10.0.0.256)",
      "(mac 00:11:22)",
      "(bytes abc)",
      "(str \"open)",
      "(str \"\\n\")",
      "(op 200)",
      "()",
  };
  for (const char* text : malformed) {
    EXPECT_THROW(parse_expression(text), MalformedExpression) << text;
  }
  // The message carries the reason, here the unknown operator's name.
  try {
    parse_expression("(add (i64 1) (nope))");
    FAIL() << "no exception";
  } catch (const MalformedExpression& error) {
    EXPECT_NE(std::string(error.what()).find("unknown operator 'nope'"), std::string::npos) << error.what();
  }
}

TEST(ExpressionWriter, OverridesBreakTheBlobWhereAsked) {
  // 20 + 10 + 8 is the second node's length field: the area start, the first node's 10 bytes, then
  // kind, operator and three children. The overrides replace only these fields.
  StoredTree tree = parse_expression("(not (i64 1))");
  tree.node_count = 5;
  tree.magic = 0;
  tree.nodes[1].offset = 0xFFFFFFF8;
  tree.nodes[1].constant_length = 3;
  const Bytes blob = tree.build();
  EXPECT_EQ(read_le32(blob.data()), 0u);
  EXPECT_EQ(read_le32(blob.data() + 4), 5u);
  EXPECT_EQ(read_le32(blob.data() + 16), 0xFFFFFFF8u);
  EXPECT_EQ(read_le16(blob.data() + 20 + 10 + 8), 3u);
}

TEST(ExpressionWriter, CapacityOfAnImproperTreeIsRefused) {
  StoredTree tree = parse_expression("(not (i64 1))");
  // Pointing the constant at itself makes the capacity walk reach index 1 twice.
  tree.nodes[1].children[0] = 1;
  EXPECT_THROW(required_stack_capacity(tree), std::invalid_argument);
}

TEST(ExpressionPrinter, PrintsWhatTheWriterWroteInItsOwnSpelling) {
  const char* texts[] = {
      "(const)",
      "(i64 -5)",
      "(i64 9223372036854775807)",
      "(i32 167772161)",
      "(mac 00:11:22:33:44:55)",
      "(str \"a \\\"quoted\\\" \\\\ text\")",
      "(str \"\")",
      "(bytes)",
      "(bytes 0a0b0c)",
      "(var)",
      "(var 5)",
      "(call 2 (i64 1) _ (i64 3))",
      "(convert 4 (var 1))",
      "(op 99 (var 1))",
      "(op -1)",
      "(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))",
      "(cond (not (var 1)) (neg (i64 2)) (bitnot (i64 3)))",
      "(or _ _ (var 1))",
  };
  // Writing each canonical text and printing it back must give the same text.
  for (const char* text : texts) EXPECT_EQ(print_expression(write_expression(text)), text) << text;
}

// Spaces, dotted quads, hex numbers, uppercase MAC digits and numbered ops that have names all
// print in the writer's canonical form.
TEST(ExpressionPrinter, OtherSpellingsPrintInTheWritersOwn) {
  EXPECT_EQ(print_expression(write_expression("( i32 10.0.0.1 )")), "(i32 167772161)");
  EXPECT_EQ(print_expression(write_expression("(i64 0x10)")), "(i64 16)");
  EXPECT_EQ(print_expression(write_expression("(mac 00:AA:22:33:44:55)")), "(mac 00:aa:22:33:44:55)");
  EXPECT_EQ(print_expression(write_expression("(op 14 (var 1) (var 2))")), "(and (var 1) (var 2))");
}

TEST(ExpressionPrinter, TreesNoTextGivesDoNotPrint) {
  const auto broken = [](const std::function<void(StoredTree&)>& edit) {
    StoredTree tree = parse_expression("(add (var 1) (var 2))");
    edit(tree);
    return tree.build();
  };
  // Each edit gives bytes that either fail a printer check or print a text whose rewrite differs,
  // as with another stack capacity or an unreached node.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"a node kind other than 0", broken([](StoredTree& t) { t.nodes[1].kind = 1; })},
      {"a shared node", broken([](StoredTree& t) { t.nodes[0].children[1] = 1; })},
      {"a cycle", broken([](StoredTree& t) { t.nodes[1].children[0] = 1; })},
      {"another stack capacity", broken([](StoredTree& t) { t.stack_capacity = 9; })},
      {"another magic", broken([](StoredTree& t) { t.magic = 1; })},
      {"a node that is not reached", broken([](StoredTree& t) { t.nodes.push_back(StoredNode{}); })},
      {"an offset beyond the blob", broken([](StoredTree& t) { t.nodes[2].offset = 1000; })},
      {"a child beyond the count", broken([](StoredTree& t) { t.nodes[0].children[0] = 7; })},
      {"a constant on an operator", broken([](StoredTree& t) { t.nodes[0].constant = constant_image(1, Bytes(8)); })},
      {"a constant of an unknown type",
       broken([](StoredTree& t) { t.nodes[1] = {.operator_id = 2, .constant = constant_image(9, Bytes(4))}; })},
      {"a text beyond ASCII", broken([](StoredTree& t) {
         t.nodes[1] = {.operator_id = 2, .constant = constant_image(2, Bytes{0xE9, 0})};
       })},
      {"no bytes", Bytes{}},
      {"a header alone", Bytes(12, 0)},
  };
  for (const auto& [what, stored] : cases) EXPECT_EQ(print_expression(stored), std::nullopt) << what;
}

}  // namespace
