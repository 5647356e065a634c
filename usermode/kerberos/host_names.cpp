/*
 * Bridges the platform's wide-character name functions to Kerberos code that works in UTF-8:
 * address lookup, computer and host names, and building a host-based service principal.
 * GetAddrInfoUtf8 converts its arguments to UTF-16 and calls GetAddrInfoW. When the node may be
 * the 15-character NetBIOS name cut from the DNS host name, it retries once under the DNS host
 * name. It copies the result into single-block ADDRINFOA entries that FreeAddrInfoUtf8 releases.
 * ServicePrincipalFromHost chains these steps: split off a port, resolve for a canonical name,
 * optionally reverse-resolve, lowercase, then build the principal from the host's first realm.
 */
#include "kerberos/host_names.h"

#include <profile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "allocation.h"
#include "base/text.h"
#include "kerberos/config_discovery.h"
#include "um/last_error.h"

namespace kerberos {
namespace {

// A node of exactly this many characters may be a NetBIOS name cut from a longer DNS host name.
constexpr size_t kNetbiosLength = 15;
// Size of the first GetComputerNameExW buffer; a longer name costs one more call, sized from the
// length that the first call reports.
constexpr DWORD kFirstNameUnits = 256;

// Sets the Winsock last error and returns the same code, so a failure is reported in one
// statement.
int Fail(int error) {
  WSASetLastError(error);
  return error;
}

// The UTF-16 form of a UTF-8 text (none stays none); false when it is not UTF-8.
bool FromUtf8(const char* text, std::optional<std::u16string>& wide) {
  // A null text leaves wide empty, which Pointer turns back into a null argument for GetAddrInfoW.
  if (text == nullptr) return true;
  if (!platform::is_valid_utf8(text)) return false;
  wide = platform::to_utf16(text);
  return true;
}

const WCHAR* Pointer(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

struct FreeWideList {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

struct FreeUtf8List {
  void operator()(ADDRINFOA* list) const { FreeAddrInfoUtf8(list); }
};
using Utf8List = std::unique_ptr<ADDRINFOA, FreeUtf8List>;

// One entry of ours: the record, its socket address and its canonical name in UTF-8.
ADDRINFOA* ConvertEntry(const ADDRINFOW& wide) {
  // The name is converted before the block is allocated, so a conversion that throws leaves
  // nothing to free.
  const std::string canonical = wide.ai_canonname != nullptr ? platform::to_utf8(wide.ai_canonname) : std::string();
  const size_t nameBytes = wide.ai_canonname != nullptr ? canonical.size() + 1 : 0;
  CheckAllocation();
  // One calloc block holds the record, then ai_addrlen bytes of address, then the name and its
  // terminator; an IPv4 entry named "a.b" takes sizeof(ADDRINFOA) + 16 + 4 bytes, and a single
  // free releases it.
  auto* block = static_cast<unsigned char*>(std::calloc(1, sizeof(ADDRINFOA) + wide.ai_addrlen + nameBytes));
  // calloc zeroes the block, so ai_next, and ai_canonname when there is no name, start out null.
  if (block == nullptr) throw std::bad_alloc();
  auto* entry = reinterpret_cast<ADDRINFOA*>(block);
  entry->ai_flags = wide.ai_flags;
  entry->ai_family = wide.ai_family;
  entry->ai_socktype = wide.ai_socktype;
  entry->ai_protocol = wide.ai_protocol;
  entry->ai_addrlen = wide.ai_addrlen;
  entry->ai_addr = reinterpret_cast<SOCKADDR*>(block + sizeof(ADDRINFOA));
  std::memcpy(entry->ai_addr, wide.ai_addr, wide.ai_addrlen);
  if (nameBytes != 0) {
    entry->ai_canonname = reinterpret_cast<char*>(block + sizeof(ADDRINFOA) + wide.ai_addrlen);
    std::memcpy(entry->ai_canonname, canonical.c_str(), nameBytes);
  }
  return entry;
}

// Our list of the wide one, in its order; throws std::bad_alloc (nothing kept) when memory runs out.
Utf8List ConvertList(const ADDRINFOW* wide) {
  // If ConvertEntry throws part-way, list already owns the entries linked so far, and FreeUtf8List
  // frees them as the exception unwinds.
  Utf8List list;
  ADDRINFOA** link = nullptr;
  for (const ADDRINFOW* entry = wide; entry != nullptr; entry = entry->ai_next) {
    ADDRINFOA* converted = ConvertEntry(*entry);
    if (link == nullptr) {
      list.reset(converted);
    } else {
      *link = converted;
    }
    // link points at the last entry's ai_next, so each new entry is appended in the wide list's
    // order without walking the list.
    link = &converted->ai_next;
  }
  return list;
}

// The DNS host name when the node may be the NetBIOS name cut from it: 15 characters equal to the
// NetBIOS name of 15 without case.
std::optional<std::u16string> UncutNode(const std::u16string& node) {
  // Example: node "Build-Agent-Num" has 15 units and matches NetBIOS "BUILD-AGENT-NUM" without
  // case, so a DNS host name such as "build-agent-number-42" is returned for a second lookup.
  if (node.size() != kNetbiosLength) return std::nullopt;
  WCHAR name[kComputerNameUnits + 1];
  // A failure to read either computer name just means that no retry is made.
  if (GetComputerNameUtf16(ComputerNameNetBIOS, name) != 0) return std::nullopt;
  const std::u16string_view netbios(name);
  // A NetBIOS name shorter than 15 units was not cut from anything, so there is no longer form to
  // try.
  if (netbios.size() != kNetbiosLength || !platform::equal_nocase(netbios, node)) return std::nullopt;
  if (GetComputerNameUtf16(ComputerNameDnsHostname, name) != 0) return std::nullopt;
  return std::u16string(name);
}

// [libdefaults] rdns, true unless the profile says false.
bool ReverseNamesWanted(krb5_context context) {
  // If the profile can't be read, or the lookup fails, the answer is true, the same as the default
  // of 1.
  profile_t profile = nullptr;
  if (krb5_get_profile(context, &profile) != 0) return true;
  int wanted = 1;
  if (profile_get_boolean(profile, "libdefaults", "rdns", nullptr, 1, &wanted) != 0) wanted = 1;
  profile_release(profile);
  return wanted != 0;
}

// Frees the list from krb5_get_host_realm on every return path after the lookup, including the
// error returns.
struct RealmList {
  krb5_context context;
  char** realms = nullptr;
  ~RealmList() {
    if (realms != nullptr) krb5_free_host_realm(context, realms);
  }
};

}  // namespace

int GetAddrInfoUtf8(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result) {
  // A null result pointer is refused before anything is written or resolved.
  if (result == nullptr) return Fail(WSAEINVAL);
  *result = nullptr;
  try {
    std::optional<std::u16string> wideNode;
    std::optional<std::u16string> wideService;
    if (!FromUtf8(node, wideNode) || !FromUtf8(service, wideService)) return Fail(WSAEINVAL);
    // Only the four scalar hint fields are copied; the address, name and next fields stay zero or
    // null.
    ADDRINFOW wideHints{};
    if (hints != nullptr) {
      wideHints.ai_flags = hints->ai_flags;
      wideHints.ai_family = hints->ai_family;
      wideHints.ai_socktype = hints->ai_socktype;
      wideHints.ai_protocol = hints->ai_protocol;
    }
    // Null hints are passed on as null, not as a zeroed structure.
    const ADDRINFOW* asked = hints != nullptr ? &wideHints : nullptr;
    ADDRINFOW* found = nullptr;
    int error = GetAddrInfoW(Pointer(wideNode), Pointer(wideService), asked, &found);
    // A retry is tried only when a node was given, and the first error is replaced only when
    // UncutNode found a DNS name to try.
    if (error != 0 && wideNode) {
      const std::optional<std::u16string> uncut = UncutNode(*wideNode);
      // The computer-name calls inside UncutNode can overwrite the last error through Fail, so the
      // first lookup's error is set again before any retry.
      WSASetLastError(error);
      if (uncut) error = GetAddrInfoW(uncut->c_str(), Pointer(wideService), asked, &found);
    }
    if (error != 0) return error;
    // The wide list is freed when this scope ends, whether ConvertList returns or throws.
    const std::unique_ptr<ADDRINFOW, FreeWideList> wide(found);
    *result = ConvertList(found).release();
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail(WSA_NOT_ENOUGH_MEMORY);
  }
}

void FreeAddrInfoUtf8(ADDRINFOA* list) {
  while (list != nullptr) {
    // ai_next is read before the free because it lives in the block being freed; freeing the
    // record also frees its address and name.
    ADDRINFOA* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

int GetComputerNameUtf16(COMPUTER_NAME_FORMAT format, WCHAR* buffer) {
  if (buffer == nullptr) return Fail(WSAEFAULT);
  try {
    // If GetComputerNameExW reports ERROR_MORE_DATA, size holds the units needed and the call is
    // repeated with a buffer of that size; any other error is passed on as it is.
    std::u16string name(kFirstNameUnits, u'\0');
    DWORD size = kFirstNameUnits;
    if (!GetComputerNameExW(format, name.data(), &size)) {
      if (GetLastError() != ERROR_MORE_DATA) return Fail(static_cast<int>(GetLastError()));
      name.assign(size, u'\0');
      if (!GetComputerNameExW(format, name.data(), &size)) return Fail(static_cast<int>(GetLastError()));
    }
    // The caller's buffer holds kComputerNameUnits units plus a terminator; a longer name fails
    // without the buffer being touched (512 units fit, 513 give WSAEFAULT).
    if (size > kComputerNameUnits) return Fail(WSAEFAULT);
    std::memcpy(buffer, name.data(), size * sizeof(WCHAR));
    buffer[size] = u'\0';
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail(WSA_NOT_ENOUGH_MEMORY);
  }
}

int GetHostNameUtf8(char* buffer, size_t size) {
  if (buffer == nullptr) return Fail(WSAEFAULT);
  WCHAR name[kComputerNameUnits + 1];
  // The host name is the NetBIOS form of the computer name.
  if (const int error = GetComputerNameUtf16(ComputerNameNetBIOS, name); error != 0) return error;
  // If the UTF-8 name and its terminator don't fit in size bytes, the buffer is left untouched and
  // the result is WSAEFAULT.
  if (WideToUtf8Buffer(name, buffer, size) != 0) return Fail(WSAEFAULT);
  return 0;
}

int WideToUtf8Buffer(const WCHAR* text, char* buffer, size_t size) {
  // kOutOfMemory covers null arguments, a buffer that is too small and allocation failure alike;
  // nothing is written unless the whole text and its terminator fit.
  if (text == nullptr || buffer == nullptr) return kOutOfMemory;
  try {
    const std::string converted = platform::to_utf8(text);
    if (converted.size() + 1 > size) return kOutOfMemory;
    std::memcpy(buffer, converted.c_str(), converted.size() + 1);
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

HostAndPort SplitHostPort(std::string_view name) {
  const auto withPort = [](std::string_view host, std::string_view port) {
    return HostAndPort{host, port.empty() ? std::nullopt : std::optional(port)};
  };
  // A bracketed literal loses its brackets; any text after ']' other than ":port" falls through to
  // the colon count, so "[fe80::1]x" comes back whole.
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close != std::string_view::npos) {
      const std::string_view address = name.substr(1, close - 1);
      const std::string_view rest = name.substr(close + 1);
      if (rest.empty()) return {address, std::nullopt};
      if (rest.front() == ':') return withPort(address, rest.substr(1));
    }
  }
  // Only exactly one colon marks a port, so "fe80::1" stays whole, and "host:" gives no port
  // because withPort turns an empty port into none.
  if (std::count(name.begin(), name.end(), ':') == 1) {
    const size_t colon = name.find(':');
    return withPort(name.substr(0, colon), name.substr(colon + 1));
  }
  return {name, std::nullopt};
}

std::string CleanHostName(std::string_view name) {
  std::string clean(name);
  for (char& c : clean) {
    // Only ASCII letters are lowered, so the bytes of multibyte UTF-8 characters pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only one trailing dot is dropped, so "a.." becomes "a.".
  if (clean.ends_with('.')) clean.pop_back();
  return clean;
}

krb5_error_code ServicePrincipalFromHost(krb5_context context, const char* host, const char* service,
                                         [[maybe_unused]] krb5_int32 type, krb5_principal* principal) {
  if (principal == nullptr) return EINVAL;
  *principal = nullptr;
  try {
    std::string given;
    if (host == nullptr) {
      // With no host given, the local NetBIOS computer name is used.
      char local[512];
      if (const int error = GetHostNameUtf8(local, sizeof local); error != 0) return error;
      given = local;
    } else {
      // strnlen stops at one past the limit, so an overlong host is refused without scanning
      // further than kMaxHostNameBytes + 1 bytes.
      if (strnlen(host, kMaxHostNameBytes + 1) > kMaxHostNameBytes) return KRB5_ERR_BAD_HOSTNAME;
      given = host;
    }
    // parts holds views into given, so the host and port are copied into strings before they are
    // used.
    const HostAndPort parts = SplitHostPort(given);
    const std::string hostPart(parts.host);
    const std::optional<std::string> port = parts.port ? std::optional<std::string>(*parts.port) : std::nullopt;
    ADDRINFOA hints{};
    hints.ai_flags = AI_CANONNAME;
    // IPv4 is tried first; only if that fails is the lookup repeated for any family.
    hints.ai_family = AF_INET;
    ADDRINFOA* found = nullptr;
    if (GetAddrInfoUtf8(hostPart.c_str(), port ? port->c_str() : nullptr, &hints, &found) != 0) {
      hints.ai_family = AF_UNSPEC;
      if (GetAddrInfoUtf8(hostPart.c_str(), port ? port->c_str() : nullptr, &hints, &found) != 0) {
        return KRB5_ERR_BAD_HOSTNAME;
      }
    }
    Utf8List addresses(found);
    // A lookup that succeeds with an empty list is still treated as an unknown host.
    if (found == nullptr) return KRB5_ERR_BAD_HOSTNAME;
    // The first entry's canonical name is preferred; without one, the host as given is used.
    std::string name = found->ai_canonname != nullptr ? std::string(found->ai_canonname) : hostPart;
    // With rdns on, the reverse name of the first address replaces the forward name, but only if
    // the lookup succeeds and its UTF-8 form fits kMaxHostNameBytes.
    if (ReverseNamesWanted(context)) {
      WCHAR reverse[NI_MAXHOST];
      char narrow[kMaxHostNameBytes + 1];
      if (GetNameInfoW(found->ai_addr, static_cast<int>(found->ai_addrlen), reverse, NI_MAXHOST, nullptr, 0,
                       NI_NAMEREQD) == 0 &&
          WideToUtf8Buffer(reverse, narrow, sizeof narrow) == 0) {
        name = narrow;
      }
    }
    // name already holds its own copy, so the address list isn't needed any more.
    addresses.reset();
    name = CleanHostName(name);
    RealmList realms{context};
    if (const krb5_error_code error = krb5_get_host_realm(context, name.c_str(), &realms.realms); error != 0) {
      return error;
    }
    // The port is added back only after the realm lookup, so the realm is chosen from the bare
    // host; a name that already contains ':' gets no port.
    if (port && name.find(':') == std::string::npos) name += ":" + *port;
    // An empty first realm is treated the same as no realm at all.
    if (realms.realms == nullptr || realms.realms[0] == nullptr || realms.realms[0][0] == '\0') {
      return KRB5_ERR_HOST_REALM_UNKNOWN;
    }
    const char* realm = realms.realms[0];
    krb5_principal built = nullptr;
    if (const krb5_error_code error =
            krb5_build_principal(context, &built, static_cast<unsigned>(std::strlen(realm)), realm,
                                 service != nullptr ? service : "host", name.c_str(), nullptr);
        error != 0) {
      return error;
    }
    // The name type is always set to KRB5_NT_SRV_HST, since the type argument is not used.
    built->type = KRB5_NT_SRV_HST;
    *principal = built;
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace kerberos
