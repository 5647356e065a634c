// libFuzzer target of the SMB text routines (Gatrel's trafficflt/smb): the input's bytes as a
// counted UTF-16 text (its length may be odd), taken as a tree path, a pipe path and a share.
//
// A share name is a view of the path's tail: the whole path, or what follows the "\" that ends the
// server of a path of the server form; a path of that form without one is refused. A pipe name is
// the path less none, one or six leading characters, the six only when "\PIPE\" (in any case) and
// at least one more character begin it. IPC$ is exactly four characters equal to "IPC$" in either
// case.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "km/status.h"
#include "smb_tools.h"

namespace {

using fuzz_kernel::require;

WCHAR upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }

bool starts_no_case(const std::vector<WCHAR>& text, size_t units, const char16_t* prefix, size_t prefix_units) {
  if (units < prefix_units) return false;
  for (size_t i = 0; i < prefix_units; ++i) {
    if (upper(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The view lies in the path and ends where the path ends, `dropped` characters from its start.
void require_tail(const UNICODE_STRING& path, const UNICODE_STRING& view, size_t dropped, const char* what) {
  require(view.Buffer == path.Buffer + dropped && view.Length == path.Length - dropped * sizeof(WCHAR) &&
              view.MaximumLength == view.Length,
          what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFE) return 0;
  std::vector<WCHAR> characters((size + 1) / 2 + 1, 0);
  if (size != 0) std::memcpy(characters.data(), data, size);
  const UNICODE_STRING path = {static_cast<USHORT>(size), static_cast<USHORT>(size), characters.data()};
  const size_t units = size / 2;

  UNICODE_STRING share = {};
  const NTSTATUS share_status = Smb_ParseShareName(&path, &share);
  require(Smb_ParseShareName(&path, nullptr) == share_status, "a check that depends on the output");
  const bool server_form = size > 5 && units >= 2 && characters[0] == u'\\' && characters[1] == u'\\';
  if (!server_form) {
    require(share_status == STATUS_SUCCESS, "a share name refused");
    require_tail(path, share, 0, "a share other than the path itself");
  } else {
    size_t at = 2;
    while (at < units && characters[at] != u'\\') ++at;
    if (at == units) {
      require(share_status == STATUS_INVALID_PARAMETER, "a server path without a share taken");
    } else {
      require(share_status == STATUS_SUCCESS, "a server path with a share refused");
      require_tail(path, share, at + 1, "a share other than what follows the server");
    }
  }

  UNICODE_STRING pipe = {};
  require(Smb_ParsePipeName(&path, &pipe) == STATUS_SUCCESS, "a pipe path refused");
  size_t dropped = 0;
  if (units >= 1 && characters[0] == u'\\') {
    dropped = units > 6 && starts_no_case(characters, units, u"\\PIPE\\", 6) ? 6 : 1;
  }
  require_tail(path, pipe, dropped, "a pipe other than the path less its prefix");

  const bool ipc = size == 8 && starts_no_case(characters, units, u"IPC$", 4);
  require((Smb_IsIpcShare(&path) != FALSE) == ipc, "IPC$ told wrong");
  return 0;
}
