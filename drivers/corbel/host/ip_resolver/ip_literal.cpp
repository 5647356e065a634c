// The dotted-quad literal parser of the IP name resolver (see ip_literal.h).
//
// Kernel mode, any IRQL.

#include "host/ip_resolver/ip_literal.h"

#include "km/status.h"

namespace {

constexpr ULONG kDots = 3;
constexpr ULONG kOctetMax = 255;

}  // namespace

NTSTATUS IPResolver_ParseLiteral(const UNICODE_STRING* name, ULONG* address) {
  if (name->Length == 0 || name->Length % sizeof(WCHAR) != 0) return STATUS_UNSUCCESSFUL;
  ULONG parsed = 0;
  ULONG octet = 0;
  ULONG digits = 0;
  ULONG dots = 0;
  for (ULONG index = 0; index < name->Length / sizeof(WCHAR); ++index) {
    const WCHAR unit = name->Buffer[index];
    if (unit >= u'0' && unit <= u'9') {
      // Checked digit by digit, so the octet never grows past 2550 and nothing wraps.
      octet = octet * 10 + (unit - u'0');
      if (octet > kOctetMax) return STATUS_UNSUCCESSFUL;
      ++digits;
    } else if (unit == u'.' && digits != 0 && dots < kDots) {
      parsed = parsed << 8 | octet;
      octet = 0;
      digits = 0;
      ++dots;
    } else {
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (digits == 0 || dots != kDots) return STATUS_UNSUCCESSFUL;
  *address = parsed << 8 | octet;
  return STATUS_SUCCESS;
}
