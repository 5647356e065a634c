// The computer's names (GetComputerNameExW): its DNS host name and its NetBIOS name, the host's
// unless a test or program set them (um/control/computer_name.h).
#pragma once

#include "um/types.h"

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
  ComputerNameMax = 8,
};

extern "C" {

// The name into `buffer` of `*size` characters: on success `*size` is its length without the
// terminator. A buffer too small (or null) fails with ERROR_MORE_DATA and `*size` the characters
// needed with the terminator, nothing written. The stand-in has no domain: the other formats are
// ERROR_NOT_SUPPORTED. A null size or a format from ComputerNameMax on is ERROR_INVALID_PARAMETER.
// Success leaves the last error alone.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);

}  // extern "C"
