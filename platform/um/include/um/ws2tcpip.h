// Name resolution the Winsock way: GetAddrInfoW, FreeAddrInfoW and GetNameInfoW over the host's
// resolver, or over a table a test or program sets (um/control/resolver.h). The records keep the
// Windows x64 layout and numbers: AF_INET6 is 23, and an entry's socket address is SOCKADDR_IN
// (16 bytes) or SOCKADDR_IN6 (28 bytes). The constants are macros, as on Windows, so a source that
// also includes the C library's socket headers fails to compile instead of mixing the numbers.
#pragma once

#include <cstddef>

#include "um/types.h"
#include "um/winsock.h"

using ADDRESS_FAMILY = USHORT;
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04

#define NI_NOFQDN 0x01
#define NI_NUMERICHOST 0x02
#define NI_NAMEREQD 0x04
#define NI_NUMERICSERV 0x08
#define NI_DGRAM 0x10

#define NI_MAXHOST 1025
#define NI_MAXSERV 32

inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;

struct IN_ADDR {
  union {
    struct {
      BYTE s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
};

struct IN6_ADDR {
  union {
    BYTE Byte[16];
    USHORT Word[8];
  } u;
};

struct SOCKADDR {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
};

// The port and the address in network byte order.
struct SOCKADDR_IN {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
};

struct SOCKADDR_IN6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
};

static_assert(sizeof(SOCKADDR) == 16 && sizeof(SOCKADDR_IN) == 16 && sizeof(SOCKADDR_IN6) == 28);

// The ANSI entry (ADDRINFOA, "struct addrinfo" on Windows) and the UTF-16 one.
struct ADDRINFOA {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOA* ai_next;
};
using PADDRINFOA = ADDRINFOA*;

struct ADDRINFOW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOW* ai_next;
};
using PADDRINFOW = ADDRINFOW*;

static_assert(sizeof(ADDRINFOA) == 48 && sizeof(ADDRINFOW) == 48);

extern "C" {

// The addresses of a name (or an address literal, converted without asking anyone) and the
// service's port, one entry per address in the resolver's order, into a new list that
// FreeAddrInfoW frees. With AI_CANONNAME the first entry carries the canonical name. Hints: family
// AF_UNSPEC, AF_INET or AF_INET6 (else WSAEAFNOSUPPORT), flags AI_PASSIVE, AI_CANONNAME and
// AI_NUMERICHOST (else WSAEINVAL); socket type and protocol are copied into the entries. Returns 0
// or the error, which is also the calling thread's last error: WSAHOST_NOT_FOUND for a name
// without an address of the family (or no name and no service), WSATYPE_NOT_FOUND for a service
// that is not a port number (a table's resolver reads ports alone), WSAEINVAL for no result
// pointer; the host's resolver may also answer WSATRY_AGAIN, WSA_NOT_ENOUGH_MEMORY or
// WSANO_RECOVERY. A null node is the loopback address (AI_PASSIVE: the wildcard), IPv6 first.
INT GetAddrInfoW(PCWSTR node, PCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result);

// Frees a list GetAddrInfoW made; null does nothing.
VOID FreeAddrInfoW(PADDRINFOW list);

// The name of an address and its port as text. The node is the address's reverse name, or with
// NI_NUMERICHOST (or no reverse name, unless NI_NAMEREQD: WSAHOST_NOT_FOUND) its numeric form;
// the service is the port number. Sizes are in characters with the terminator: a buffer too
// small, a null or short socket address is WSAEFAULT; another family WSAEAFNOSUPPORT; flags other
// than NI_NUMERICHOST, NI_NAMEREQD, NI_NUMERICSERV and NI_DGRAM WSAEINVAL; neither buffer
// WSAHOST_NOT_FOUND. Returns 0 or the error, also the last error.
INT GetNameInfoW(const SOCKADDR* address, int address_length, PWCHAR node, DWORD node_size, PWCHAR service,
                 DWORD service_size, INT flags);

}  // extern "C"
