// Integers at any address. Serialized records (SD87 containers and their records, audit and
// learning-mode messages, the state record) are packed, unaligned and little-endian, so their
// fields are assembled byte by byte here instead of being read through a cast to a wider type,
// which would be misaligned and would assume the host's byte order. Packet headers, network
// addresses and ports are big-endian (network order).
//
// Kernel mode, any IRQL; plain C++ as well (the test writer of blobs uses the same routines).
#pragma once

#include "km/types.h"

constexpr USHORT read_le16(const UCHAR* bytes) { return static_cast<USHORT>(bytes[0] | (bytes[1] << 8)); }

constexpr ULONG read_le32(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) | (static_cast<ULONG>(bytes[1]) << 8) | (static_cast<ULONG>(bytes[2]) << 16) |
         (static_cast<ULONG>(bytes[3]) << 24);
}

constexpr ULONG64 read_le64(const UCHAR* bytes) {
  return static_cast<ULONG64>(read_le32(bytes)) | (static_cast<ULONG64>(read_le32(bytes + 4)) << 32);
}

constexpr void write_le16(UCHAR* bytes, USHORT value) {
  bytes[0] = static_cast<UCHAR>(value);
  bytes[1] = static_cast<UCHAR>(value >> 8);
}

constexpr void write_le32(UCHAR* bytes, ULONG value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(value >> (8 * i));
}

constexpr void write_le64(UCHAR* bytes, ULONG64 value) {
  write_le32(bytes, static_cast<ULONG>(value));
  write_le32(bytes + 4, static_cast<ULONG>(value >> 32));
}

constexpr USHORT read_be16(const UCHAR* bytes) { return static_cast<USHORT>((bytes[0] << 8) | bytes[1]); }

constexpr ULONG read_be32(const UCHAR* bytes) {
  return (static_cast<ULONG>(bytes[0]) << 24) | (static_cast<ULONG>(bytes[1]) << 16) |
         (static_cast<ULONG>(bytes[2]) << 8) | static_cast<ULONG>(bytes[3]);
}

constexpr void write_be16(UCHAR* bytes, USHORT value) {
  bytes[0] = static_cast<UCHAR>(value >> 8);
  bytes[1] = static_cast<UCHAR>(value);
}

constexpr void write_be32(UCHAR* bytes, ULONG value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(value >> (24 - 8 * i));
}
