// Evaluation of filter expressions: the operator table over typed values, the bounded value stack, the
// depth-first evaluator with its lazy And and Or, and the expression step of an access check, which fetches
// the caller's accessors through its callbacks block and reduces the tree's value to a truth.
//
// Kernel mode, at the caller's IRQL up to DISPATCH_LEVEL, on any number of processors at once: trees and
// their constants are shared read-only, and each evaluation has its own stack and values, from non-paged
// memory. The accessors are called on the evaluating thread.

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/access_checks.h"
#include "km/rtl.h"
#include "km/status.h"
#include "policy/lang/expression.h"

namespace {

// ---- The value stack

struct StackEntry {
  LIST_ENTRY links;
  LangValue* value;
};

// Every pushed value takes one entry, so the entries come from per-processor caches rather than from the
// pool.
FixedAlloc stack_entries = {NonPagedPool, sizeof(StackEntry), km::pool_tag("teei"), kFixedAllocPerCpu};

// Takes the caller's reference to `value` on success only.
NTSTATUS stack_push(LangValueStack* stack, LangValue* value) {
  if (stack == nullptr) return STATUS_INVALID_PARAMETER;
  if (stack->count >= stack->capacity) return STATUS_UNSUCCESSFUL;
  auto* entry = static_cast<StackEntry*>(fixed_alloc(&stack_entries));
  if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  entry->value = value;
  InsertTailList(&stack->entries, &entry->links);
  ++stack->count;
  return STATUS_SUCCESS;
}

// Hands the top value's reference to the caller.
NTSTATUS stack_pop(LangValueStack* stack, LangValue** value) {
  if (stack == nullptr || IsListEmpty(&stack->entries)) return STATUS_NO_MORE_ENTRIES;
  auto* entry = CONTAINING_RECORD(RemoveTailList(&stack->entries), StackEntry, links);
  *value = entry->value;
  fixed_free(&stack_entries, entry);
  --stack->count;
  return STATUS_SUCCESS;
}

// ---- Operator helpers

LONG64 number_of(const LangValue* value) { return LangValue_GetNumber(value); }

NTSTATUS make_int64(ULONG64 number, LangValue** out) { return LangValue_FromInt64(number, out); }
NTSTATUS make_truth(bool holds, LangValue** out) { return LangValue_FromInt64(holds ? 1 : 0, out); }

NTSTATUS take_reference(LangValue* value, LangValue** out) {
  return objex_assign(value, reinterpret_cast<PVOID*>(out));
}

// Two value bodies' data one after the other, as a new value of `type`.
NTSTATUS concatenate(ULONG type, const UCHAR* first, ULONG64 first_length, const UCHAR* second, ULONG64 second_length,
                     LangValue** out) {
  const ULONG64 length = first_length + second_length;
  // A value whose length a 32-bit field cannot hold is refused as too large to allocate.
  if (length > ULONG{0xFFFFFFFF}) return STATUS_INSUFFICIENT_RESOURCES;
  LangValue* value;
  NTSTATUS status = LangValue_Create(type, nullptr, static_cast<ULONG>(length), &value);
  if (!NT_SUCCESS(status)) return status;
  auto* data = reinterpret_cast<UCHAR*>(value + 1);
  if (first_length != 0) RtlCopyMemory(data, first, first_length);
  if (second_length != 0) RtlCopyMemory(data + first_length, second, second_length);
  *out = value;
  return STATUS_SUCCESS;
}

// ---- Operator routines; the table checked the argument count against the row's minimum.

NTSTATUS op_const(LangOpContext* context) {
  if (context->constant == nullptr) return STATUS_INVALID_PARAMETER;
  return take_reference(context->constant, context->out);
}

NTSTATUS op_convert(LangOpContext* context) {
  LangValue* a = context->arguments[0];
  const ULONG64 target = context->constant != nullptr ? LangValue_GetBits(context->constant) : 0;
  if (a->type == target) return take_reference(a, context->out);
  if (a->type >= kLangTypeTableSize || target >= kLangTypeTableSize) return STATUS_NOT_IMPLEMENTED;
  const LangConversionRoutine convert = LangConversionTable[a->type][target];
  if (convert == nullptr) return STATUS_NOT_IMPLEMENTED;
  return convert(a, context->out);
}

NTSTATUS op_variable(LangOpContext* context) {
  if (context->accessors == nullptr || context->accessors->variable == nullptr) return STATUS_NOT_IMPLEMENTED;
  return context->accessors->variable(context->accessor_context, context->constant, context->out);
}

NTSTATUS op_call(LangOpContext* context) {
  if (context->accessors == nullptr || context->accessors->function == nullptr) return STATUS_NOT_IMPLEMENTED;
  return context->accessors->function(context->accessor_context, context->constant, context->arguments,
                                      context->argument_count, context->out);
}

NTSTATUS op_add(LangOpContext* context) {
  const LangValue* a = context->arguments[0];
  const LangValue* b = context->arguments[1];
  if (a->type != b->type) return STATUS_INVALID_PARAMETER;
  switch (a->type) {
    case LangTypeInt64:
    case LangTypeMac:
    case LangTypeInt32:
      return LangValue_FromNumber(a->type, LangValue_GetBits(a) + LangValue_GetBits(b), context->out);
    case LangTypeString: {
      ULONG a_count;
      ULONG b_count;
      LangValue_GetString(a, &a_count);
      LangValue_GetString(b, &b_count);
      return concatenate(LangTypeString, LangValue_GetData(a), ULONG64{a_count} * sizeof(WCHAR), LangValue_GetData(b),
                         ULONG64{b_count} * sizeof(WCHAR), context->out);
    }
    case LangTypeBytes:
      return concatenate(LangTypeBytes, LangValue_GetData(a), a->length, LangValue_GetData(b), b->length, context->out);
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

NTSTATUS op_sub(LangOpContext* context) {
  const LangValue* a = context->arguments[0];
  return LangValue_FromNumber(a->type, LangValue_GetBits(a) - LangValue_GetBits(context->arguments[1]), context->out);
}

// Unsigned arithmetic: results wrap at 64 bits instead of overflowing.
NTSTATUS op_neg(LangOpContext* context) {
  return make_int64(0 - LangValue_GetBits(context->arguments[0]), context->out);
}

NTSTATUS op_mul(LangOpContext* context) {
  return make_int64(LangValue_GetBits(context->arguments[0]) * LangValue_GetBits(context->arguments[1]), context->out);
}

// A zero divisor fails the evaluation (the condition is then false) rather than faulting; the most negative
// number divided by -1 wraps to itself, with remainder 0, where the processor would trap.
NTSTATUS op_div(LangOpContext* context) {
  const LONG64 a = number_of(context->arguments[0]);
  const LONG64 b = number_of(context->arguments[1]);
  if (b == 0) return STATUS_INTEGER_DIVIDE_BY_ZERO;
  if (b == -1) return make_int64(0 - static_cast<ULONG64>(a), context->out);
  return make_int64(static_cast<ULONG64>(a / b), context->out);
}

NTSTATUS op_mod(LangOpContext* context) {
  const LONG64 a = number_of(context->arguments[0]);
  const LONG64 b = number_of(context->arguments[1]);
  if (b == 0) return STATUS_INTEGER_DIVIDE_BY_ZERO;
  if (b == -1) return make_int64(0, context->out);
  return make_int64(static_cast<ULONG64>(a % b), context->out);
}

NTSTATUS op_cond(LangOpContext* context) {
  LangValue* chosen = number_of(context->arguments[0]) != 0 ? context->arguments[1] : context->arguments[2];
  return take_reference(chosen, context->out);
}

// The eager forms of Or and And, for completeness of the table: the evaluator always takes the lazy ones.
NTSTATUS op_or(LangOpContext* context) {
  bool holds = false;
  for (ULONG64 i = 0; i < context->argument_count; ++i) holds = holds || number_of(context->arguments[i]) != 0;
  return make_truth(holds, context->out);
}

NTSTATUS op_and(LangOpContext* context) {
  bool holds = true;
  for (ULONG64 i = 0; i < context->argument_count; ++i) holds = holds && number_of(context->arguments[i]) != 0;
  return make_truth(holds, context->out);
}

NTSTATUS op_not(LangOpContext* context) { return make_truth(number_of(context->arguments[0]) == 0, context->out); }

NTSTATUS op_bitwise(LangOpContext* context) {
  const LangValue* a = context->arguments[0];
  const ULONG64 b = LangValue_GetBits(context->arguments[1]);
  ULONG64 result;
  switch (context->operator_id) {
    case LangOpBitOr:
      result = LangValue_GetBits(a) | b;
      break;
    case LangOpBitXor:
      result = LangValue_GetBits(a) ^ b;
      break;
    default:
      result = LangValue_GetBits(a) & b;
      break;
  }
  return LangValue_FromNumber(a->type, result, context->out);
}

NTSTATUS op_bitnot(LangOpContext* context) {
  const LangValue* a = context->arguments[0];
  return LangValue_FromNumber(a->type, ~LangValue_GetBits(a), context->out);
}

NTSTATUS op_compare(LangOpContext* context) {
  LONG order;
  NTSTATUS status = LangValue_Compare(context->arguments[0], context->arguments[1], &order);
  if (!NT_SUCCESS(status)) return status;
  bool holds;
  switch (context->operator_id) {
    case LangOpEq:
      holds = order == 0;
      break;
    case LangOpNe:
      holds = order != 0;
      break;
    case LangOpGt:
      holds = order > 0;
      break;
    case LangOpGe:
      holds = order >= 0;
      break;
    case LangOpLt:
      holds = order < 0;
      break;
    default:
      holds = order <= 0;
      break;
  }
  return make_truth(holds, context->out);
}

constexpr ULONG64 kShiftMask = 63;

NTSTATUS op_shr(LangOpContext* context) {
  const LONG64 shifted = number_of(context->arguments[0]) >> (LangValue_GetBits(context->arguments[1]) & kShiftMask);
  return make_int64(static_cast<ULONG64>(shifted), context->out);
}

NTSTATUS op_shl(LangOpContext* context) {
  return make_int64(LangValue_GetBits(context->arguments[0]) << (LangValue_GetBits(context->arguments[1]) & kShiftMask),
                    context->out);
}

// ---- Lazy routines. Each stops at the first absent argument slot.

NTSTATUS lazy_or(LangLazyContext* context) {
  for (ULONG k = 0;; ++k) {
    LangValue* argument = nullptr;
    NTSTATUS status = context->evaluate_argument(context->argument_context, k, &argument);
    if (!NT_SUCCESS(status) || argument == nullptr) return make_truth(false, context->out);
    const bool holds = number_of(argument) != 0;
    obj_release(argument);
    if (holds) return make_truth(true, context->out);
  }
}

// An argument that cannot be evaluated makes the And false: taking it for an absent one would make the And
// true, and a rule would match because its expression could not be evaluated.
NTSTATUS lazy_and(LangLazyContext* context) {
  for (ULONG k = 0;; ++k) {
    LangValue* argument = nullptr;
    NTSTATUS status = context->evaluate_argument(context->argument_context, k, &argument);
    if (!NT_SUCCESS(status)) return make_truth(false, context->out);
    if (argument == nullptr) return make_truth(true, context->out);
    const bool holds = number_of(argument) != 0;
    obj_release(argument);
    if (!holds) return make_truth(false, context->out);
  }
}

// The argument evaluator of lazy routines: child `index` of the node, in the node's environment.
struct LazyArguments {
  const LangExpressionNode* node;
  LangEvalEnv* env;
};

NTSTATUS evaluate_argument(PVOID context, ULONG index, LangValue** out) {
  *out = nullptr;
  const auto* arguments = static_cast<const LazyArguments*>(context);
  if (index >= kLangNodeChildren || arguments->node->children[index] == nullptr) return STATUS_SUCCESS;
  return LangEvaluateNode(arguments->node->children[index], arguments->env, out);
}

NTSTATUS evaluate_lazy(const LangExpressionNode* node, const LangOperator* row, LangEvalEnv* env, LangValue** out) {
  LazyArguments arguments = {node, env};
  LangValue* result = nullptr;
  LangLazyContext context = {static_cast<ULONG>(node->operator_id),
                             node->constant,
                             evaluate_argument,
                             &arguments,
                             env->accessor_context,
                             &result};
  NTSTATUS status = row->lazy(&context);
  if (!NT_SUCCESS(status)) {
    obj_release(result);
    return status;
  }
  if (result == nullptr) return STATUS_UNSUCCESSFUL;
  *out = result;
  return STATUS_SUCCESS;
}

// The present children's values in slot order, through the stack. Every value this node pushed is popped
// again, whatever happens.
NTSTATUS evaluate_arguments(const LangExpressionNode* node, LangEvalEnv* env, LangValue** arguments, ULONG64* count) {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG64 pushed = 0;
  for (const LangExpressionNode* child : node->children) {
    if (child == nullptr) continue;
    LangValue* value = nullptr;
    status = LangEvaluateNode(child, env, &value);
    if (!NT_SUCCESS(status)) break;
    if (value == nullptr) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    status = stack_push(env->stack, value);
    if (!NT_SUCCESS(status)) {
      obj_release(value);
      break;
    }
    ++pushed;
  }
  // The last value pushed becomes the last argument.
  for (ULONG64 i = pushed; i > 0; --i) {
    NTSTATUS popped = stack_pop(env->stack, &arguments[i - 1]);
    if (!NT_SUCCESS(popped) && NT_SUCCESS(status)) status = popped;
  }
  *count = pushed;
  return status;
}

VOID release_arguments(LangValue** arguments, ULONG64 count) {
  for (ULONG64 i = 0; i < count; ++i) obj_release(arguments[i]);
}

NTSTATUS evaluate_eager(const LangExpressionNode* node, const LangOperator* row, LangEvalEnv* env, LangValue** out) {
  LangValue* arguments[kLangNodeChildren] = {};
  ULONG64 count = 0;
  NTSTATUS status = evaluate_arguments(node, env, arguments, &count);
  if (NT_SUCCESS(status)) {
    if (row == nullptr || row->routine == nullptr) {
      status = STATUS_NOT_IMPLEMENTED;
    } else if (count < row->min_arguments) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      LangValue* result = nullptr;
      LangOpContext context = {static_cast<ULONG>(node->operator_id),
                               node->constant,
                               arguments,
                               count,
                               env->accessors,
                               env->accessor_context,
                               &result};
      status = row->routine(&context);
      if (NT_SUCCESS(status) && result == nullptr) status = STATUS_UNSUCCESSFUL;
      if (NT_SUCCESS(status)) {
        *out = result;
      } else {
        obj_release(result);
      }
    }
  }
  release_arguments(arguments, count);
  return status;
}

// The expression's value reduced to a truth: a number as it is, any other type through its conversion to a
// number; no conversion, or a failed one, is false.
bool truth_of(const LangValue* value) {
  if (value->type == LangTypeInt64) return number_of(value) != 0;
  if (value->type >= kLangTypeTableSize) return false;
  const LangConversionRoutine convert = LangConversionTable[value->type][LangTypeInt64];
  if (convert == nullptr) return false;
  LangValue* number = nullptr;
  if (!NT_SUCCESS(convert(value, &number))) return false;
  const bool holds = number_of(number) != 0;
  obj_release(number);
  return holds;
}

NTSTATUS evaluate_tree(const LangExpressionTree* tree, AccessCheckCallbacks* callbacks, LangValue** out) {
  if (tree->root == nullptr) return STATUS_INVALID_PARAMETER;
  LangValueStack* stack;
  NTSTATUS status = LangValueStack_Allocate(tree->stack_capacity, &stack);
  if (!NT_SUCCESS(status)) return status;
  LangEvalEnv env = {stack, &callbacks->accessors, callbacks->accessor_context};
  status = LangEvaluateNode(tree->root, &env, out);
  LangValueStack_Free(stack);
  return status;
}

}  // namespace

GVI_FIXED_ALLOC("teei", stack_entries);

const LangOperator LangOperatorTable[kLangOperatorCount] = {
    {LangOpNone, nullptr, 0, nullptr},         {LangOpReserved, nullptr, 0, nullptr},
    {LangOpConst, op_const, 0, nullptr},       {LangOpConvert, op_convert, 1, nullptr},
    {LangOpVariable, op_variable, 0, nullptr}, {LangOpCall, op_call, 0, nullptr},
    {LangOpAdd, op_add, 2, nullptr},           {LangOpSub, op_sub, 2, nullptr},
    {LangOpNeg, op_neg, 1, nullptr},           {LangOpMul, op_mul, 2, nullptr},
    {LangOpDiv, op_div, 2, nullptr},           {LangOpMod, op_mod, 2, nullptr},
    {LangOpCond, op_cond, 3, nullptr},         {LangOpOr, op_or, 2, lazy_or},
    {LangOpAnd, op_and, 2, lazy_and},          {LangOpNot, op_not, 1, nullptr},
    {LangOpBitOr, op_bitwise, 2, nullptr},     {LangOpBitXor, op_bitwise, 2, nullptr},
    {LangOpBitAnd, op_bitwise, 2, nullptr},    {LangOpBitNot, op_bitnot, 1, nullptr},
    {LangOpEq, op_compare, 2, nullptr},        {LangOpNe, op_compare, 2, nullptr},
    {LangOpGt, op_compare, 2, nullptr},        {LangOpGe, op_compare, 2, nullptr},
    {LangOpLt, op_compare, 2, nullptr},        {LangOpLe, op_compare, 2, nullptr},
    {LangOpShr, op_shr, 2, nullptr},           {LangOpShl, op_shl, 2, nullptr},
};

const LangOperator* LangOperatorLookup(LONG id) {
  if (id < 0 || id >= kLangOperatorCount) return nullptr;
  return &LangOperatorTable[id];
}

NTSTATUS LangValueStack_Allocate(ULONG64 capacity, LangValueStack** stack) {
  if (stack == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID block;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, sizeof(LangValueStack), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<LangValueStack*>(block);
  created->capacity = capacity;
  created->count = 0;
  InitializeListHead(&created->entries);
  *stack = created;
  return STATUS_SUCCESS;
}

VOID LangValueStack_Free(LangValueStack* stack) {
  if (stack == nullptr) return;
  LangValue* value;
  while (NT_SUCCESS(stack_pop(stack, &value))) obj_release(value);
  mem_free_n(&gTbanAlloc, stack);
}

NTSTATUS LangEvaluateNode(const LangExpressionNode* node, LangEvalEnv* env, LangValue** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (node == nullptr || env == nullptr) return STATUS_INVALID_PARAMETER;
  const LangOperator* row = LangOperatorLookup(node->operator_id);
  if (row != nullptr && row->lazy != nullptr) return evaluate_lazy(node, row, env, out);
  return evaluate_eager(node, row, env, out);
}

BOOLEAN LangExpressionEvaluateTree(const LangExpressionTree* tree, AccessCheckCallbacks* callbacks) {
  if (tree == nullptr) return TRUE;
  if (callbacks == nullptr) return FALSE;
  // Both requests are made even when the first fails, so the caller sees each failure logged.
  bool accessors_failed = false;
  if (callbacks->accessors_ready == 0 && callbacks->prepare != nullptr &&
      !callbacks->prepare(AccessCheckFillAccessors, callbacks)) {
    LOG_ERR("Error accessing expression evaluation callbacks");
    accessors_failed = true;
  }
  if (callbacks->accessor_context_ready == 0 && callbacks->prepare != nullptr &&
      !callbacks->prepare(AccessCheckFillAccessorContext, callbacks)) {
    LOG_ERR("Error accessing expression evaluation callbacks context");
    return FALSE;
  }
  if (accessors_failed) return FALSE;

  LangValue* result = nullptr;
  NTSTATUS status = evaluate_tree(tree, callbacks, &result);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("LangExpressionEvaluate", status);
    return FALSE;
  }
  const bool holds = truth_of(result);
  obj_release(result);
  return holds ? TRUE : FALSE;
}

NTSTATUS LangExpressionEvaluateStored(const VOID* blob, ULONG length, AccessCheckCallbacks* callbacks,
                                      BOOLEAN* result) {
  if (result == nullptr) return STATUS_INVALID_PARAMETER;
  LangExpressionTree* tree = nullptr;
  NTSTATUS status = DeserializeExpressionTree(blob, length, &tree);
  if (!NT_SUCCESS(status)) return status;
  *result = LangExpressionEvaluateTree(tree, callbacks);
  obj_release(tree);
  return STATUS_SUCCESS;
}
