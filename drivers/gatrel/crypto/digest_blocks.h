// What MD5, SHA-1 and SHA-256 share: their states keep a pending partial block beside the
// chaining words, and their final block is padded the same way but for the byte order of the
// length.
#pragma once

#include "km/types.h"

// Compresses `count` whole 64-byte blocks into the chaining words.
using DigestBlocksRoutine = VOID (*)(PVOID chaining, const UCHAR* blocks, SIZE_T count);

enum class DigestLengthOrder { kBigEndian, kLittleEndian };
constexpr DigestLengthOrder kDigestLengthBigEndian = DigestLengthOrder::kBigEndian;
constexpr DigestLengthOrder kDigestLengthLittleEndian = DigestLengthOrder::kLittleEndian;

// Feeds `size` bytes: completes the pending block, compresses whole blocks straight from the
// data and keeps the rest pending. `length` counts every byte absorbed.
VOID digest_absorb(PVOID chaining, UCHAR* block, ULONG64* length, const VOID* data, SIZE_T size,
                   DigestBlocksRoutine blocks);
// Appends 0x80, zeros and the bit length (64 bits in `order`) and compresses the last one or two
// blocks.
VOID digest_pad(PVOID chaining, UCHAR* block, ULONG64 length, DigestLengthOrder order, DigestBlocksRoutine blocks);
