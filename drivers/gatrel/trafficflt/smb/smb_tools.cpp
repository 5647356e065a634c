// The SMB text routines (see smb_tools.h).

#include "smb_tools.h"

#include "km/status.h"

namespace {

constexpr WCHAR kBackslash = u'\\';
// "\PIPE\": the prefix of pipe paths.
constexpr WCHAR kPipePrefix[] = u"\\PIPE\\";
constexpr ULONG kPipePrefixUnits = 6;
constexpr WCHAR kIpcShare[] = u"IPC$";
constexpr ULONG kIpcShareUnits = 4;

// A text whose characters can be read: none without a buffer.
bool SmbTextValid(const UNICODE_STRING* text) {
  return text != nullptr && (text->Buffer != nullptr || text->Length == 0);
}

ULONG SmbUnits(const UNICODE_STRING* text) { return text->Buffer != nullptr ? text->Length / sizeof(WCHAR) : 0; }

// An ASCII letter in upper case; anything else unchanged.
WCHAR SmbUpcaseAscii(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Whether the text's first `units` characters are those of the upper-case `pattern`, in either case.
bool SmbStartsWithNoCase(const UNICODE_STRING* text, const WCHAR* pattern, ULONG units) {
  if (SmbUnits(text) < units) return false;
  for (ULONG i = 0; i < units; ++i) {
    if (SmbUpcaseAscii(text->Buffer[i]) != pattern[i]) return false;
  }
  return true;
}

// The view of the text without its first `units` characters.
VOID SmbViewFrom(const UNICODE_STRING* text, ULONG units, UNICODE_STRING* view) {
  const USHORT dropped = static_cast<USHORT>(units * sizeof(WCHAR));
  view->Buffer = text->Buffer + units;
  view->Length = static_cast<USHORT>(text->Length - dropped);
  view->MaximumLength = view->Length;
}

}  // namespace

NTSTATUS Smb_ParseShareName(const UNICODE_STRING* path, UNICODE_STRING* share) {
  if (!SmbTextValid(path)) return STATUS_INVALID_PARAMETER;
  ULONG skipped = 0;
  const ULONG units = SmbUnits(path);
  if (path->Length > 5 && units >= 2 && path->Buffer[0] == kBackslash && path->Buffer[1] == kBackslash) {
    ULONG at = 2;
    while (at < units && path->Buffer[at] != kBackslash) ++at;
    if (at == units) return STATUS_INVALID_PARAMETER;
    skipped = at + 1;
  }
  if (share != nullptr) SmbViewFrom(path, skipped, share);
  return STATUS_SUCCESS;
}

NTSTATUS Smb_ParsePipeName(const UNICODE_STRING* path, UNICODE_STRING* pipe) {
  if (!SmbTextValid(path)) return STATUS_INVALID_PARAMETER;
  ULONG skipped = 0;
  const ULONG units = SmbUnits(path);
  if (units >= 1 && path->Buffer[0] == kBackslash) {
    // "\PIPE\" alone is no pipe path: only its leading "\" goes.
    skipped =
        units > kPipePrefixUnits && SmbStartsWithNoCase(path, kPipePrefix, kPipePrefixUnits) ? kPipePrefixUnits : 1;
  }
  if (pipe != nullptr) SmbViewFrom(path, skipped, pipe);
  return STATUS_SUCCESS;
}

BOOLEAN Smb_IsIpcShare(const UNICODE_STRING* share) {
  if (share == nullptr || share->Length != kIpcShareUnits * sizeof(WCHAR)) return FALSE;
  return SmbStartsWithNoCase(share, kIpcShare, kIpcShareUnits) ? TRUE : FALSE;
}

PCSTR SmbLogUnicodeText(const UNICODE_STRING* text, MemBuf* buffer) {
  const ULONG units = text != nullptr ? SmbUnits(text) : 0;
  if (buffer == nullptr || !NT_SUCCESS(membuf_reserve(buffer, SIZE_T{units} + 1))) return "<invalid>";
  auto* copy = static_cast<PCHAR>(buffer->block);
  for (ULONG i = 0; i < units; ++i) {
    const WCHAR c = text->Buffer[i];
    copy[i] = c > 127 ? '?' : static_cast<CHAR>(c);
  }
  copy[units] = '\0';
  return copy;
}
