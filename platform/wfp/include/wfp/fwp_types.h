// Values, conditions and actions that the filtering engine's management and run-time interfaces
// share, in the platform's x64 layout and numbering.
#pragma once

#include <cstddef>

#include "km/security.h"
#include "km/types.h"

// Tags which member of the value unions below is live. Types up to FWP_SINGLE_DATA_TYPE_MAX fit
// both unions; the three above it have members only in FWP_CONDITION_VALUE0. The MAX entries are
// bounds, not types.
enum FWP_DATA_TYPE : UINT32 {
  FWP_EMPTY = 0,
  FWP_UINT8 = 1,
  FWP_UINT16 = 2,
  FWP_UINT32 = 3,
  FWP_UINT64 = 4,
  FWP_INT8 = 5,
  FWP_INT16 = 6,
  FWP_INT32 = 7,
  FWP_INT64 = 8,
  FWP_FLOAT = 9,
  FWP_DOUBLE = 10,
  FWP_BYTE_ARRAY16_TYPE = 11,
  FWP_BYTE_BLOB_TYPE = 12,
  FWP_SID = 13,
  FWP_SECURITY_DESCRIPTOR_TYPE = 14,
  FWP_TOKEN_INFORMATION_TYPE = 15,
  FWP_TOKEN_ACCESS_INFORMATION_TYPE = 16,
  FWP_UNICODE_STRING_TYPE = 17,
  FWP_BYTE_ARRAY6_TYPE = 18,
  FWP_SINGLE_DATA_TYPE_MAX = 0xFF,
  FWP_V4_ADDR_MASK = 0x100,
  FWP_V6_ADDR_MASK = 0x101,
  FWP_RANGE_TYPE = 0x102,
  FWP_DATA_TYPE_MAX = 0x103,
};

struct FWP_BYTE_ARRAY16 {
  UINT8 byteArray16[16];
};

struct FWP_BYTE_ARRAY6 {
  UINT8 byteArray6[6];
};

struct FWP_BYTE_BLOB {
  UINT32 size;
  UINT8* data;
};

// Only declared: the unions hold it by pointer, so an incomplete type is enough.
struct FWP_TOKEN_INFORMATION;

// The members a value and a condition value share; a condition value adds masks and ranges.
#define FWP_VALUE0_MEMBERS                 \
  UINT8 uint8;                             \
  UINT16 uint16;                           \
  UINT32 uint32;                           \
  UINT64* uint64;                          \
  int8_t int8;                             \
  int16_t int16;                           \
  INT32 int32;                             \
  INT64* int64;                            \
  float float32;                           \
  double* double64;                        \
  FWP_BYTE_ARRAY16* byteArray16;           \
  FWP_BYTE_BLOB* byteBlob;                 \
  SID* sid;                                \
  FWP_BYTE_BLOB* sd;                       \
  FWP_TOKEN_INFORMATION* tokenInformation; \
  FWP_BYTE_BLOB* tokenAccessInformation;   \
  WCHAR* unicodeString;                    \
  FWP_BYTE_ARRAY6* byteArray6;

// The 4-byte type tag is followed by the union at offset 8, aligned for its pointers. 64-bit
// integers and doubles are held by pointer, so the union stays 8 bytes wide.
struct FWP_VALUE0 {
  FWP_DATA_TYPE type;
  union {
    FWP_VALUE0_MEMBERS
  };
};
// These pin the platform's x64 layout. A member wider than 8 bytes added to FWP_VALUE0_MEMBERS
// would fail here.
static_assert(sizeof(FWP_VALUE0) == 16);
static_assert(offsetof(FWP_VALUE0, uint64) == 8);

struct FWP_V4_ADDR_AND_MASK {
  UINT32 addr;
  UINT32 mask;
};

// Unlike the v4 form, this carries a prefix length instead of a mask.
struct FWP_V6_ADDR_AND_MASK {
  UINT8 addr[16];
  UINT8 prefixLength;
};

// Reached through rangeValue. Its ends are plain FWP_VALUE0s, so a range cannot hold masks or
// another range.
struct FWP_RANGE0 {
  FWP_VALUE0 valueLow;
  FWP_VALUE0 valueHigh;
};

// The three extra members are pointers too, so the condition value stays the same 16 bytes as
// FWP_VALUE0.
struct FWP_CONDITION_VALUE0 {
  FWP_DATA_TYPE type;
  union {
    FWP_VALUE0_MEMBERS
    FWP_V4_ADDR_AND_MASK* v4AddrMask;
    FWP_V6_ADDR_AND_MASK* v6AddrMask;
    FWP_RANGE0* rangeValue;
  };
};
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16);

enum FWP_MATCH_TYPE : UINT32 {
  FWP_MATCH_EQUAL = 0,
  FWP_MATCH_GREATER = 1,
  FWP_MATCH_LESS = 2,
  FWP_MATCH_GREATER_OR_EQUAL = 3,
  FWP_MATCH_LESS_OR_EQUAL = 4,
  FWP_MATCH_RANGE = 5,
  FWP_MATCH_FLAGS_ALL_SET = 6,
  FWP_MATCH_FLAGS_ANY_SET = 7,
  FWP_MATCH_FLAGS_NONE_SET = 8,
  FWP_MATCH_EQUAL_CASE_INSENSITIVE = 9,
  FWP_MATCH_NOT_EQUAL = 10,
  FWP_MATCH_PREFIX = 11,
  FWP_MATCH_NOT_PREFIX = 12,
  FWP_MATCH_TYPE_MAX = 13,
};

// Filter actions: the low bits name the action, the high bits tell whether it decides.
using FWP_ACTION_TYPE = UINT32;
// Each action is its code ORed with flags. For example, FWP_ACTION_BLOCK is 0x1 | 0x1000 = 0x1001,
// and FWP_ACTION_CALLOUT_TERMINATING is 0x3 | 0x4000 | 0x1000 = 0x5003. FWP_ACTION_CALLOUT_UNKNOWN
// carries neither the terminating nor the non-terminating flag. NONE and NONE_NO_MATCH carry no
// flag bits.
#define FWP_ACTION_FLAG_TERMINATING 0x00001000u
#define FWP_ACTION_FLAG_NON_TERMINATING 0x00002000u
#define FWP_ACTION_FLAG_CALLOUT 0x00004000u
#define FWP_ACTION_BLOCK (0x00000001u | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_PERMIT (0x00000002u | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_TERMINATING (0x00000003u | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_INSPECTION (0x00000004u | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING)
#define FWP_ACTION_CALLOUT_UNKNOWN (0x00000005u | FWP_ACTION_FLAG_CALLOUT)
#define FWP_ACTION_CONTINUE (0x00000006u | FWP_ACTION_FLAG_NON_TERMINATING)
#define FWP_ACTION_NONE 0x00000007u
#define FWP_ACTION_NONE_NO_MATCH 0x00000008u

// Run-time callout flags (FWPS_CALLOUT0/1 flags).
#define FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW 0x00000001u
// Each flag is a separate bit, so a callout's flags can be ORed together.
#define FWP_CALLOUT_FLAG_ALLOW_OFFLOAD 0x00000002u
#define FWP_CALLOUT_FLAG_ENABLE_COMMIT_ADD_NOTIFY 0x00000004u
#define FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION 0x00000008u
#define FWP_CALLOUT_FLAG_ALLOW_RECLASSIFY 0x00000010u
