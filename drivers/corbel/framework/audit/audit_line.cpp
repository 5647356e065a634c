// The audit file's text line. Names in the line come from traffic and from the policy, so control
// characters are shown as "?" (a CR or LF would start a forged line), and a line that would not
// fit the buffer loses the end of its free texts rather than the whole event.

#include <cstring>

#include "common/bytes.h"
#include "common/ip_addr_text.h"
#include "corbel/audit.h"
#include "audit_internal.h"
#include "framework/audit/audit_record.h"
#include "km/km.h"
#include "km/status.h"
#include "sd87/record_layout.h"

namespace {

using namespace audit_payload;

constexpr ULONG kFreeTexts = 4;  // object, subject, optional text, command
constexpr ULONG kServiceChars = kServiceBytes / sizeof(WCHAR);
constexpr WCHAR kEllipsis[] = u"...";
constexpr ULONG kEllipsisChars = 3;

constexpr WCHAR kLineFormat[] =
    u"[%4d-%02d-%02d %02d:%02d:%02d.%03d] Loc=%s:%u %s%s%s Rem=%s:%u P=%u | %4s | Obj=%s | Subj=%s | Access=%s | "
    u"OptNumData=%u | OptData: '%s' | RuleID: '%08X-%04X-%04X-%04X-%04X%08X' | Actions: %s%s%s%s%s\r\n";

struct LineBlock {
  WCHAR line[kAuditLineChars];
  WCHAR texts[kFreeTexts][kAuditLineChars];
  WCHAR service[kServiceChars + 1];
};

ULONG text_length(const WCHAR* text) {
  ULONG length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// Copies up to `units` UTF-16 units from unaligned bytes (to the first zero when `to_zero`),
// showing control characters as "?"; at most kAuditLineChars - 1 of them, zero-terminated.
void clean_text(const UCHAR* bytes, ULONG64 units, bool to_zero, WCHAR* out) {
  ULONG length = 0;
  for (ULONG64 i = 0; i < units && length < kAuditLineChars - 1; ++i) {
    const WCHAR c = read_le16(bytes + i * sizeof(WCHAR));
    if (c == 0 && to_zero) break;
    out[length++] = c < 0x20 ? u'?' : c;
  }
  out[length] = 0;
}

// The part a reference locates; false when it does not lie inside the variable part.
bool part_of(const UCHAR* payload, ULONG ref_offset, BlobRef& part) {
  part = ReadBlobRef(payload + ref_offset);
  return static_cast<ULONG64>(part.offset) + part.length <= read_le32(payload + kVarLength);
}

// The longest length every free text may keep so that all of them fit in `room` characters;
// 0 when not even the ellipses fit.
ULONG shortened_length(const ULONG (&lengths)[kFreeTexts], ULONG room) {
  ULONG longest = 0;
  for (ULONG length : lengths) longest = length > longest ? length : longest;
  for (ULONG cap = longest; cap >= kEllipsisChars; --cap) {
    ULONG total = 0;
    for (ULONG length : lengths) total += length < cap ? length : cap;
    if (total <= room) return cap;
  }
  return 0;
}

}  // namespace

VOID AuditAddressText(const NetAddr& address, WCHAR (&text)[kAuditAddressChars]) {
  IPAddrToStringT(address.address, address.family, text, kAuditAddressChars);
}

SIZE_T AuditLineBufferBytes() { return sizeof(LineBlock); }

NTSTATUS AuditFormatLine(const UCHAR* payload, bool text_measured, WCHAR* line, ULONG* length) {
  auto* block = reinterpret_cast<LineBlock*>(line);
  const UCHAR* var_part = payload + kVarPart;
  NetAddr local;
  NetAddr remote;
  std::memcpy(&local, payload + kLocal, sizeof local);
  std::memcpy(&remote, payload + kRemote, sizeof remote);
  WCHAR local_text[kAuditAddressChars];
  WCHAR remote_text[kAuditAddressChars];
  AuditAddressText(local, local_text);
  AuditAddressText(remote, remote_text);

  LARGE_INTEGER event_time;
  event_time.QuadPart = static_cast<LONGLONG>(read_le64(payload + kEventTime));
  LARGE_INTEGER local_time;
  ExSystemTimeToLocalTime(&event_time, &local_time);
  TIME_FIELDS time;
  RtlTimeToTimeFields(&local_time, &time);

  const ULONG flags = read_le32(payload + kFlags);
  const bool inbound = (flags & 1) != 0;
  const WCHAR* r_mark = (flags & 2) != 0 ? u"r" : u"-";

  clean_text(payload + kService, kServiceChars, true, block->service);
  BlobRef part;
  WCHAR* object = block->texts[0];
  WCHAR* subject = block->texts[1];
  WCHAR* text = block->texts[2];
  WCHAR* command = block->texts[3];
  object[0] = subject[0] = text[0] = command[0] = 0;
  if (part_of(payload, kObjectRef, part) && part.length >= sizeof(WCHAR)) {
    clean_text(var_part + part.offset, part.length / sizeof(WCHAR) - 1, false, object);  // without its terminator
  }
  if (part_of(payload, kSubjectRef, part))
    clean_text(var_part + part.offset, part.length / sizeof(WCHAR), true, subject);
  if (subject[0] == 0) RtlStringCchCopyW(subject, kAuditLineChars, u"anonymous");
  if (text_measured && part_of(payload, kTextRef, part)) {
    clean_text(var_part + part.offset, part.length / sizeof(WCHAR), true, text);
  }

  UCHAR actions_flags = 0;
  UCHAR rule_id[16] = {};
  if (part_of(payload, kActionsRef, part) && part.length >= audit_actions::kMinimumSize) {
    const UCHAR* actions = var_part + part.offset;
    std::memcpy(rule_id, actions, sizeof rule_id);
    actions_flags = actions[audit_actions::kFlags];
    const BlobRef command_ref = ReadBlobRef(actions + audit_actions::kCommandRef);
    if (audit_actions::kVarPart + static_cast<ULONG64>(command_ref.offset) + command_ref.length <= part.length) {
      clean_text(actions + audit_actions::kVarPart + command_ref.offset, command_ref.length / sizeof(WCHAR), true,
                 command);
    }
  }
  const bool has_command = command[0] != 0;

  const auto format = [&](const WCHAR* const(&texts)[kFreeTexts]) {
    return RtlStringCchPrintfW(
        block->line, kAuditLineChars, kLineFormat, static_cast<int>(time.Year), static_cast<int>(time.Month),
        static_cast<int>(time.Day), static_cast<int>(time.Hour), static_cast<int>(time.Minute),
        static_cast<int>(time.Second), static_cast<int>(time.Milliseconds), local_text, static_cast<ULONG>(local.port),
        inbound ? u"<" : u"", r_mark, inbound ? u"" : u">", remote_text, static_cast<ULONG>(remote.port),
        static_cast<ULONG>(local.protocol), block->service, texts[0], texts[1],
        payload[kVerdict] != 0 ? u"Allowed" : u"Denied", read_le32(payload + kNumber), texts[2], read_le32(rule_id),
        static_cast<ULONG>(read_le16(rule_id + 4)), static_cast<ULONG>(read_le16(rule_id + 6)),
        static_cast<ULONG>((rule_id[8] << 8) | rule_id[9]), static_cast<ULONG>((rule_id[10] << 8) | rule_id[11]),
        static_cast<ULONG>((rule_id[12] << 24) | (rule_id[13] << 16) | (rule_id[14] << 8) | rule_id[15]),
        (actions_flags & kAuditActionWriteEvent) != 0 ? u"[write_event] " : u"",
        (actions_flags & kAuditActionBeep) != 0 ? u"[beep] " : u"", has_command ? u"[run_cmd='" : u"", texts[3],
        has_command ? u"'] " : u"");
  };

  WCHAR* const free_texts[kFreeTexts] = {object, subject, text, command};
  NTSTATUS status = format({object, subject, text, command});
  if (status == STATUS_BUFFER_OVERFLOW) {
    // Shorten the free texts alike, keeping the fixed fields and the line's end.
    status = format({u"", u"", u"", u""});
    if (!NT_SUCCESS(status)) return status;
    const ULONG fixed = text_length(block->line);
    ULONG lengths[kFreeTexts];
    for (ULONG i = 0; i < kFreeTexts; ++i) lengths[i] = text_length(free_texts[i]);
    const ULONG cap = shortened_length(lengths, kAuditLineChars - 1 - fixed);
    if (cap == 0) return STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < kFreeTexts; ++i) {
      if (lengths[i] <= cap) continue;
      std::memcpy(free_texts[i] + cap - kEllipsisChars, kEllipsis, sizeof kEllipsis);
    }
    status = format({object, subject, text, command});
  }
  if (!NT_SUCCESS(status)) return status;
  *length = text_length(block->line);
  return STATUS_SUCCESS;
}
