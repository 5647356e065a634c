// Host names for our Kerberos callers through the UTF-16 Win32 resolver (um/ws2tcpip.h), with
// conversions on both sides, the computer's names (um/computer_name.h) and host-based service
// principals (service/host@REALM) built with the library's public host-realm, principal and
// profile functions. The library's own resolver, host-name queries and principal construction
// are left as they are. Errors are Winsock's (also set with WSASetLastError) unless said.
#pragma once

#include <krb5.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "um/computer_name.h"
#include "um/ws2tcpip.h"

namespace kerberos {

// The longest host name ServicePrincipalFromHost takes, in bytes.
inline constexpr size_t kMaxHostNameBytes = 1024;
// The characters GetComputerNameUtf16's buffer holds, without the terminator.
inline constexpr size_t kComputerNameUnits = 512;

// getaddrinfo over GetAddrInfoW: the node and service from UTF-8, the hints' family, flags, socket
// type and protocol; each entry of the result is one allocation holding the record, its socket
// address and its canonical name in UTF-8, in the resolver's order; FreeAddrInfoUtf8 frees the
// list. When the first attempt fails and the node is 15 characters equal (without case) to the
// NetBIOS name of 15, it is tried once more under the DNS host name, since a NetBIOS name is a DNS
// name cut to 15; the first attempt's error survives the name queries. Returns 0 or the last
// error: WSAEINVAL for a node or service that is not UTF-8, WSA_NOT_ENOUGH_MEMORY when memory runs
// out (nothing is kept then), or the resolver's.
int GetAddrInfoUtf8(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result);
// Frees a list GetAddrInfoUtf8 made; null does nothing.
void FreeAddrInfoUtf8(ADDRINFOA* list);

// The computer's name of the format into `buffer` (kComputerNameUnits and the terminator): read
// into 256 characters, or as many as GetComputerNameExW asks for. 0, WSAEFAULT when the buffer is
// missing or the name does not fit (the buffer unchanged), or GetComputerNameExW's error.
int GetComputerNameUtf16(COMPUTER_NAME_FORMAT format, WCHAR* buffer);

// gethostname: the NetBIOS name in UTF-8 with its terminator into `size` bytes. 0, WSAEFAULT when
// the buffer is missing or too small (the buffer unchanged), or GetComputerNameUtf16's error.
int GetHostNameUtf8(char* buffer, size_t size);

// The text in UTF-8 with its terminator into `size` bytes (an unpaired surrogate becomes U+FFFD):
// 0, or 12 when it does not fit or there is no text or buffer (the buffer unchanged). Sets no
// error.
int WideToUtf8Buffer(const WCHAR* text, char* buffer, size_t size);

// A host name split into the host and its port. A port follows "[address]:" (the brackets go) or
// the one ':' of a name holding exactly one; "[address]" alone loses its brackets; any other name
// keeps its colons and has no port, so an IPv6 literal stays whole. An empty port is none.
struct HostAndPort {
  std::string_view host;
  std::optional<std::string_view> port;
};
HostAndPort SplitHostPort(std::string_view name);

// The name with its ASCII letters in lower case and without one trailing dot.
std::string CleanHostName(std::string_view name);

// The principal service/host@REALM of type KRB5_NT_SRV_HST (3) whatever `type` asks. Without a
// host the NetBIOS name; without a service "host". The host (its port split off and given to the
// resolver as the service) is resolved with the canonical name for IPv4, then for any family; its
// name is the reverse name of the first address (unless [libdefaults] rdns is false), else the
// canonical name, else the host as given; cleaned (CleanHostName); its realm is the library's
// host-realm answer, and the port is put back as "name:port" when the name has no ':'. Codes: the
// Winsock error of GetHostNameUtf8; KRB5_ERR_BAD_HOSTNAME for a host longer than
// kMaxHostNameBytes (nothing resolved) or one that does not resolve; KRB5_ERR_HOST_REALM_UNKNOWN
// when no realm (or only the empty referral realm) is found; 12 when memory runs out; the
// library's. `*principal` is null on failure.
krb5_error_code ServicePrincipalFromHost(krb5_context context, const char* host, const char* service, krb5_int32 type,
                                         krb5_principal* principal);

}  // namespace kerberos
