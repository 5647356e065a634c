// GetComputerNameExW over the host's name or the names set (um/control/computer_name.h).

#include "um/computer_name.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/text.h"
#include "um/control/computer_name.h"
#include "um/last_error.h"

namespace um {
namespace {

constexpr size_t kNetbiosLength = 15;

// One set of names and per-format failures, all read and written under mutex.
struct ComputerNames {
  std::mutex mutex;
  bool set = false;
  std::u16string dnsHostName;
  std::u16string netbiosName;
  // Forced errors keyed by COMPUTER_NAME_FORMAT value; each stays until reset_computer_name.
  std::map<int, DWORD> failures;
};

ComputerNames& computer_names() {
  static ComputerNames names;
  return names;
}

// Keeps the first 15 units and upper-cases ASCII letters only; "workstation-seven-b" becomes
// "WORKSTATION-SEV".
std::u16string netbios_form(std::u16string_view name) {
  std::u16string upper(name.substr(0, kNetbiosLength));
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return upper;
}

// The host's host name up to its first dot.
std::u16string host_name() {
  // Passing one byte less than the buffer keeps the last byte zero even if gethostname truncates
  // without terminating.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return u"localhost";
  std::string text(name);
  // Without a dot, find returns npos and the whole name is kept.
  text = text.substr(0, text.find('.'));
  // A host name that starts with a dot leaves nothing before it, so localhost is used.
  return platform::to_utf16(text.empty() ? "localhost" : text);
}

}  // namespace

namespace control {

// Empty names are refused and leave the stored names as they were; without a NetBIOS name, the DNS
// host name is cut down to one.
bool set_computer_name(std::u16string_view dns_host_name, std::optional<std::u16string_view> netbios_name) {
  if (dns_host_name.empty() || (netbios_name && netbios_name->empty())) return false;
  ComputerNames& names = computer_names();
  std::lock_guard hold(names.mutex);
  names.set = true;
  names.dnsHostName = dns_host_name;
  names.netbiosName = netbios_form(netbios_name.value_or(dns_host_name));
  return true;
}

void fail_computer_name(int format, DWORD error) {
  ComputerNames& names = computer_names();
  std::lock_guard hold(names.mutex);
  names.failures[format] = error;
}

// Only clears the flag and the failures; the old strings stay but are no longer read.
void reset_computer_name() {
  ComputerNames& names = computer_names();
  std::lock_guard hold(names.mutex);
  names.set = false;
  names.failures.clear();
}

}  // namespace control
}  // namespace um

extern "C" {

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
  // A null size or a format outside the enumeration is refused before any name is looked up.
  if (size == nullptr || format < ComputerNameNetBIOS || format >= ComputerNameMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (format != ComputerNameNetBIOS && format != ComputerNameDnsHostname) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::u16string name;
  {
    um::ComputerNames& names = um::computer_names();
    std::lock_guard hold(names.mutex);
    // A forced failure comes before the size protocol, so the buffer and *size are left as they
    // were.
    if (const auto failure = names.failures.find(format); failure != names.failures.end()) {
      SetLastError(failure->second);
      return FALSE;
    }
    if (names.set) name = format == ComputerNameNetBIOS ? names.netbiosName : names.dnsHostName;
  }
  // Nothing set, or a reset, falls back to the host's name, computed again on every call.
  if (name.empty()) name = format == ComputerNameNetBIOS ? um::netbios_form(um::host_name()) : um::host_name();
  // The required size counts the terminator: a 21-unit name needs 22, and a null buffer or smaller
  // size reports 22 with ERROR_MORE_DATA.
  if (buffer == nullptr || name.size() + 1 > *size) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

}  // extern "C"
