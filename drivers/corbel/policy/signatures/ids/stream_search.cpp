// The stream search of IDS signatures: the search contexts of connections, their pending matches
// (signatures whose first contents have matched and whose next content is awaited), and the
// owner's side of the pattern tree's stream search: the report routine and the extra patterns.
//
// Kernel mode, up to DISPATCH_LEVEL. A context is used by one thread at a time.

#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/ids_signatures.h"
#include "policy/signatures/ids/ids_signatures.h"
#include "ids_signatures_internal.h"
#include "km/list.h"
#include "km/status.h"
#include "policy/signatures/patterns/patterns.h"

// The per-direction state of a connection. The tail is the state that pattern_stream_search keeps
// between calls, so a pattern split across two data chunks can still match. The pending list holds
// the signatures that are partway through their contents.
struct SigStreamDirection {
  StreamTailState* tail;
  LIST_ENTRY pending;  // SigPendingMatch.link, oldest first; each holds a reference
};

// The parser kind, flag bit 0 and the call's direction together pick the search-table entry in
// SigIDS_SearchSignature. The directions array is indexed by that direction, which must be 0 or 1.
struct SigStreamSearchCtx {
  ULONG parser_kind;
  UCHAR flags;  // bit 0: the "a" of the direction kinds
  SigStreamDirection directions[2];
};

namespace {

// A signature whose first contents have matched. Each one is a reference-counted object of
// pending_class. report creates it on the first content's hit and moves it forward on each later
// hit. enumerate offers its next content to the pattern tree as an extra pattern.
struct SigPendingMatch {
  LIST_ENTRY link;
  IDSSignature* signature;  // referenced
  ULONG64 first_offset;     // where the first content matched
  ULONG64 next_start;       // the earliest offset of the next content: the end of the previous one's match
  // The index of the awaited content within the signature. It is 1 after the first content, and
  // report raises it by one on each accepted hit.
  ULONG64 next_index;
  const UCHAR* next_content;
  BOOLEAN completed;  // the last content matched: released once no enumeration stands on it
};

// Contexts come from zeroed fixed-size blocks. SigIDS_CreateStreamSearchCtx clears the block again
// and sets up both list heads.
FixedAlloc context_blocks = {NonPagedPool, sizeof(SigStreamSearchCtx), km::pool_tag("tsix"), kFixedAllocZero};
// Each block holds an object header followed by the match body, because obj_create makes the
// pending match as a class object.
FixedAlloc pending_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(SigPendingMatch), km::pool_tag("tAas"),
                             kFixedAllocZero};

// Drops the signature reference that report took with obj_addref when it created the match.
VOID destruct_pending(PVOID body) { obj_release(static_cast<SigPendingMatch*>(body)->signature); }

const ObjClass pending_class = {kObjClassSignature, nullptr,         destruct_pending,
                                obj_free_fixed,     &pending_blocks, nullptr};

// Maps a pending-list link back to its SigPendingMatch.
SigPendingMatch* pending_from_link(PLIST_ENTRY link) { return CONTAINING_RECORD(link, SigPendingMatch, link); }

// What one SigIDS_SearchSignature call hands its routines.
struct SearchRun {
  PVOID context;
  SigIDSMatchRoutine match;
  SigIDSFirstPartRoutine first_part;
  SigStreamDirection* direction;
  NTSTATUS status;
};

// The next link is read before obj_release, because the release may free the entry it came from.
// Completed entries are only dropped here: at the start of an enumeration and after a search, when
// no enumeration token points into the list.
VOID release_completed(SigStreamDirection* direction) {
  PLIST_ENTRY link = direction->pending.Flink;
  while (link != &direction->pending) {
    SigPendingMatch* match = pending_from_link(link);
    link = link->Flink;
    if (match->completed) {
      RemoveEntryList(&match->link);
      obj_release(match);
    }
  }
}

// The pattern length is a little-endian 32-bit field of the content record.
ULONG content_length(const UCHAR* content) { return read_le32(content + kIDSSigContentPatternLengthOffset); }

// The descriptor of a content (its item left to the caller).
PatternDesc content_desc(const UCHAR* content) {
  // Options are mapped to pattern flags. The case-insensitive option sets kPatternCaseInsensitive,
  // and wildcards stay on unless the literal-question-mark option is set. A zero-length content
  // leaves desc.pattern null.
  const UCHAR options = content[kIDSSigContentOptionsOffset];
  PatternDesc desc{};
  desc.length = content_length(content);
  if (desc.length != 0) {
    desc.pattern = content + kIDSSigContentVariablePartOffset + read_le32(content + kIDSSigContentPatternOffsetOffset);
  }
  desc.flags = ((options & kIDSSigContentOptionCaseInsensitive) != 0 ? kPatternCaseInsensitive : 0) |
               ((options & kIDSSigContentOptionLiteralQuestionMark) != 0 ? 0 : kPatternWildcard);
  return desc;
}

// Returns null once index runs past the signature's last content. report relies on this to tell
// that the content just matched was the last one.
const UCHAR* content_at(const IDSSignature* signature, ULONG64 index) {
  const UCHAR* content = nullptr;
  ULONG size = 0;
  return IDSSignature_Content(signature, static_cast<ULONG>(index), &content, &size) ? content : nullptr;
}

// The last 8 bytes of a GUID print as a big-endian number of `width` bytes.
ULONG read_be(const UCHAR* bytes, ULONG width) {
  // Builds the number most significant byte first. For example, bytes 0x12 0x34 with width 2 give
  // 0x1234.
  ULONG value = 0;
  for (ULONG i = 0; i < width; ++i) value = value << 8 | bytes[i];
  return value;
}

VOID log_first_part(const IDSSignature* signature, ULONG64 offset, ULONG64 index, bool extra) {
  const UCHAR* id = IDSSignature_Record(signature) + kIDSSignatureIdOffset;
  LOG_DBG("Matched first part of signature {%08X-%04X-%04X-%04X-%04X%08X} at %I64u, content #%Iu%s", read_le32(id),
          read_le16(id + 4), read_le16(id + 6), read_be(id + 8, 2), read_be(id + 10, 2), read_be(id + 12, 4), offset,
          static_cast<SIZE_T>(index), extra ? " (additional mask)" : "");
}

// Compares the 16-byte identifiers in the records. Two distinct signature objects with the same
// identifier count as the same signature.
bool same_identifier(const IDSSignature* a, const IDSSignature* b) {
  return std::memcmp(IDSSignature_Record(a) + kIDSSignatureIdOffset, IDSSignature_Record(b) + kIDSSignatureIdOffset,
                     16) == 0;
}

// Only entries that are not completed count. A signature whose earlier match finished can
// therefore start a new pending match.
bool pending_exists(const SigStreamDirection* direction, const IDSSignature* signature) {
  for (PLIST_ENTRY link = direction->pending.Flink; link != &direction->pending; link = link->Flink) {
    const SigPendingMatch* match = pending_from_link(link);
    if (!match->completed && same_identifier(match->signature, signature)) return true;
  }
  return false;
}

// Called by the tree search for each hit. When extra is FALSE, item is an IDSSignature whose first
// content hit. When extra is TRUE, item is a SigPendingMatch whose awaited content hit. Any path
// that changes the pending state sets *changed.
VOID report(PVOID context, PVOID item, ULONG64 offset, BOOLEAN extra, UCHAR* changed) {
  auto* run = static_cast<SearchRun*>(context);
  SigPendingMatch* pending = extra ? static_cast<SigPendingMatch*>(item) : nullptr;
  IDSSignature* signature = extra ? pending->signature : static_cast<IDSSignature*>(item);
  const ULONG64 index = extra ? pending->next_index : 0;
  const UCHAR* content = extra ? pending->next_content : content_at(signature, 0);
  const ULONG64 end = offset + content_length(content);
  log_first_part(signature, offset, index, extra != FALSE);
  if (extra) {
    // A hit on a completed match is dropped. So is a hit that starts before the end of the
    // previous content's match. For example, a previous content matched at 100 with length 4 sets
    // next_start to 104, so a hit at 102 is ignored.
    if (pending->completed || offset < pending->next_start) return;
  } else if (run->first_part != nullptr && !run->first_part(run->context, signature, offset, end)) {
    return;
  }
  const UCHAR* next = content_at(signature, index + 1);
  if (next == nullptr) {
    // This is a full match. It runs from the first content's offset to the end of this hit. For a
    // signature with a single content, it is just this hit.
    if (run->match != nullptr) run->match(run->context, signature, extra ? pending->first_offset : offset, end);
    *changed = 1;
    if (extra) pending->completed = TRUE;
    return;
  }
  if (!extra) {
    // At most one open pending match is kept per signature identifier, so a repeated first content
    // does not restart it.
    if (pending_exists(run->direction, signature)) return;
    PVOID body = nullptr;
    // If allocation fails, the first-content hit is dropped and run->status stays unchanged.
    if (!NT_SUCCESS(obj_create(&pending_class, &body))) return;
    pending = static_cast<SigPendingMatch*>(body);
    obj_addref(signature);
    pending->signature = signature;
    pending->first_offset = offset;
    InsertTailList(&run->direction->pending, &pending->link);
  }
  // Moves the match forward. A new one goes from content 0 to next_index 1, and next_start becomes
  // the end of this hit.
  pending->next_index = index + 1;
  pending->next_start = end;
  pending->next_content = next;
  *changed = 1;
}

// The tree calls this with next FALSE to start, then with next TRUE and the last token. It yields
// the next content of each uncompleted pending match, oldest first. The token is the
// SigPendingMatch itself, which report later receives as the item. Completed entries are released
// only on the first call, and are skipped during the walk.
BOOLEAN enumerate(PVOID context, PVOID* token, BOOLEAN next, PatternDesc* out) {
  auto* run = static_cast<SearchRun*>(context);
  SigStreamDirection* direction = run->direction;
  PLIST_ENTRY link = nullptr;
  if (next) {
    link = static_cast<SigPendingMatch*>(*token)->link.Flink;
  } else {
    release_completed(direction);
    link = direction->pending.Flink;
  }
  while (link != &direction->pending && pending_from_link(link)->completed) link = link->Flink;
  if (link == &direction->pending) return FALSE;
  SigPendingMatch* match = pending_from_link(link);
  *token = match;
  *out = content_desc(match->next_content);
  return TRUE;
}

// Describes the tree's own items, which are signatures, by their first content. A signature with
// no content gets an empty descriptor.
VOID describe(PVOID item, PatternDesc* out) {
  const UCHAR* first = content_at(static_cast<IDSSignature*>(item), 0);
  *out = first != nullptr ? content_desc(first) : PatternDesc{};
  out->item = item;
}

// The byte alphabet, its items signatures.
constexpr PatternAlphabet kSignatureAlphabet = {
    1, describe, pattern_compare_bytes, pattern_match_bytes, pattern_fold_byte, pattern_lower_unit, pattern_upper_unit};

}  // namespace

GVI_FIXED_ALLOC("tsix", context_blocks);
GVI_FIXED_ALLOC("tAas", pending_blocks);

const PatternAlphabet* SigIDS_Alphabet() { return &kSignatureAlphabet; }

// Only bit 0 of flag is kept. A null ctx is refused before any allocation.
NTSTATUS SigIDS_CreateStreamSearchCtx(ULONG parser_kind, UCHAR flag, SigStreamSearchCtx** ctx) {
  if (ctx == nullptr) return STATUS_INVALID_PARAMETER;
  auto* made = static_cast<SigStreamSearchCtx*>(fixed_alloc(&context_blocks));
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(made, 0, sizeof(*made));
  made->parser_kind = parser_kind;
  made->flags = flag & 1;
  for (SigStreamDirection& direction : made->directions) InitializeListHead(&direction.pending);
  *ctx = made;
  return STATUS_SUCCESS;
}

// Frees both directions' stream tails and drops every pending match's reference, completed or not,
// before freeing the block.
VOID SigIDS_ReleaseStreamSearchCtx(SigStreamSearchCtx** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  for (SigStreamDirection& direction : (*ctx)->directions) {
    stream_tail_free(direction.tail);
    while (!IsListEmpty(&direction.pending)) obj_release(pending_from_link(RemoveHeadList(&direction.pending)));
  }
  fixed_free(&context_blocks, *ctx);
}

NTSTATUS SigIDS_SearchSignature(AuthModCfg* cfg, SigStreamSearchCtx* ctx, UCHAR direction, const UCHAR* data,
                                ULONG64 length, PVOID context, SigIDSMatchRoutine match,
                                SigIDSFirstPartRoutine first_part) {
  if (cfg == nullptr || ctx == nullptr) return STATUS_UNSUCCESSFUL;
  if (direction > 1 || (data == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  const SigSearchTableEntry* entry =
      SigIDS_Entry(cfg, ctx->parser_kind, SigIDS_DirectionKind((ctx->flags & 1) != 0, direction != 0));
  // When no table entry exists for this parser kind and direction kind, there is nothing to
  // search, and the call counts as success.
  if (entry == nullptr) return STATUS_SUCCESS;
  SigStreamDirection* state = &ctx->directions[direction];
  // run lives only for this call. The tail and the pending list in state carry the search over to
  // the next call for the same direction.
  SearchRun run = {context, match, first_part, state, STATUS_SUCCESS};
  const PatternSearchContext search = {SigIDS_Alphabet(), report, enumerate, &run, &state->tail};
  const NTSTATUS status = pattern_stream_search(&entry->tree, data, length, &search);
  // Releases the matches completed during this search now, instead of waiting for the next
  // enumeration.
  release_completed(state);
  return status;
}

// Passes the context's parser kind, flag bit 0 and the direction as a boolean on to
// SigIDS_MatchSignatureAddr.
NTSTATUS SigIDS_StreamSearch_MatchSignatureAddr(AuthModCfg* cfg, IDSSignature* signature, SigStreamSearchCtx* ctx,
                                                UCHAR direction, const NetAddr* first, const NetAddr* second,
                                                UCHAR* matched) {
  if (ctx == nullptr) return STATUS_INVALID_PARAMETER;
  return SigIDS_MatchSignatureAddr(cfg, signature, static_cast<LONG>(ctx->parser_kind), FALSE, (ctx->flags & 1) != 0,
                                   direction != 0, first, second, TRUE, matched);
}
