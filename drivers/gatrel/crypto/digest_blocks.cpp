// The block buffering and padding the digests share.

#include "digest_blocks.h"

#include "common/bytes.h"
#include "km/rtl.h"

namespace {
constexpr SIZE_T kBlock = 64;
constexpr SIZE_T kLengthField = 8;
}  // namespace

VOID digest_absorb(PVOID chaining, UCHAR* block, ULONG64* length, const VOID* data, SIZE_T size,
                   DigestBlocksRoutine blocks) {
  const UCHAR* bytes = static_cast<const UCHAR*>(data);
  // Bytes already pending are the absorbed length modulo 64, since every whole block has been
  // compressed: after 70 bytes, 6 are pending.
  const SIZE_T pending = static_cast<SIZE_T>(*length % kBlock);
  *length += size;
  if (pending != 0) {
    const SIZE_T take = size < kBlock - pending ? size : kBlock - pending;
    RtlCopyMemory(block + pending, bytes, take);
    bytes += take;
    size -= take;
    // Still short of a block: all the data went into the pending buffer and nothing is compressed.
    if (pending + take < kBlock) return;
    blocks(chaining, block, 1);
  }
  const SIZE_T whole = size / kBlock;
  if (whole != 0) blocks(chaining, bytes, whole);
  // The tail under 64 bytes moves to the start of block, matching the new length modulo 64.
  RtlCopyMemory(block, bytes + whole * kBlock, size % kBlock);
}

VOID digest_pad(PVOID chaining, UCHAR* block, ULONG64 length, DigestLengthOrder order, DigestBlocksRoutine blocks) {
  SIZE_T used = static_cast<SIZE_T>(length % kBlock);
  block[used++] = 0x80;
  // The length needs the last 8 bytes, so a tail of 56 to 63 bytes takes a second block: with 56
  // pending, used becomes 57 > 56, this block is zero-filled and compressed, and the length goes
  // into a fresh one.
  if (used > kBlock - kLengthField) {
    RtlZeroMemory(block + used, kBlock - used);
    blocks(chaining, block, 1);
    used = 0;
  }
  RtlZeroMemory(block + used, kBlock - kLengthField - used);
  const ULONG64 bits = length * 8;
  if (order == kDigestLengthBigEndian) {
    write_be32(block + kBlock - 8, static_cast<ULONG>(bits >> 32));
    write_be32(block + kBlock - 4, static_cast<ULONG>(bits));
  } else {
    write_le64(block + kBlock - 8, bits);
  }
  blocks(chaining, block, 1);
}
