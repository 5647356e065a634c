// Filter expressions of access rules: the stored tree that the policy service compiles into a rule record,
// its loading into reference-counted node objects, the operator table over typed values, and the evaluator
// with its bounded value stack. The leaves that are facts of the traffic come from the caller's accessors (a
// `LangAccessorTable` with its context), so the same trees serve every kind of check.
//
// Kernel mode. Loading runs when a rule is loaded (PASSIVE_LEVEL in practice, but nothing in it needs more
// than DISPATCH_LEVEL); trees are read-only afterwards and evaluated at the caller's IRQL, up to
// DISPATCH_LEVEL, on any number of processors at once.
#pragma once

#include "corbel/access_checks.h"
#include "km/list.h"
#include "km/types.h"
#include "policy/lang/lang_value_ops.h"
#include "sd87/expression_format.h"

// Trees of the policy service are proper trees a few levels deep; loading, evaluation and the release of a
// tree recurse once per level on a kernel stack, so deeper trees are refused.
constexpr ULONG kLangTreeMaxDepth = 64;

// ---- Loaded trees

struct LangExpressionNode {
  LONG kind;                                        // kept from the stored node; evaluation does not use it
  LONG operator_id;                                 // sign-extended from the stored byte
  LangExpressionNode* children[kLangNodeChildren];  // referenced; null when absent
  LangValue* constant;                              // referenced; null when absent
};

// Owned by the access rule that carries it.
struct LangExpressionTree {
  LangExpressionNode* root;  // referenced
  ULONG stack_capacity;      // D: how many values may wait on the stack at once
};

// ---- Evaluation

// The values computed and not yet consumed by their operator, most recent last. A block of the general
// allocator; its entries come from a per-processor cached fixed-size allocator.
struct LangValueStack {
  ULONG64 capacity;
  ULONG64 count;
  LIST_ENTRY entries;
};

struct LangEvalEnv {
  LangValueStack* stack;
  const LangAccessorTable* accessors;  // may be null: variables and calls then fail
  PVOID accessor_context;
};

// What every operator routine receives.
struct LangOpContext {
  ULONG operator_id;
  LangValue* constant;  // the node's, or null
  LangValue* const* arguments;
  ULONG64 argument_count;
  const LangAccessorTable* accessors;
  PVOID accessor_context;
  LangValue** out;  // receives a new value
};

// Evaluates argument `index` (0 to 2) of a lazy operator. Success with a new value in *out; success with null
// for an absent argument (no child in the slot, or an index above 2); the failure's status when the argument
// could not be evaluated.
using LangArgumentEvaluator = NTSTATUS (*)(PVOID context, ULONG index, LangValue** out);

// What a lazy routine receives: it takes its arguments one by one, only as far as it needs them.
struct LangLazyContext {
  ULONG operator_id;
  LangValue* constant;
  LangArgumentEvaluator evaluate_argument;
  PVOID argument_context;
  PVOID accessor_context;
  LangValue** out;
};

using LangOperatorRoutine = NTSTATUS (*)(LangOpContext* context);
using LangLazyRoutine = NTSTATUS (*)(LangLazyContext* context);

struct LangOperator {
  LONG id;
  LangOperatorRoutine routine;  // null: the operator cannot be evaluated
  ULONG64 min_arguments;
  LangLazyRoutine lazy;  // when present it is used instead of the routine
};

// Row i has id i.
extern const LangOperator LangOperatorTable[kLangOperatorCount];

// The row of `id`, or null outside 0 to 27.
const LangOperator* LangOperatorLookup(LONG id);

// Loads a stored tree. A null blob or a length of 0 is success with no tree (*tree null).
// STATUS_INVALID_PARAMETER for a malformed tree: too short, wrong magic, an offset table or node beyond the
// blob, D above N, a child index at or above N, a node reached twice (shared or in a cycle), a tree deeper
// than kLangTreeMaxDepth, or a constant image that is short or lies beyond the blob. Allocation failures
// with their status. *tree is written only on success.
NTSTATUS DeserializeExpressionTree(const VOID* blob, ULONG length, LangExpressionTree** tree);

// The value stack of one evaluation; LangValueStack_Free releases the values left on it.
NTSTATUS LangValueStack_Allocate(ULONG64 capacity, LangValueStack** stack);
VOID LangValueStack_Free(LangValueStack* stack);

// Evaluates one node and, through it, its subtree. *out is cleared first and receives a new value only on
// success.
NTSTATUS LangEvaluateNode(const LangExpressionNode* node, LangEvalEnv* env, LangValue** out);

// The expression step of an access check, over the tree the rule carries (null when it carries none): TRUE
// when there is no tree or the tree evaluates to a non-zero number with the accessors the callbacks provide
// (fetched through the preparation routine unless they are ready); FALSE otherwise, failures included.
BOOLEAN LangExpressionEvaluateTree(const LangExpressionTree* tree, AccessCheckCallbacks* callbacks);

// Loads a stored tree and takes the expression step over it, before any rule carries it: the status of the
// load (the tree then not evaluated), and on success the step's answer in *result.
NTSTATUS LangExpressionEvaluateStored(const VOID* blob, ULONG length, AccessCheckCallbacks* callbacks, BOOLEAN* result);
