// The regular-expression glue: PCRE's allocator variables on Corbel's non-paged allocators, the
// header check, SRE_Match_Simple over pcre_exec and the serialization helpers.
//
// The packaged PCRE recurses on the machine stack for each nested backtracking point, so every
// match runs with a recursion limit that keeps it within kPcreStackBudget: a deep match on network
// data then ends as no match instead of running off a kernel stack.
//
// Kernel mode; see corbel/regex.h.

#include "policy/signatures/regex/regex_glue.h"

#include <pcre.h>

#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "corbel/regex.h"
#include "km/pool.h"
#include "km/status.h"

namespace {

// Points PCRE's 8- and 16-bit allocator variables at two non-paged allocators, one for ordinary
// blocks and one for PCRE's stack blocks, and clears its callouts. Attach saves the earlier values
// for Detach to put back and must run before any match. It also asks pcre_exec for its frame size
// and derives from kPcreStackBudget the recursion limit that SRE_Match_Simple passes on every
// match. RegexGlue_CheckPattern checks a serialized header before a pattern is matched, loaded or
// used in place.
const VarAlloc vaPCRENonPaged = {kVarAllocDefaultNonPaged, km::pool_tag("tpna"), NormalPoolPriority, 0};
const VarAlloc vaPCRENonPagedStack = {kVarAllocDefaultNonPaged, km::pool_tag("tpns"), NormalPoolPriority, 0};

// A block from `allocator`; the allocator's line, naming it, when none is left.
void* alloc_from(const VarAlloc& allocator, const char* name, size_t size) {
  PVOID block = nullptr;
  const NTSTATUS status = mem_alloc_n(&allocator, size, &block);
  // On failure the error is logged and PCRE gets a null block.
  if (!NT_SUCCESS(status)) {
    LOG_ERR("mem_alloc_variable(%s failed: 0x%08X", name, static_cast<ULONG>(status));
    return nullptr;
  }
  return block;
}

void free_to(const VarAlloc& allocator, void* block) {
  // A null block is ignored and never reaches mem_free_n.
  if (block != nullptr) mem_free_n(&allocator, block);
}

void* pcre_nonpaged_alloc(size_t size) { return alloc_from(vaPCRENonPaged, "vaPCRENonPaged", size); }
void pcre_nonpaged_free(void* block) { free_to(vaPCRENonPaged, block); }
void* pcre_nonpaged_stack_alloc(size_t size) { return alloc_from(vaPCRENonPagedStack, "vaPCRENonPagedStack", size); }
void pcre_nonpaged_stack_free(void* block) { free_to(vaPCRENonPagedStack, block); }

// PCRE's variables as they were before Corbel started.
struct PcreVariables {
  void* (*malloc8)(size_t);
  void (*free8)(void*);
  void* (*stack_malloc8)(size_t);
  void (*stack_free8)(void*);
  int (*callout8)(pcre_callout_block*);
  void* (*malloc16)(size_t);
  void (*free16)(void*);
  void* (*stack_malloc16)(size_t);
  void (*stack_free16)(void*);
  int (*callout16)(pcre16_callout_block*);
};

// Filled by Attach and read by Detach; as a namespace-scope object it is zeroed, so a Detach
// before any Attach writes null into every variable.
PcreVariables gSavedPcreVariables;
ULONG gRecursionLimit = 0;

}  // namespace

int RegexGlue_CheckPattern(const UCHAR* data, ULONG64 size) {
  if (data == nullptr || size < kPcreHeaderSize) return kPcreErrorNull;
  if (read_le32(data + kPcreMagicOffset) != kPcreMagic) return kPcreErrorBadMagic;
  const ULONG pattern_size = read_le32(data + kPcreSizeOffset);
  // The size field may not claim more bytes than the caller supplied.
  if (pattern_size > size) return kPcreErrorInternal;
  // A serialized pattern must carry no character-table pointer.
  if (read_le64(data + kPcreTablesOffset) != 0) return kPcreErrorInternal;
  const ULONG name_table = read_le16(data + kPcreNameTableOffsetOffset);
  // Both factors and the base are 16-bit, so the sum stays below 2^32 and cannot wrap. Example:
  // name table at 64, entries of 10 bytes, 3 names give a code start of 94, which must lie below
  // the size field.
  const ULONG code_start = name_table + static_cast<ULONG>(read_le16(data + kPcreNameEntrySizeOffset)) *
                                            read_le16(data + kPcreNameCountOffset);
  if (name_table < kPcreHeaderSize || code_start >= pattern_size) return kPcreErrorInternal;
  return 0;
}

VOID RegexGlue_Attach() {
  gSavedPcreVariables = {pcre_malloc,   pcre_free,   pcre_stack_malloc,   pcre_stack_free,   pcre_callout,
                         pcre16_malloc, pcre16_free, pcre16_stack_malloc, pcre16_stack_free, pcre16_callout};
  pcre_malloc = pcre16_malloc = pcre_nonpaged_alloc;
  pcre_free = pcre16_free = pcre_nonpaged_free;
  pcre_stack_malloc = pcre16_stack_malloc = pcre_nonpaged_stack_alloc;
  pcre_stack_free = pcre16_stack_free = pcre_nonpaged_stack_free;
  pcre_callout = nullptr;
  pcre16_callout = nullptr;
  // With these arguments pcre_exec answers the negated size of its recursion frame.
  const int frame = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
  // Example: a frame of 500 bytes gives 16384 / 500 = 32 levels. A frame that is not positive or
  // not below the budget gives 1.
  gRecursionLimit = frame > 0 && static_cast<ULONG>(frame) < kPcreStackBudget ? kPcreStackBudget / frame : 1;
}

VOID RegexGlue_Detach() {
  pcre_malloc = gSavedPcreVariables.malloc8;
  pcre_free = gSavedPcreVariables.free8;
  pcre_stack_malloc = gSavedPcreVariables.stack_malloc8;
  pcre_stack_free = gSavedPcreVariables.stack_free8;
  pcre_callout = gSavedPcreVariables.callout8;
  pcre16_malloc = gSavedPcreVariables.malloc16;
  pcre16_free = gSavedPcreVariables.free16;
  pcre16_stack_malloc = gSavedPcreVariables.stack_malloc16;
  pcre16_stack_free = gSavedPcreVariables.stack_free16;
  pcre16_callout = gSavedPcreVariables.callout16;
}

ULONG RegexGlue_RecursionLimit() { return gRecursionLimit; }

extern "C" {

BOOLEAN SRE_Match_Simple(const VOID* pattern, ULONG64 pattern_size, ULONG options, const VOID* subject,
                         ULONG subject_length, SigMatchSpan* span) {
  if (RegexGlue_CheckPattern(static_cast<const UCHAR*>(pattern), pattern_size) != 0) {
    LOG_ERR("Invalid RE (size: %Iu)", static_cast<SIZE_T>(pattern_size));
    return FALSE;
  }
  pcre_extra extra{};
  extra.flags = PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit_recursion = gRecursionLimit;
  // One offset pair for the whole match plus a third slot. A pattern with capture groups returns 0
  // here, which still counts as a match with the pair filled.
  int vector[3] = {};
  // A length above INT_MAX turns negative, which pcre_exec refuses.
  const int result = pcre_exec(static_cast<const pcre*>(pattern), &extra, static_cast<const char*>(subject),
                               static_cast<int>(subject_length), 0, static_cast<int>(options), vector, 3);
  // No match, the recursion limit and any other error all answer FALSE.
  if (result < 0) return FALSE;
  if (span != nullptr) *span = {static_cast<ULONG>(vector[0]), static_cast<ULONG>(vector[1])};
  return TRUE;
}

ULONG pcre_re_get_serialization_size(const VOID* pattern) {
  // The size field is read without checking the header.
  return pattern == nullptr ? 0 : read_le32(static_cast<const UCHAR*>(pattern) + kPcreSizeOffset);
}

int pcre_re_save_to(const VOID* pattern, ULONG buffer_size, VOID* buffer) {
  if (pattern == nullptr || buffer == nullptr) return kPcreErrorNull;
  const auto* bytes = static_cast<const UCHAR*>(pattern);
  const ULONG size = read_le32(bytes + kPcreSizeOffset);
  // -6 tells the caller the buffer is too small for the pattern.
  if (size > buffer_size) return kPcreErrorNoMemory;
  if (read_le64(bytes + kPcreTablesOffset) != 0) return kPcreErrorInternal;
  std::memcpy(buffer, pattern, size);
  return 0;
}

int pcre_re_load_from(ULONG size, const VOID* data, VOID** pattern) {
  if (pattern == nullptr) return kPcreErrorNull;
  const int check = RegexGlue_CheckPattern(static_cast<const UCHAR*>(data), size);
  if (check != 0) return check;
  // The copy comes from whatever allocator pcre_malloc holds now, and pcre_call_free should
  // release it.
  VOID* copy = pcre_malloc(size);
  *pattern = copy;
  if (copy == nullptr) return kPcreErrorNoMemory;
  // Copies only the size field's bytes, which the check kept at or below `size`.
  std::memcpy(copy, data, read_le32(static_cast<const UCHAR*>(data) + kPcreSizeOffset));
  return 0;
}

int pcre_validate_and_use_inmem_serialized(ULONG size, const VOID* data, const VOID** pattern) {
  const int check = RegexGlue_CheckPattern(static_cast<const UCHAR*>(data), size);
  if (check != 0) return check;
  // No copy is made: the returned pattern is `data` itself, so it must outlive every use.
  if (pattern != nullptr) *pattern = data;
  return 0;
}

// Frees through the current pcre_free, matching blocks from pcre_re_load_from.
VOID pcre_call_free(VOID* pointer) { pcre_free(pointer); }

}  // extern "C"
