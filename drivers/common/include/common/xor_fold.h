// A 64-bit XOR-fold hash of a byte buffer, for bucketing records by their bytes.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// The XOR of the buffer's whole 8-byte little-endian words; k trailing bytes (1 to 7) form one
// more word in which they occupy the k most significant bytes, in order, the others being zero.
ULONG64 mem_xor_fold64(const VOID* buffer, SIZE_T length);
