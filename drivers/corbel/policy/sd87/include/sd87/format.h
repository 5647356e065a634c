// The framing of an SD87 container, in one place for the two sides that must agree on it byte for
// byte: Corbel's reader (sd87.h) and the writers of blobs (the outside service; the test writer).
//
//   offset 0   4 bytes  magic "SD87"
//   offset 4   u32      total size of the blob, header included
//   offset 8   u32      number of records
//   offset 12  u32      checksum
//   offset 16  the records, byte-packed: u32 record size (head included, at least 5), u8 type, payload
//
// All integers little-endian. The checksum is the one the outside writer computes, and it catches
// little: the fold keeps at most the three lowest bits of each word and forgets them at the next,
// so of all the whole words only the last one reaches the result, and with these masks only its
// bit 2 does (the tail bytes count in full). Readers therefore validate every record they read
// and never take a matching checksum as proof of anything.
//
// Kernel mode, any IRQL; plain C++ as well.
#pragma once

#include "common/bytes.h"
#include "km/types.h"

constexpr UCHAR SD87_MAGIC[4] = {'S', 'D', '8', '7'};

constexpr ULONG SD87_SIZE_OFFSET = 4;
constexpr ULONG SD87_COUNT_OFFSET = 8;
constexpr ULONG SD87_CHECKSUM_OFFSET = 12;
constexpr ULONG SD87_HEADER_SIZE = 16;

// A record head: u32 size, u8 type.
constexpr ULONG SD87_RECORD_TYPE_OFFSET = 4;
constexpr ULONG SD87_RECORD_HEAD_SIZE = 5;

// The two mixing constants shared with the outside writer of the blobs.
constexpr ULONG SD87_CHECKSUM_WORD_MASK = 0x6A09E667;
constexpr ULONG SD87_CHECKSUM_TAIL_MASK = 0xBB67AE85;

// The value the checksum field of a blob of `size` bytes must hold: the fold of every whole
// little-endian word (c = ~(c >> 29) | w, then c ^= word mask; a plain shift, not a rotation),
// then of the 1 to 3 tail bytes as signed 8-bit values (c = ~((c ^ tail mask) + b), wrapping at
// 32 bits), all NOT-ed. The bytes of the checksum field itself count as 0, so the writer can
// compute the value before storing it and the reader over the blob as it stands.
constexpr ULONG SD87_Checksum(const UCHAR* blob, ULONG64 size) {
  auto in_checksum_field = [](ULONG64 offset) {
    return offset >= SD87_CHECKSUM_OFFSET && offset < SD87_CHECKSUM_OFFSET + 4;
  };
  const ULONG64 whole = size & ~ULONG64{3};
  ULONG c = 0;
  for (ULONG64 offset = 0; offset < whole; offset += 4) {
    const ULONG word = in_checksum_field(offset) ? 0 : read_le32(blob + offset);
    c = ~(c >> 29) | word;
    c ^= SD87_CHECKSUM_WORD_MASK;
  }
  for (ULONG64 offset = whole; offset < size; ++offset) {
    const UCHAR byte = in_checksum_field(offset) ? 0 : blob[offset];
    const ULONG widened = static_cast<ULONG>(static_cast<LONG>(static_cast<signed char>(byte)));
    c = ~((c ^ SD87_CHECKSUM_TAIL_MASK) + widened);
  }
  return ~c;
}
