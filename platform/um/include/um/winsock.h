// Winsock's start and clean-up: nothing to set up on the host, so the stand-in counts the starts
// not yet cleaned up (um/control/winsock.h reads the count). Versions from 1.0 to 2.2 are taken, a
// higher one is answered with 2.2, as Windows does.
#pragma once

#include "um/types.h"

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;

// The 64-bit layout.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

constexpr WORD MAKEWORD(unsigned low, unsigned high) { return static_cast<WORD>((low & 0xFF) | (high & 0xFF) << 8); }

inline constexpr int SOCKET_ERROR = -1;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;

extern "C" {

// Returns the error itself (0 on success): WSAEFAULT for null data, WSAVERNOTSUPPORTED for a major
// version 0 (data still says what is supported). Each success counts one start.
int WSAStartup(WORD versionRequested, LPWSADATA data);

// Ends one start: 0, or SOCKET_ERROR with WSANOTINITIALISED as the last error when none is left.
int WSACleanup();

// The calling thread's last error (GetLastError's), and setting it.
int WSAGetLastError();
void WSASetLastError(int error);

}  // extern "C"
