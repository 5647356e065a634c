// 32-bit rotations, by a count taken modulo 32. Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

ULONG RotateLeft32(ULONG value, ULONG count);
ULONG RotateRight32(ULONG value, ULONG count);
