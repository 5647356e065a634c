/*
 * Tests of DeserializeExpressionTree built on a stored-tree writer. Expressions are parsed into an
 * editable stored form, raw fields are optionally changed, and the result is built into a blob and
 * loaded. Positive tests check that kinds, operator ids, child slots, constants and the depth
 * bound come through as stored. A table of malformed blobs must each be refused without touching
 * the out pointer. Allocation failures are injected by pool tag, and the sample trees that seed
 * the fuzz target must all load.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "expression_test_support.h"
#include "km/control/pool.h"
#include "policy/lang/expression.h"
#include "sd87/expression_writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using corbel_testing::CorbelTest;
using namespace expression_testing;
using lang_value_testing::data_of;
using sd87::writer::constant_image;
using sd87::writer::parse_expression;
using sd87::writer::StoredTree;
using sd87::writer::write_expression;

using ExpressionTreeTest = CorbelTest;

// A chain of `nots` Not nodes over a constant: nots + 1 levels.
std::string chain(int nots) {
  // Worked example: chain(2) gives "(not (not (i64 0)))", two Not nodes over one constant, three
  // levels in all.
  std::string text;
  for (int i = 0; i < nots; ++i) text += "(not ";
  text += "(i64 0)";
  text += std::string(static_cast<size_t>(nots), ')');
  return text;
}

TEST_F(ExpressionTreeTest, NoBlobIsNoTree) {
  // The out pointer starts at 1 rather than null, so the test can tell whether the loader wrote
  // it. A null blob is success with no tree even when the length is not zero.
  LangExpressionTree* tree = reinterpret_cast<LangExpressionTree*>(1);
  EXPECT_EQ(DeserializeExpressionTree(nullptr, 12, &tree), STATUS_SUCCESS);
  EXPECT_EQ(tree, nullptr);
  const Bytes blob = write_expression("(i64 1)");
  tree = reinterpret_cast<LangExpressionTree*>(1);
  // A length of 0 over a real blob is also no tree: the empty check comes before the header or the
  // magic is read.
  EXPECT_EQ(DeserializeExpressionTree(blob.data(), 0, &tree), STATUS_SUCCESS);
  EXPECT_EQ(tree, nullptr);
  // A null out pointer is refused before anything else, even for a well-formed blob.
  EXPECT_EQ(DeserializeExpressionTree(blob.data(), static_cast<ULONG>(blob.size()), nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ExpressionTreeTest, NodesKeepTheirFieldsChildrenAndConstants) {
  // "_" leaves child slot 1 empty. The stored kind is set to -2 (byte 0xFE) to show it comes back
  // sign-extended through signed char, although evaluation does not use it.
  StoredTree stored = parse_expression("(cond (var 5) _ (str \"ab\"))");
  stored.nodes[0].kind = -2;
  Tree tree = load(stored.build());
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->stack_capacity, 2u);
  const LangExpressionNode* root = tree->root;
  EXPECT_EQ(root->kind, -2);
  EXPECT_EQ(root->operator_id, LangOpCond);
  EXPECT_EQ(root->constant, nullptr);
  ASSERT_NE(root->children[0], nullptr);
  EXPECT_EQ(root->children[1], nullptr);
  ASSERT_NE(root->children[2], nullptr);
  EXPECT_EQ(root->children[0]->operator_id, LangOpVariable);
  EXPECT_EQ(LangValue_GetNumber(root->children[0]->constant), 5);
  const LangValue* text = root->children[2]->constant;
  EXPECT_EQ(text->type, LangTypeString);
  // String constants hold UTF-16 little-endian units, so "ab" is the four data bytes a, 0, b, 0.
  EXPECT_EQ(data_of(text), (Bytes{'a', 0, 'b', 0}));
}

TEST_F(ExpressionTreeTest, OperatorIdsAreSignExtended) {
  Tree tree = load(write_expression("(op -3 (i64 1))"));
  ASSERT_NE(tree, nullptr);
  // The stored byte is 0xFD; the loader reads it through signed char, so it becomes -3, not 253.
  EXPECT_EQ(tree->root->operator_id, -3);
}

TEST_F(ExpressionTreeTest, AConstantImageIsCopiedVerbatimOffsetIncluded) {
  StoredTree stored = parse_expression("(i64 0)");
  // type 5, 2 data bytes at offset 3 of a capacity of 8
  Bytes image = {5, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0, 0, 0};
  stored.nodes[0].constant = image;
  stored.nodes[0].constant_length = static_cast<uint16_t>(image.size() + 5);  // L may exceed the image
  Bytes blob = stored.build();
  // Five extra bytes keep the whole declared length of 29 inside the blob, so only the rule that L
  // may exceed the 24-byte image is exercised.
  blob.insert(blob.end(), 5, 0xEE);
  Tree tree = load(blob);
  ASSERT_NE(tree, nullptr);
  const LangValue* value = tree->root->constant;
  EXPECT_EQ(value->offset, 3u);
  EXPECT_EQ(value->capacity, 8u);
  EXPECT_EQ(data_of(value), (Bytes{0xAA, 0xBB}));
}

TEST_F(ExpressionTreeTest, TheDepthBoundIsInclusive) {
  // The root loads at depth 1. chain(63) has 64 levels, so its deepest node sits at depth 64,
  // which passes the `depth > kLangTreeMaxDepth` test. chain(64) reaches depth 65 and is refused.
  EXPECT_NE(load(write_expression(chain(static_cast<int>(kLangTreeMaxDepth) - 1))), nullptr);
  EXPECT_EQ(load(write_expression(chain(static_cast<int>(kLangTreeMaxDepth))), STATUS_INVALID_PARAMETER), nullptr);
  // And and Or need no stack, so a deep tree of them is refused for its depth alone.
  std::string ands;
  // 64 nested And nodes: the innermost And's right child lands at depth 65.
  for (ULONG i = 0; i < kLangTreeMaxDepth; ++i) ands += "(and (i64 1) ";
  ands += "(i64 1)" + std::string(kLangTreeMaxDepth, ')');
  EXPECT_EQ(load(write_expression(ands), STATUS_INVALID_PARAMETER), nullptr);
}

// ---- Malformed trees: each is refused with STATUS_INVALID_PARAMETER and leaves nothing behind.

struct MalformedCase {
  const char* why;
  std::function<Bytes()> blob;
};

// The edit works on the parsed stored fields before the blob is built, so counts, offsets and
// indexes can be made to disagree with the real layout.
Bytes edited(const char* text, const std::function<void(StoredTree&)>& edit) {
  StoredTree tree = parse_expression(text);
  edit(tree);
  return tree.build();
}

// A bare 12-byte header with the given fields, followed by zero bytes. With zero nodes the table
// is empty, and loading root index 0 fails its `index >= node_count` check.
Bytes header(uint32_t magic, uint32_t nodes, uint32_t capacity, size_t extra_zero_bytes) {
  Bytes blob(12 + extra_zero_bytes, 0);
  write_le32(blob.data(), magic);
  write_le32(blob.data() + 4, nodes);
  write_le32(blob.data() + 8, capacity);
  return blob;
}

// The wrap cases rely on the loader summing in 64 bits. For a node count of 2^30, the table end is
// 12 + 2^32, far beyond a 28-byte blob, so it is refused; in 32 bits the sum would have wrapped to
// 12 and seemed to fit.
const std::vector<MalformedCase> kMalformed = {
    {"shorter than the header",
     [] {
       Bytes blob = write_expression("(i64 1)");
       // Eleven bytes is one short of the 12-byte header, so the blob is refused before the magic
       // is compared.
       blob.resize(11);
       return blob;
     }},
    {"wrong magic", [] { return edited("(i64 1)", [](StoredTree& t) { t.magic = 0x31746556; }); }},
    {"no nodes", [] { return header(kLangTreeMagic, 0, 0, 16); }},
    {"offset table beyond the blob", [] { return edited("(i64 1)", [](StoredTree& t) { t.node_count = 100; }); }},
    // 4N wraps to 0 in 32 bits: the table would seem to fit
    {"node count 2^30", [] { return header(kLangTreeMagic, 0x40000000, 0, 16); }},
    {"node count 2^32 - 1", [] { return header(kLangTreeMagic, 0xFFFFFFFF, 0, 16); }},
    {"node count 2^30 + 3", [] { return header(kLangTreeMagic, 0x40000003, 0, 16); }},
    {"capacity above the node count",
     [] { return edited("(not (i64 1))", [](StoredTree& t) { t.stack_capacity = 3; }); }},
    {"child index at the node count",
     [] { return edited("(not (i64 1))", [](StoredTree& t) { t.nodes[1].children[0] = 2; }); }},
    {"child index 0xFFFF",
     [] { return edited("(not (i64 1))", [](StoredTree& t) { t.nodes[0].children[0] = 0xFFFF; }); }},
    {"a node that is its own child",
     [] { return edited("(not (not (i64 1)))", [](StoredTree& t) { t.nodes[1].children[0] = 1; }); }},
    {"a cycle of two nodes",
     [] { return edited("(not (not (bitnot (i64 1))))", [](StoredTree& t) { t.nodes[2].children[0] = 1; }); }},
    {"a node shared by two slots",
     [] { return edited("(add (i64 1) (i64 2))", [](StoredTree& t) { t.nodes[0].children[1] = 1; }); }},
    {"a node shared by two parents",
     [] { return edited("(add (not (i64 1)) (not (i64 2)))", [](StoredTree& t) { t.nodes[3].children[0] = 2; }); }},
    {"deeper than the bound", [] { return write_expression(chain(static_cast<int>(kLangTreeMaxDepth))); }},
    {"node offset beyond the area",
     [] { return edited("(not (i64 1))", [](StoredTree& t) { t.nodes[1].offset = 1000; }); }},
    {"node fixed part one byte beyond the area",
     [] {
       return edited("(not (not (i64 1)))", [](StoredTree& t) {
         t.nodes[2].constant.clear();
         // The check is start + 10 against the area size, and here start + 10 ends one byte past
         // the area.
         t.nodes[2].offset = 2 * 10 + 1;  // the last node's 10 bytes would end one byte late
       });
     }},
    // offset + 10 wraps in 32 bits
    {"node offset 0xFFFFFFFC",
     [] { return edited("(not (i64 1))", [](StoredTree& t) { t.nodes[1].offset = 0xFFFFFFFC; }); }},
    {"node offset 0xFFFFFFFF", [] { return edited("(i64 1)", [](StoredTree& t) { t.nodes[0].offset = 0xFFFFFFFF; }); }},
    {"constant length below the image",
     [] { return edited("(i64 1)", [](StoredTree& t) { t.nodes[0].constant_length = 23; }); }},
    {"constant length below the minimum image",
     [] { return edited("(bytes 01)", [](StoredTree& t) { t.nodes[0].constant_length = 19; }); }},
    {"constant whose capacity cannot be read",
     [] {
       return edited("(i64 1)", [](StoredTree& t) {
         // Fifteen bytes leave the capacity field at bytes 12 to 15 one byte short. The declared
         // length of 24 is big enough, so the refusal comes from the capacity read alone.
         t.nodes[0].constant.resize(15);
         t.nodes[0].constant_length = 24;
       });
     }},
    {"constant image beyond the area",
     [] {
       return edited("(i64 1)", [](StoredTree& t) {
         // The capacity can now be read, but the 24-byte image it implies ends one byte beyond the
         // 23 bytes present.
         t.nodes[0].constant.resize(23);
         t.nodes[0].constant_length = 24;
       });
     }},
    // capacity + 16 wraps to 0 in 32 bits, which would make the image seem to need 20 bytes
    {"constant capacity 0xFFFFFFF0",
     [] { return edited("(i64 1)", [](StoredTree& t) { write_le32(t.nodes[0].constant.data() + 12, 0xFFFFFFF0); }); }},
    {"constant capacity 0xFFFFFFFF",
     [] { return edited("(i64 1)", [](StoredTree& t) { write_le32(t.nodes[0].constant.data() + 12, 0xFFFFFFFF); }); }},
    {"constant data beyond its capacity",
     [] { return edited("(i64 1)", [](StoredTree& t) { write_le32(t.nodes[0].constant.data() + 4, 9); }); }},
    {"constant data offset beyond its capacity",
     [] { return edited("(i64 1)", [](StoredTree& t) { write_le32(t.nodes[0].constant.data() + 8, 1); }); }},
    // offset + length wraps to 7 in 32 bits
    {"constant data offset 0xFFFFFFFF",
     [] { return edited("(i64 1)", [](StoredTree& t) { write_le32(t.nodes[0].constant.data() + 8, 0xFFFFFFFF); }); }},
    {"constant length 0xFFFFFFFF",
     [] { return edited("(i64 1)", [](StoredTree& t) { write_le32(t.nodes[0].constant.data() + 4, 0xFFFFFFFF); }); }},
    {"a malformed node deep in the tree",
     [] {
       // A constant length of 1 is below any image, so the fifth node fails after earlier nodes
       // were created; the partial tree must then be released through the root slot.
       return edited("(and (i64 1) (or (i64 0) (i64 1)))", [](StoredTree& t) { t.nodes[4].constant_length = 1; });
     }},
};

// Partly built trees are released: the tear-down's leak check would find any node left.
TEST_F(ExpressionTreeTest, MalformedTreesAreRefused) {
  for (const MalformedCase& c : kMalformed) {
    // The case's reason labels any failure, so a broken case can be named from the test output.
    SCOPED_TRACE(c.why);
    const Bytes blob = c.blob();
    LangExpressionTree* tree = reinterpret_cast<LangExpressionTree*>(1);
    EXPECT_EQ(DeserializeExpressionTree(blob.data(), static_cast<ULONG>(blob.size()), &tree), STATUS_INVALID_PARAMETER);
    // Each case reuses the sentinel 1, so a loader that cleared or set the pointer on failure
    // would be caught here.
    EXPECT_EQ(tree, reinterpret_cast<LangExpressionTree*>(1)) << "the out pointer is written only on success";
  }
}

TEST_F(ExpressionTreeTest, AllocationFailuresAreReportedAndLeaveNothing) {
  const Bytes blob = write_expression("(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))");
  // Failing "teet" stops creation of the tree object. Failing "teeo" stops the root node after the
  // tree exists, so that tree must be released.
  for (const ULONG tag : {km::pool_tag("teet"), km::pool_tag("teeo")}) {
    SCOPED_TRACE(tag);
    km::control::fail_allocations(tag, true);
    LangExpressionTree* tree = nullptr;
    EXPECT_EQ(DeserializeExpressionTree(blob.data(), static_cast<ULONG>(blob.size()), &tree),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(tree, nullptr);
    // Injection is switched off again so the next tag's case, and later tests, start with working
    // allocations.
    km::control::fail_allocations(tag, false);
  }
  // the failure of the fourth node: the three before it are released with the partial tree
  km::control::fail_nth_allocation(km::pool_tag("teeo"), 4);
  LangExpressionTree* tree = nullptr;
  EXPECT_EQ(DeserializeExpressionTree(blob.data(), static_cast<ULONG>(blob.size()), &tree),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(tree, nullptr);
}

// ---- The fuzz target's seeds

TEST_F(ExpressionTreeTest, TheSampleTreesLoad) {
  // Every sample must load; each tree is released right away so none outlives the loop.
  for (const auto& [name, blob] : sd87_testing::sample_expressions()) {
    LangExpressionTree* tree = nullptr;
    EXPECT_EQ(DeserializeExpressionTree(blob.data(), static_cast<ULONG>(blob.size()), &tree), STATUS_SUCCESS) << name;
    EXPECT_NE(tree, nullptr) << name;
    obj_release(tree);
  }
}

// With NP_UPDATE_EXPRESSION_SEEDS=1 in the environment the test writes the seeds instead.
TEST(ExpressionSeeds, TheFuzzSeedsAreTheSampleTrees) {
  testing_support::expect_seeds_are_samples(EXPRESSION_SEED_DIR, ".tree", "NP_UPDATE_EXPRESSION_SEEDS",
                                            sd87_testing::sample_expressions());
}

}  // namespace
