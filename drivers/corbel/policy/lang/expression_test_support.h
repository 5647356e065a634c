// What the filter-expression tests share: accessors that answer from a table and count their calls, and
// evaluation of a written tree down to its value, with the value stack checked empty afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "common/objects.h"
#include "corbel/access_checks.h"
#include "km/status.h"
#include "lang_value_test_support.h"
#include "policy/lang/expression.h"
#include "sd87/expression_writer.h"

namespace expression_testing {

using lang_value_testing::Bytes;
using lang_value_testing::Value;

// Variables 1 to 99 answer with the values set for them (0 when none is set), 100 and up fail with
// kFailingAccessor. Function 1 sums its arguments' numbers as a 64-bit value; other functions fail. Every
// call is counted per identifier.
constexpr NTSTATUS kFailingAccessor = STATUS_NOT_FOUND;
constexpr LONG64 kFirstFailingVariable = 100;

struct TestAccessors {
  std::map<LONG64, Value> variables;
  std::map<LONG64, int> variable_calls;
  std::map<LONG64, int> function_calls;

  void set(LONG64 id, ULONG type, const Bytes& data) { variables[id] = lang_value_testing::make(type, data); }
  void set_number(LONG64 id, std::int64_t number) { set(id, LangTypeInt64, lang_value_testing::int64_data(number)); }
  int total_calls() const {
    int total = 0;
    for (const auto& [id, count] : variable_calls) total += count;
    for (const auto& [id, count] : function_calls) total += count;
    return total;
  }

  static NTSTATUS variable(PVOID context, const LangValue* identifier, LangValue** out) {
    auto* self = static_cast<TestAccessors*>(context);
    const LONG64 id = LangValue_GetNumber(identifier);
    ++self->variable_calls[id];
    if (id >= kFirstFailingVariable) return kFailingAccessor;
    const auto found = self->variables.find(id);
    if (found == self->variables.end()) return LangValue_FromInt64(0, out);
    return objex_assign(found->second.get(), reinterpret_cast<PVOID*>(out));
  }

  static NTSTATUS function(PVOID context, const LangValue* identifier, LangValue* const* arguments,
                           ULONG64 argument_count, LangValue** out) {
    auto* self = static_cast<TestAccessors*>(context);
    const LONG64 id = LangValue_GetNumber(identifier);
    ++self->function_calls[id];
    if (id != 1) return kFailingAccessor;
    ULONG64 sum = 0;
    for (ULONG64 i = 0; i < argument_count; ++i) sum += static_cast<ULONG64>(LangValue_GetNumber(arguments[i]));
    return LangValue_FromInt64(sum, out);
  }

  static constexpr LangAccessorTable kTable = {variable, function};
};

struct ReleaseTree {
  void operator()(LangExpressionTree* tree) const { obj_release(tree); }
};
using Tree = std::unique_ptr<LangExpressionTree, ReleaseTree>;

inline Tree load(const Bytes& blob, NTSTATUS expected = STATUS_SUCCESS) {
  LangExpressionTree* tree = nullptr;
  EXPECT_EQ(DeserializeExpressionTree(blob.data(), static_cast<ULONG>(blob.size()), &tree), expected);
  return Tree(tree);
}

struct Evaluation {
  NTSTATUS status;
  Value value;
};

// Evaluates the root of a written tree with a stack of the tree's capacity (or `capacity`).
inline Evaluation evaluate(const Bytes& blob, TestAccessors* accessors = nullptr,
                           std::optional<ULONG64> capacity = std::nullopt) {
  Tree tree = load(blob);
  if (tree == nullptr) return {STATUS_UNSUCCESSFUL, nullptr};
  LangValueStack* stack = nullptr;
  EXPECT_EQ(LangValueStack_Allocate(capacity.value_or(tree->stack_capacity), &stack), STATUS_SUCCESS);
  LangEvalEnv env = {stack, accessors != nullptr ? &TestAccessors::kTable : nullptr, accessors};
  LangValue* value = nullptr;
  const NTSTATUS status = LangEvaluateNode(tree->root, &env, &value);
  EXPECT_EQ(stack->count, 0u) << "every pushed value is popped by the node that pushed it";
  LangValueStack_Free(stack);
  if (!NT_SUCCESS(status)) {
    EXPECT_EQ(value, nullptr);
  }
  return {status, Value(value)};
}

inline Evaluation evaluate(std::string_view text, TestAccessors* accessors = nullptr) {
  return evaluate(sd87::writer::write_expression(text), accessors);
}

}  // namespace expression_testing
