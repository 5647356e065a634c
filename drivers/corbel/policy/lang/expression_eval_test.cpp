/*
 * Tests the filter-expression evaluator by writing expressions from text, loading them into trees
 * and evaluating them, first node by node and then through the stored-expression entry points that
 * reduce a result to a truth value. A table of operator cases checks each operator's result or
 * failure status, and a second table checks that And and Or stop at the first deciding argument.
 * Further tests cover the value stack: its capacity, its release on failure and its pool
 * allocations. The last group drives LangExpressionEvaluateStored and LangExpressionEvaluateTree
 * through a prepare callback that records each request and may refuse it, and counts the debug
 * lines the evaluator logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corbel/access_checks.h"
#include "expression_test_support.h"
#include "km/control/pool.h"
#include "policy/lang/expression.h"
#include "sd87/expression_writer.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;
using namespace expression_testing;
using lang_value_testing::data_of;
using sd87::writer::parse_expression;
using sd87::writer::StoredTree;
using sd87::writer::write_expression;

using ExpressionOperatorTest = CorbelTest;
using ExpressionLazyTest = CorbelTest;
using ExpressionStackTest = CorbelTest;
using ExpressionEvaluateTest = CorbelTest;

// ---- The operator table

struct OperatorCase {
  // Expression text in the writer's syntax, parsed and evaluated by EachOperatorWithTypedOperands.
  const char* expression;
  const char* expected;  // a constant whose value the result must equal (type and data), or null
  NTSTATUS status;       // when `expected` is null
};

// A case that must succeed with a value equal in type and data to the `expected` constant.
OperatorCase gives(const char* expression, const char* expected) { return {expression, expected, STATUS_SUCCESS}; }
// A case that must fail; `expected` stays null so the test compares the status instead.
OperatorCase fails(const char* expression, NTSTATUS status) { return {expression, nullptr, status}; }

// Written as (name operands...) or (op id operands...), with `_` for an empty child slot; the
// group comments name each operator's id.
const std::vector<OperatorCase> kOperators = {
    // 0, 1 and ids outside the table have no routine
    fails("(none)", STATUS_NOT_IMPLEMENTED),
    fails("(reserved (i64 1))", STATUS_NOT_IMPLEMENTED),
    fails("(op 28 (i64 1))", STATUS_NOT_IMPLEMENTED),
    fails("(op -1)", STATUS_NOT_IMPLEMENTED),
    fails("(op 127 (i64 1) (i64 2))", STATUS_NOT_IMPLEMENTED),
    // 2 Const
    gives("(i64 -5)", "(i64 -5)"),
    gives("(str \"abc\")", "(str \"abc\")"),
    fails("(const)", STATUS_INVALID_PARAMETER),
    // 3 Convert: to the type numbered by the constant
    gives("(convert 4 (str \"10.0.0.1\"))", "(i32 10.0.0.1)"),
    gives("(convert 2 (i64 -42))", "(str \"-42\")"),
    gives("(convert 1 (i32 0xFFFFFFFF))", "(i64 4294967295)"),
    gives("(convert 1 (i64 7))", "(i64 7)"),  // same type: the value itself
    fails("(convert 0 (i64 7))", STATUS_NOT_IMPLEMENTED),
    fails("(convert (i64 7))", STATUS_NOT_IMPLEMENTED),  // no constant: type 0
    fails("(convert 6 (i64 7))", STATUS_NOT_IMPLEMENTED),
    fails("(convert -1 (i64 7))", STATUS_NOT_IMPLEMENTED),
    fails("(convert 4)", STATUS_INVALID_PARAMETER),
    // 6 Add: equal types only
    gives("(add (i64 2) (i64 3))", "(i64 5)"),
    gives("(add (i64 0x7FFFFFFFFFFFFFFF) (i64 1))", "(i64 -9223372036854775808)"),
    gives("(add (i32 0xFFFFFFFF) (i32 2))", "(i32 1)"),
    gives("(add (mac ff:ff:ff:ff:ff:ff) (mac 00:00:00:00:00:02))", "(mac 00:00:00:00:00:01)"),
    gives("(add (str \"ab\") (str \"cd\"))", "(str \"abcd\")"),
    gives("(add (str \"\") (str \"x\"))", "(str \"x\")"),
    gives("(add (bytes 0102) (bytes 03))", "(bytes 010203)"),
    gives("(add (bytes) (bytes))", "(bytes)"),
    fails("(add (i64 1) (i32 1))", STATUS_INVALID_PARAMETER),
    fails("(add (i64 1))", STATUS_INVALID_PARAMETER),
    // 7 Sub: as the type of a, types not compared
    gives("(sub (i64 1) (i32 1))", "(i64 0)"),
    gives("(sub (i32 0) (i32 1))", "(i32 0xFFFFFFFF)"),
    gives("(sub (i64 -9223372036854775808) (i64 1))", "(i64 0x7FFFFFFFFFFFFFFF)"),
    fails("(sub (str \"a\") (i64 1))", STATUS_NOT_IMPLEMENTED),
    fails("(sub (bytes 01) (bytes 01))", STATUS_NOT_IMPLEMENTED),
    // 8 Neg: always a 64-bit value
    gives("(neg (i64 5))", "(i64 -5)"),
    gives("(neg (i32 5))", "(i64 -5)"),
    gives("(neg (i64 -9223372036854775808))", "(i64 -9223372036854775808)"),
    // 9 Mul, wrapping
    gives("(mul (i64 3) (i64 -4))", "(i64 -12)"),
    gives("(mul (i64 0x4000000000000000) (i64 4))", "(i64 0)"),
    gives("(mul (i32 0x10000) (i32 0x10000))", "(i64 0x100000000)"),
    // 10 Div, 11 Mod: truncated, the remainder with the sign of a
    gives("(div (i64 7) (i64 2))", "(i64 3)"),
    gives("(div (i64 -7) (i64 2))", "(i64 -3)"),
    gives("(div (i64 -9223372036854775808) (i64 -1))", "(i64 -9223372036854775808)"),
    fails("(div (i64 7) (i64 0))", STATUS_INTEGER_DIVIDE_BY_ZERO),
    gives("(mod (i64 -7) (i64 2))", "(i64 -1)"),
    gives("(mod (i64 7) (i64 -2))", "(i64 1)"),
    gives("(mod (i64 -9223372036854775808) (i64 -1))", "(i64 0)"),
    fails("(mod (i64 7) (i64 0))", STATUS_INTEGER_DIVIDE_BY_ZERO),
    // 12 Cond
    gives("(cond (i64 1) (str \"y\") (str \"n\"))", "(str \"y\")"),
    gives("(cond (i64 0) (str \"y\") (str \"n\"))", "(str \"n\")"),
    gives("(cond (i32 0x100) (i64 1) (i64 2))", "(i64 1)"),
    fails("(cond (i64 1) (i64 2))", STATUS_INVALID_PARAMETER),
    // 13 Or, 14 And: 1 or 0
    gives("(or (i64 0) (i64 5))", "(i64 1)"),
    gives("(or (i64 0) (i64 0) (i64 0))", "(i64 0)"),
    gives("(or (i64 0) (i64 0) (bytes 01))", "(i64 1)"),
    gives("(and (i64 2) (i32 3))", "(i64 1)"),
    gives("(and (i64 1) (i64 0))", "(i64 0)"),
    gives("(and (i64 1) (i64 1) (i64 0))", "(i64 0)"),
    gives("(and (i64 1))", "(i64 1)"),
    gives("(or)", "(i64 0)"),
    gives("(and)", "(i64 1)"),
    // 15 Not
    gives("(not (i64 0))", "(i64 1)"),
    gives("(not (i32 7))", "(i64 0)"),
    gives("(not (str \"12\"))", "(i64 1)"),  // a text reads as the number 0
    fails("(not)", STATUS_INVALID_PARAMETER),
    // 16 to 19: as the type of a
    gives("(bitor (i32 0xF0) (i32 0x0F))", "(i32 0xFF)"),
    gives("(bitor (i32 0xF0) (i64 0x100000001))", "(i32 0xF1)"),
    gives("(bitxor (i64 6) (i64 3))", "(i64 5)"),
    gives("(bitand (mac ff:00:ff:00:ff:00) (i64 0xFFFF))", "(mac 00:00:00:00:ff:00)"),
    fails("(bitand (str \"a\") (i64 1))", STATUS_NOT_IMPLEMENTED),
    gives("(bitnot (i32 0))", "(i32 0xFFFFFFFF)"),
    gives("(bitnot (i64 0))", "(i64 -1)"),
    gives("(bitnot (mac 00:00:00:00:00:00))", "(mac ff:ff:ff:ff:ff:ff)"),
    fails("(bitnot (bytes 00))", STATUS_NOT_IMPLEMENTED),
    // 20 to 25: comparisons of equal types
    gives("(eq (i32 10.0.0.1) (i32 0x0A000001))", "(i64 1)"),
    gives("(eq (str \"abc\") (str \"abd\"))", "(i64 0)"),
    gives("(ne (str \"abc\") (str \"abd\"))", "(i64 1)"),
    gives("(lt (str \"abc\") (str \"abd\"))", "(i64 1)"),
    gives("(lt (str \"ab\") (str \"abc\"))", "(i64 1)"),
    gives("(gt (bytes 0201) (bytes 02))", "(i64 1)"),
    gives("(ge (mac 00:00:00:00:00:01) (mac 00:00:00:00:00:01))", "(i64 1)"),
    gives("(le (i64 2) (i64 1))", "(i64 0)"),
    gives("(lt (i64 -9223372036854775808) (i64 1))",
          "(i64 1)"),  // values, not a wrapping difference
    gives("(gt (i64 0x7FFFFFFFFFFFFFFF) (i64 -1))", "(i64 1)"),
    gives("(gt (i32 0xFFFFFFFF) (i32 1))",
          "(i64 1)"),  // 32-bit values are unsigned
    fails("(eq (i64 1) (i32 1))", STATUS_INVALID_PARAMETER),
    fails("(lt (i64 1))", STATUS_INVALID_PARAMETER),
    // 26, 27: shifts by the count modulo 64
    gives("(shr (i64 -8) (i64 1))", "(i64 -4)"),
    gives("(shr (i64 -1) (i64 64))", "(i64 -1)"),
    gives("(shr (i32 0x80000000) (i64 31))", "(i64 1)"),
    gives("(shl (i64 1) (i64 65))", "(i64 2)"),
    gives("(shl (i64 1) (i64 63))", "(i64 -9223372036854775808)"),
    // nested
    gives("(add (mul (i64 2) (i64 3)) (sub (i64 10) (i64 4)))", "(i64 12)"),
};

// Each case gets its own tree and stack from evaluate(), which also checks that the stack is empty
// afterwards, so one case cannot affect the next.
TEST_F(ExpressionOperatorTest, EachOperatorWithTypedOperands) {
  for (const OperatorCase& c : kOperators) {
    SCOPED_TRACE(c.expression);
    Evaluation result = evaluate(c.expression);
    // A failing case checks only its status; evaluate() has already checked that no value came
    // back.
    if (c.expected == nullptr) {
      EXPECT_EQ(result.status, c.status);
      continue;
    }
    // ASSERT stops this test at the first unexpected failure, because the dereferences below would
    // otherwise read a null value.
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    Evaluation expected = evaluate(c.expected);
    ASSERT_EQ(expected.status, STATUS_SUCCESS);
    EXPECT_EQ(result.value->type, expected.value->type);
    // data_of compares raw bytes, so wrapped results such as (i32 0xFFFFFFFF) must match bit for
    // bit.
    EXPECT_EQ(data_of(result.value.get()), data_of(expected.value.get()));
  }
}

// Every id from 0 below kLangOperatorCount must find an entry whose own id is that index, so
// lookup is a direct index into the table.
TEST_F(ExpressionOperatorTest, TheTableIsIndexedById) {
  for (LONG id = 0; id < kLangOperatorCount; ++id) {
    ASSERT_NE(LangOperatorLookup(id), nullptr);
    EXPECT_EQ(LangOperatorLookup(id)->id, id);
    // Ids up to LangOpReserved have no routine, which is why (none) and (reserved ...) fail with
    // STATUS_NOT_IMPLEMENTED in the table above.
    EXPECT_EQ(LangOperatorLookup(id)->routine == nullptr, id <= LangOpReserved);
    // Only Or and And carry a lazy routine; every other operator gets all its children evaluated
    // first.
    EXPECT_EQ(LangOperatorLookup(id)->lazy != nullptr, id == LangOpOr || id == LangOpAnd);
  }
  // Lookups outside the table return null instead of an entry, on both sides of the range.
  EXPECT_EQ(LangOperatorLookup(-1), nullptr);
  EXPECT_EQ(LangOperatorLookup(kLangOperatorCount), nullptr);
}

// Evaluates the tree by hand so the test can compare the result pointer with the tree's own
// constant.
TEST_F(ExpressionOperatorTest, ConstAndCondHandOutTheirValuesThemselves) {
  Tree tree = load(write_expression("(cond (i64 1) (str \"y\") (i64 2))"));
  LangValueStack* stack = nullptr;
  ASSERT_EQ(LangValueStack_Allocate(tree->stack_capacity, &stack), STATUS_SUCCESS);
  LangEvalEnv env = {stack, nullptr, nullptr};
  LangValue* value = nullptr;
  ASSERT_EQ(LangEvaluateNode(tree->root, &env, &value), STATUS_SUCCESS);
  // The condition 1 picks the second child, and the result is that child's constant object itself
  // rather than a new value.
  EXPECT_EQ(value, tree->root->children[1]->constant);
  // The evaluation hands the caller a reference, so the test releases it while the tree keeps its
  // own.
  obj_release(value);
  LangValueStack_Free(stack);
}

// Variable 5 is set as a 32-bit 6, so the result must be the very object the accessor stored.
TEST_F(ExpressionOperatorTest, VariablesAndCallsGoToTheAccessors) {
  TestAccessors accessors;
  accessors.set(5, LangTypeInt32, lang_value_testing::int32_data(6));
  Evaluation variable = evaluate("(var 5)", &accessors);
  ASSERT_EQ(variable.status, STATUS_SUCCESS);
  EXPECT_EQ(variable.value.get(), accessors.variables[5].get());
  // One evaluation of (var 5) reaches the variable accessor exactly once.
  EXPECT_EQ(accessors.variable_calls[5], 1);

  // Variables from kFirstFailingVariable up fail, and that status is returned unchanged.
  Evaluation failing = evaluate("(var 100)", &accessors);
  EXPECT_EQ(failing.status, kFailingAccessor);

  // Function 1 sums its arguments: 2 plus 6 from variable 5 gives 8, so the empty slot adds
  // nothing to the sum.
  Evaluation call = evaluate("(call 1 (i64 2) _ (var 5))", &accessors);
  ASSERT_EQ(call.status, STATUS_SUCCESS);
  EXPECT_EQ(LangValue_GetNumber(call.value.get()), 8);
  EXPECT_EQ(accessors.function_calls[1], 1);
  // Only function 1 is answered; function 2 fails with the accessor's status.
  EXPECT_EQ(evaluate("(call 2)", &accessors).status, kFailingAccessor);
}

// With no accessor table in the environment, variables and calls fail with STATUS_NOT_IMPLEMENTED
// instead of being skipped.
TEST_F(ExpressionOperatorTest, WithoutAccessorsVariablesAndCallsCannotBeEvaluated) {
  EXPECT_EQ(evaluate("(var 5)").status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(evaluate("(call 1 (i64 1))").status, STATUS_NOT_IMPLEMENTED);

  TestAccessors accessors;
  Tree tree = load(write_expression("(add (var 1) (call 1))"));
  LangValueStack* stack = nullptr;
  ASSERT_EQ(LangValueStack_Allocate(tree->stack_capacity, &stack), STATUS_SUCCESS);
  // A table is present but both of its routines are null, which must fail the same way as a
  // missing table even though a context is given.
  const LangAccessorTable empty = {nullptr, nullptr};
  LangEvalEnv env = {stack, &empty, &accessors};
  LangValue* value = nullptr;
  EXPECT_EQ(LangEvaluateNode(tree->root, &env, &value), STATUS_NOT_IMPLEMENTED);
  // On failure no value is returned, and the Add has popped everything it pushed.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(stack->count, 0u);
  LangValueStack_Free(stack);
}

// Type 9 is a type number the operators do not handle; the stored data stays a valid 64-bit
// number.
TEST_F(ExpressionOperatorTest, AConstantOfAnUnknownTypeFailsTheOperatorsThatNeedItsType) {
  StoredTree tree = parse_expression("(add (i64 1) (i64 2))");
  // Rewrites only the constant's image, so the tree's shape and its written stack capacity stay as
  // parsed.
  tree.nodes[1].constant = sd87::writer::constant_image(9, lang_value_testing::int64_data(1));
  tree.nodes[2].constant = sd87::writer::constant_image(9, lang_value_testing::int64_data(2));
  EXPECT_EQ(evaluate(tree.build()).status, STATUS_NOT_IMPLEMENTED);
  // Equality also needs its operands' type and fails the same way, even though both operands have
  // the same type number.
  tree.nodes[0].operator_id = LangOpEq;
  EXPECT_EQ(evaluate(tree.build()).status, STATUS_NOT_IMPLEMENTED);
  tree.nodes[0].operator_id = LangOpConvert;
  tree.nodes[0].children[1] = 0;
  EXPECT_EQ(evaluate(tree.build()).status,
            STATUS_NOT_IMPLEMENTED);  // no constant: target type 0
}

// ---- Lazy And and Or

struct LazyCase {
  // Evaluated with variable 1 set to 0 and variable 2 set to 7; other variables below 100 read as
  // 0.
  const char* expression;
  // And and Or give a 64-bit 1 or 0, checked against this number.
  std::int64_t result;
  // The test checks only that each was read at least once, not an exact count.
  std::vector<LONG64> evaluated;      // variables read, once each
  std::vector<LONG64> not_evaluated;  // variables never read
};

// Variable 1 is 0, variable 2 is 7, variables 100 and up fail.
const std::vector<LazyCase> kLazy = {
    {"(and (var 1) (var 2))", 0, {1}, {2}},
    {"(and (var 2) (var 1) (var 3))", 0, {2, 1}, {3}},
    {"(or (var 2) (var 1))", 1, {2}, {1}},
    {"(or (var 1) (var 1) (var 2))", 1, {2}, {}},
    // both stop at the first empty slot
    {"(and (var 2) _ (var 1))", 1, {2}, {1}},
    {"(or (var 1) _ (var 2))", 0, {1}, {2}},
    // a failing argument ends either with false
    {"(or (var 100) (var 2))", 0, {100}, {2}},
    {"(and (var 100) (var 2))", 0, {100}, {2}},
    {"(and (var 2) (var 101) (var 3))", 0, {2, 101}, {3}},
    {"(or (var 1) (var 101) (var 2))", 0, {1, 101}, {2}},
    // nested: the inner And is never reached
    {"(or (var 2) (and (var 3) (var 4)))", 1, {2}, {3, 4}},
    {"(and (var 1) (not (var 100)))", 0, {1}, {100}},
};

// A new TestAccessors for each case, so the call counts start at zero.
TEST_F(ExpressionLazyTest, TheRightSideIsNotEvaluatedWhenTheLeftDecides) {
  for (const LazyCase& c : kLazy) {
    SCOPED_TRACE(c.expression);
    TestAccessors accessors;
    accessors.set_number(1, 0);
    accessors.set_number(2, 7);
    Evaluation result = evaluate(c.expression, &accessors);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.value->type, LangTypeInt64);
    EXPECT_EQ(LangValue_GetNumber(result.value.get()), c.result);
    // Read counts are how the test tells which arguments were reached, since a skipped argument
    // leaves its count at zero.
    for (LONG64 id : c.evaluated) EXPECT_GE(accessors.variable_calls[id], 1) << "variable " << id;
    for (LONG64 id : c.not_evaluated) EXPECT_EQ(accessors.variable_calls[id], 0) << "variable " << id;
  }
}

// Both And expressions have a true first argument; only the kind of second argument differs.
TEST_F(ExpressionLazyTest, AFailedArgumentIsToldFromAnAbsentOne) {
  TestAccessors accessors;
  // absent: the And holds; failed: it does not
  EXPECT_EQ(LangValue_GetNumber(evaluate("(and (i64 1) _)", &accessors).value.get()), 1);
  // Variable 100 fails, and the And turns that failure into a successful 0 instead of passing the
  // status on.
  EXPECT_EQ(LangValue_GetNumber(evaluate("(and (i64 1) (var 100))", &accessors).value.get()), 0);
  // an And whose only argument fails never lets a rule match
  BOOLEAN holds = TRUE;
  // Callbacks with the accessor table and context already filled in and marked ready, so the
  // stored-expression path needs no prepare routine.
  AccessCheckCallbacks callbacks{};
  callbacks.accessors = TestAccessors::kTable;
  callbacks.accessor_context = &accessors;
  callbacks.accessors_ready = 1;
  callbacks.accessor_context_ready = 1;
  const auto blob = write_expression("(and (var 100))");
  ASSERT_EQ(LangExpressionEvaluateStored(blob.data(), static_cast<ULONG>(blob.size()), &callbacks, &holds),
            STATUS_SUCCESS);
  // The call itself succeeds; only the truth is false.
  EXPECT_FALSE(holds);
}

// ---- The value stack

TEST_F(ExpressionStackTest, TheWrittenCapacityIsEnoughAndOneLessIsNot) {
  // For each expression without And or Or, the capacity the writer computed must suffice and one
  // entry less must fail with STATUS_UNSUCCESSFUL.
  TestAccessors accessors;
  for (const char* text :
       {"(not (i64 1))", "(add (i64 1) (add (i64 2) (i64 3)))", "(cond (var 1) (add (i64 1) (i64 2)) (neg (i64 3)))",
        "(call 1 (i64 1) (call 1 (i64 2) (i64 3) (i64 4)) (i64 5))"}) {
    SCOPED_TRACE(text);
    const StoredTree tree = parse_expression(text);
    const auto blob = tree.build();
    // The stack is sized explicitly from the writer's computed capacity, not from the tree loaded
    // from the blob.
    EXPECT_EQ(evaluate(blob, &accessors, tree.stack_capacity).status, STATUS_SUCCESS);
    // Guards the subtraction below against wrapping a capacity of 0.
    ASSERT_GT(tree.stack_capacity, 0u);
    EXPECT_EQ(evaluate(blob, &accessors, tree.stack_capacity - 1).status, STATUS_UNSUCCESSFUL);
  }
}

// Under And and Or a full stack is a failed argument, which makes either false.
TEST_F(ExpressionStackTest, AFullStackUnderAndMakesItFalse) {
  TestAccessors accessors;
  accessors.set(5, LangTypeInt32, lang_value_testing::int32_data(6));
  accessors.set_number(7, 1024);
  const StoredTree tree = parse_expression("(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))");
  // The two operands of each comparison are on the stack together, so the written capacity is 2.
  ASSERT_EQ(tree.stack_capacity, 2u);
  Evaluation enough = evaluate(tree.build(), &accessors, 2);
  ASSERT_EQ(enough.status, STATUS_SUCCESS);
  EXPECT_EQ(LangValue_GetNumber(enough.value.get()), 1);
  // With one entry the comparison's second push fails, the And treats that as a failed argument,
  // and the status stays success with a 0 result.
  Evaluation short_of_one = evaluate(tree.build(), &accessors, 1);
  ASSERT_EQ(short_of_one.status, STATUS_SUCCESS);
  EXPECT_EQ(LangValue_GetNumber(short_of_one.value.get()), 0);
}

// Overwrites the written capacity with 0 so the Not cannot push its child's value.
TEST_F(ExpressionStackTest, ACapacityOfZeroFailsARootWithAChild) {
  StoredTree tree = parse_expression("(not (i64 0))");
  tree.stack_capacity = 0;
  const auto blob = tree.build();
  EXPECT_EQ(evaluate(blob).status, STATUS_UNSUCCESSFUL);
  AccessCheckCallbacks callbacks{};
  BOOLEAN holds = TRUE;
  // The stored-expression path reports success and a false truth even though the evaluation
  // failed.
  ASSERT_EQ(LangExpressionEvaluateStored(blob.data(), static_cast<ULONG>(blob.size()), &callbacks, &holds),
            STATUS_SUCCESS);
  EXPECT_FALSE(holds);
  // The failure is logged once with its status.
  EXPECT_EQ(count_lines("LangExpressionEvaluate failed: 0xC0000001"), 1u);
  // a leaf root needs no stack
  EXPECT_EQ(evaluate(write_expression("(i64 1)"), nullptr, 0).status, STATUS_SUCCESS);
}

// A stack sized by hand, so the test can check its count after a failed evaluation.
TEST_F(ExpressionStackTest, ValuesLeftOnTheStackAreReleasedWithIt) {
  LangValueStack* stack = nullptr;
  ASSERT_EQ(LangValueStack_Allocate(2, &stack), STATUS_SUCCESS);
  // A failing second child: the first child's value was pushed and must be popped and released.
  Tree tree = load(write_expression("(add (i64 1) (var 100))"));
  TestAccessors accessors;
  LangEvalEnv env = {stack, &TestAccessors::kTable, &accessors};
  LangValue* value = nullptr;
  // The Add pushed 1 before variable 100 failed; the failure status passes through unchanged.
  EXPECT_EQ(LangEvaluateNode(tree->root, &env, &value), kFailingAccessor);
  // A count of 0 shows the Add popped and released its first operand on the failure path too.
  EXPECT_EQ(stack->count, 0u);
  LangValueStack_Free(stack);
}

// Counts allocations under the pool tag of the stack entries.
TEST_F(ExpressionStackTest, EachPushTakesOneEntryOfItsOwnAllocator) {
  const ULONG tag = km::pool_tag("teei");
  const auto before = km::control::pool_stats(tag);
  // Four pushes (1, then 2 and 3 for the inner add, then its result), at most three entries in use at once:
  // the fourth reuses an entry the pops returned to the lookaside list.
  EXPECT_EQ(evaluate("(add (i64 1) (add (i64 2) (i64 3)))").status, STATUS_SUCCESS);
  const auto after = km::control::pool_stats(tag);
  // Three allocations for four pushes, because the fourth reuses an entry that an earlier pop
  // returned to the lookaside list.
  EXPECT_EQ(after.allocations - before.allocations, 3u);

  // With allocations under the tag failing, the first push fails with
  // STATUS_INSUFFICIENT_RESOURCES.
  km::control::fail_allocations(tag, true);
  EXPECT_EQ(evaluate("(add (i64 1) (i64 2))").status, STATUS_INSUFFICIENT_RESOURCES);
  // Reset so that the tests after this one can allocate stack entries again.
  km::control::fail_allocations(tag, false);
}

// ---- The expression step

struct Preparation {
  // Every request code passed to prepare, in the order of the calls.
  std::vector<ULONG> requests;
  // When false, the accessor-table request is refused and leaves the callbacks unchanged.
  bool answer_accessors = true;
  bool answer_context = true;
  // The context handed out for the context request; its call counts show whether any accessor ran.
  TestAccessors accessors;
};

// Stands in for the prepare routine: it records the request, then fills in and marks ready the
// accessor table or its context, unless that answer is turned off.
BOOLEAN prepare(ULONG code, AccessCheckCallbacks* callbacks) {
  auto* preparation = static_cast<Preparation*>(callbacks->prepare_context);
  preparation->requests.push_back(code);
  if (code == AccessCheckFillAccessors) {
    if (!preparation->answer_accessors) return FALSE;
    callbacks->accessors = TestAccessors::kTable;
    callbacks->accessors_ready = 1;
    return TRUE;
  }
  if (code == AccessCheckFillAccessorContext) {
    if (!preparation->answer_context) return FALSE;
    callbacks->accessor_context = &preparation->accessors;
    callbacks->accessor_context_ready = 1;
    return TRUE;
  }
  // Any other request code is refused.
  return FALSE;
}

// Callbacks with only the prepare routine and its context set, so the evaluator must ask for both
// the table and the context.
AccessCheckCallbacks callbacks_of(Preparation* preparation) {
  AccessCheckCallbacks callbacks{};
  callbacks.prepare = prepare;
  callbacks.prepare_context = preparation;
  return callbacks;
}

// Writes the expression, evaluates it through the stored-expression path, and expects that call to
// succeed whatever the truth.
BOOLEAN holds(std::string_view text, AccessCheckCallbacks* callbacks) {
  const auto blob = write_expression(text);
  // 2 is neither TRUE nor FALSE, so a result that is never written cannot pass for FALSE.
  BOOLEAN result = 2;
  EXPECT_EQ(LangExpressionEvaluateStored(blob.data(), static_cast<ULONG>(blob.size()), callbacks, &result),
            STATUS_SUCCESS);
  return result;
}

// A null tree, a null blob, or a blob of length 0 all hold and succeed, even without callbacks.
TEST_F(ExpressionEvaluateTest, NoTreeAlwaysHolds) {
  EXPECT_TRUE(LangExpressionEvaluateTree(nullptr, nullptr));
  BOOLEAN result = FALSE;
  EXPECT_EQ(LangExpressionEvaluateStored(nullptr, 0, nullptr, &result), STATUS_SUCCESS);
  EXPECT_TRUE(result);
  const UCHAR byte = 0;
  result = FALSE;
  EXPECT_EQ(LangExpressionEvaluateStored(&byte, 0, nullptr, &result), STATUS_SUCCESS);
  EXPECT_TRUE(result);
}

// Without callbacks even a constant 1 does not hold.
TEST_F(ExpressionEvaluateTest, ATreeWithoutCallbacksNeverHolds) { EXPECT_FALSE(holds("(i64 1)", nullptr)); }

// The final value is converted to a number and is true when that number is non-zero, with a
// variable-based And at the end.
TEST_F(ExpressionEvaluateTest, TheResultIsReducedToATruth) {
  struct TruthCase {
    const char* expression;
    bool holds;
  };
  const std::vector<TruthCase> cases = {
      {"(i64 0)", false},
      {"(i64 -1)", true},
      {"(str \"12\")", true},  // converted by the decimal parse
      {"(str \"abc\")", false},
      {"(i32 0)", false},
      {"(i32 10.0.0.1)", true},
      {"(mac 00:00:00:00:00:01)", true},
      {"(bytes 00)", false},
      {"(bytes 0001)", true},
      {"(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))", true},
      {"(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1025)))", false},
  };
  for (const TruthCase& c : cases) {
    SCOPED_TRACE(c.expression);
    // A fresh Preparation for each case, with variable 5 a 32-bit 6 and variable 7 equal to 1024.
    Preparation preparation;
    preparation.accessors.set(5, LangTypeInt32, lang_value_testing::int32_data(6));
    preparation.accessors.set_number(7, 1024);
    AccessCheckCallbacks callbacks = callbacks_of(&preparation);
    EXPECT_EQ(holds(c.expression, &callbacks) != FALSE, c.holds);
  }
}

// Type 7 is a type with no conversion to a number, so the value cannot be reduced to a truth.
TEST_F(ExpressionEvaluateTest, AValueOfATypeWithoutConversionDoesNotHold) {
  StoredTree tree = parse_expression("(i64 1)");
  tree.nodes[0].constant = sd87::writer::constant_image(7, lang_value_testing::int64_data(1));
  const auto blob = tree.build();
  Preparation preparation;
  AccessCheckCallbacks callbacks = callbacks_of(&preparation);
  BOOLEAN result = TRUE;
  ASSERT_EQ(LangExpressionEvaluateStored(blob.data(), static_cast<ULONG>(blob.size()), &callbacks, &result),
            STATUS_SUCCESS);
  // The call succeeds, and the truth is false.
  EXPECT_FALSE(result);
}

// The first evaluation asks once for the table and once for the context and marks both ready in
// the callbacks.
TEST_F(ExpressionEvaluateTest, TheAccessorsAreFetchedOnlyWhileNotReady) {
  Preparation preparation;
  AccessCheckCallbacks callbacks = callbacks_of(&preparation);
  EXPECT_TRUE(holds("(i64 1)", &callbacks));
  EXPECT_EQ(preparation.requests, (std::vector<ULONG>{1, 2}));
  EXPECT_TRUE(holds("(i64 1)", &callbacks));
  // The second evaluation reuses the same callbacks, so nothing new is requested.
  EXPECT_EQ(preparation.requests, (std::vector<ULONG>{1, 2})) << "both facts were already there";

  // No prepare routine at all: constants still evaluate, but nothing can supply accessors.
  AccessCheckCallbacks without_routine{};
  EXPECT_TRUE(holds("(i64 1)", &without_routine));
  EXPECT_EQ(holds("(var 1)", &without_routine), FALSE) << "no accessors: the variable cannot be read";
}

// Refusing the accessor table does not stop the context request, yet the evaluation still does not
// hold.
TEST_F(ExpressionEvaluateTest, AFailedAccessorTableRequestStillAsksForTheContextAndFails) {
  Preparation preparation;
  preparation.answer_accessors = false;
  AccessCheckCallbacks callbacks = callbacks_of(&preparation);
  EXPECT_FALSE(holds("(i64 1)", &callbacks));
  EXPECT_EQ(preparation.requests, (std::vector<ULONG>{1, 2}));
  EXPECT_EQ(count_lines("Error accessing expression evaluation callbacks"), 1u);
  // count_lines must match whole lines, because this message begins with the one counted just
  // above.
  EXPECT_EQ(count_lines("Error accessing expression evaluation callbacks context"), 0u);
  // No accessor ran, because the constant needs none.
  EXPECT_EQ(preparation.accessors.total_calls(), 0);
}

// Here the table is given but the context is refused; only the context message is logged.
TEST_F(ExpressionEvaluateTest, AFailedContextRequestFails) {
  Preparation preparation;
  preparation.answer_context = false;
  AccessCheckCallbacks callbacks = callbacks_of(&preparation);
  EXPECT_FALSE(holds("(i64 1)", &callbacks));
  EXPECT_EQ(count_lines("Error accessing expression evaluation callbacks context"), 1u);
  EXPECT_EQ(count_lines("Error accessing expression evaluation callbacks"), 0u);
}

// Each case fails in a different way, and each must log exactly one line with its status and not
// hold.
TEST_F(ExpressionEvaluateTest, FailuresAreLoggedOnceAndDoNotHold) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"(none)", "LangExpressionEvaluate failed: 0xC0000002"},
      {"(add (i64 1) (i32 1))", "LangExpressionEvaluate failed: 0xC000000D"},
      {"(var 100)", "LangExpressionEvaluate failed: 0xC0000225"},
      {"(not (div (i64 1) (i64 0)))", "LangExpressionEvaluate failed: 0xC0000094"},
  };
  for (const auto& [expression, line] : cases) {
    SCOPED_TRACE(expression);
    // Clears the earlier cases' lines, so each count covers this case only.
    clear_debug_lines();
    Preparation preparation;
    AccessCheckCallbacks callbacks = callbacks_of(&preparation);
    EXPECT_FALSE(holds(expression, &callbacks));
    EXPECT_EQ(count_lines(line), 1u);
  }
}

// A tree with a null root fails with a logged status and does not hold.
TEST_F(ExpressionEvaluateTest, ATreeWithoutARootFails) {
  LangExpressionTree tree = {nullptr, 0};
  Preparation preparation;
  AccessCheckCallbacks callbacks = callbacks_of(&preparation);
  EXPECT_FALSE(LangExpressionEvaluateTree(&tree, &callbacks));
  EXPECT_EQ(count_lines("LangExpressionEvaluate failed: 0xC000000D"), 1u);
}

// Flipping a bit of the first byte makes the blob one the loader rejects.
TEST_F(ExpressionEvaluateTest, AMalformedStoredTreeIsNotEvaluated) {
  Bytes blob = write_expression("(i64 1)");
  blob[0] ^= 1;
  BOOLEAN result = 7;
  EXPECT_EQ(LangExpressionEvaluateStored(blob.data(), static_cast<ULONG>(blob.size()), nullptr, &result),
            STATUS_INVALID_PARAMETER);
  // A rejected blob leaves the result as it was.
  EXPECT_EQ(result, 7);
  // The same rejection happens when no result pointer is given.
  EXPECT_EQ(LangExpressionEvaluateStored(blob.data(), static_cast<ULONG>(blob.size()), nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
}

}  // namespace
