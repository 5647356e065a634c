// The options: run-time settings that the drivers read so often, and from such hot paths, that
// they live in one flat global block, the FastOptionsTable, read directly through its address
// without a lock or a reference. Outside drivers change them one at a time by number; two come
// from Corbel's Parameters key at start. String options are reference-counted string objects in
// the block, read with Option_Get_Value_Obj. Code that caches an option subscribes to changes.
//
// Kernel mode. Reads and Option_* up to DISPATCH_LEVEL; subscribers are called at DISPATCH_LEVEL
// under the subscriber spin lock, so they must not block, wait, allocate paged memory, subscribe
// or unsubscribe. The module step runs at PASSIVE_LEVEL during start-up.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "km/types.h"

// A string option's value: a reference-counted object (common/objects.h) whose characters follow
// the counted string inside the object, with a zero character after them. Immutable; whoever
// keeps one holds a reference and drops it with obj_release.
struct OptionString {
  UNICODE_STRING text;  // MaximumLength = Length + 2
};

// The block shared with the filter driver. Its offsets are part of the interface (the option table
// addresses the block by offset), hence packed: readers read the plain fields directly, by value
// (never through a reference or a pointer to a field, which may be misaligned); a reader may see a
// multi-byte value while it is being replaced. The string pointers are read only through
// Option_Get_Value_Obj, which takes them under their lock.
#pragma pack(push, 1)
struct FastOptionsTable {
  ULONG Status6;           // option 6, the status word paired with option 12
  OptionString* String12;  // option 12
  // Option 14, paired with option 15: when non-zero the access checks apply the server policy's mode.
  ULONG Status14;
  OptionString* String15;  // option 15
  // Option 16, paired with option 17: when non-zero the authentication-rule check answers "not
  // required" for the server policy modes 1 to 3.
  ULONG Status16;
  OptionString* String17;      // option 17
  ULONG Status18;              // option 18, the status word paired with option 19
  OptionString* String19;      // option 19
  UCHAR DisableNetworkAtBoot;  // option 7
  // Option 0: non-zero when security associations do not record packet identifiers.
  UCHAR NoSAPacketIds;
  UCHAR Unused50[2];
  ULONG64 PacketIdMatchWindowMs;  // option 1: how long a recorded packet identifier matches
  ULONG Option2;
  UCHAR Option3;
  UCHAR Unused65[3];
  ULONG Option4;
  ULONG UserModeAnswerTimeoutMs;  // no option id: how long the filter driver waits for user mode
  ULONG PacketIdWindowSize;       // option 8: size of an association's packet-identifier window
  ULONG Option9;
  UCHAR Option10;                             // reported by the state and statistics record
  USHORT Option11;                            // reported by the state and statistics record
  UCHAR Option13;                             // reported by the state and statistics record
  ULONG ForceUseLWFForNetPacketAccessChecks;  // no option id; from the registry
  UCHAR Reserved[136];
};
#pragma pack(pop)
static_assert(sizeof(FastOptionsTable) == 228);
static_assert(offsetof(FastOptionsTable, String12) == 4 && offsetof(FastOptionsTable, Status14) == 12 &&
              offsetof(FastOptionsTable, String15) == 16 && offsetof(FastOptionsTable, Status16) == 24 &&
              offsetof(FastOptionsTable, String17) == 28 && offsetof(FastOptionsTable, Status18) == 36 &&
              offsetof(FastOptionsTable, String19) == 40 && offsetof(FastOptionsTable, DisableNetworkAtBoot) == 48 &&
              offsetof(FastOptionsTable, NoSAPacketIds) == 49 &&
              offsetof(FastOptionsTable, PacketIdMatchWindowMs) == 52 && offsetof(FastOptionsTable, Option2) == 60 &&
              offsetof(FastOptionsTable, Option3) == 64 && offsetof(FastOptionsTable, Option4) == 68 &&
              offsetof(FastOptionsTable, UserModeAnswerTimeoutMs) == 72 &&
              offsetof(FastOptionsTable, PacketIdWindowSize) == 76 && offsetof(FastOptionsTable, Option9) == 80 &&
              offsetof(FastOptionsTable, Option10) == 84 && offsetof(FastOptionsTable, Option11) == 85 &&
              offsetof(FastOptionsTable, Option13) == 87 &&
              offsetof(FastOptionsTable, ForceUseLWFForNetPacketAccessChecks) == 88 &&
              offsetof(FastOptionsTable, Reserved) == 92);

// The option ids. There is no option 5.
enum OptionId : ULONG {
  OPTION_NO_SA_PACKET_IDS = 0,
  OPTION_PACKET_ID_MATCH_WINDOW_MS = 1,
  OPTION_2 = 2,
  OPTION_3 = 3,
  OPTION_4 = 4,
  OPTION_STATUS_6 = 6,
  OPTION_DISABLE_NETWORK_AT_BOOT = 7,
  OPTION_PACKET_ID_WINDOW_SIZE = 8,
  OPTION_9 = 9,
  OPTION_10 = 10,
  OPTION_11 = 11,
  OPTION_STRING_12 = 12,
  OPTION_13 = 13,
  OPTION_STATUS_14 = 14,
  OPTION_STRING_15 = 15,
  OPTION_STATUS_16 = 16,
  OPTION_STRING_17 = 17,
  OPTION_STATUS_18 = 18,
  OPTION_STRING_19 = 19,
};

// What the four status words start as in safe mode.
constexpr ULONG kOptionStatusSafeMode = 0x8007001F;

// The longest string option is one byte short of this.
constexpr ULONG64 kOptionStringLengthLimit = 65534;

// Called with the address of the changed option inside the block (for a string option, the
// address of its object pointer).
using OptionsUpdateCallback = VOID (*)(PVOID option);

// At most this many subscribers at once.
constexpr ULONG kOptionsMaxSubscribers = 10000;

extern "C" {

DRIVER_EXPORT FastOptionsTable* GetFastOptionsTablePtr();

// A plain option: `length` must be the option's size and `value` non-null (else
// STATUS_INVALID_PARAMETER); subscribers are told only when the bytes change. A string option:
// `length` bytes of UTF-16 text (0 empties it; 65534 or more gives STATUS_NAME_TOO_LONG; a non-zero
// length needs `value`, else STATUS_INVALID_PARAMETER); subscribers are told every time.
// STATUS_NOT_FOUND for an id that is not an option; the allocator's status when the new string
// cannot be made (the old one stays).
DRIVER_EXPORT NTSTATUS Option_Set_Value(ULONG id, ULONG64 length, const VOID* value);
// Copies a plain option. STATUS_NOT_FOUND for an id that is not an option; STATUS_INVALID_PARAMETER
// for a length other than its size, a null buffer or a string option.
DRIVER_EXPORT NTSTATUS Option_Get_Value(ULONG id, ULONG64 length, PVOID buffer);
// A new reference to a string option's object, or null when the option is empty (still 0). The out
// pointer is cleared first. STATUS_NOT_FOUND for an id that is not an option;
// STATUS_INVALID_PARAMETER for a null out pointer or a plain option.
DRIVER_EXPORT NTSTATUS Option_Get_Value_Obj(ULONG id, OptionString** object);

// STATUS_IMPLEMENTATION_LIMIT with 10000 subscribers present, logging "Options: too many
// subscribers"; STATUS_UNSUCCESSFUL for a callback already present; STATUS_INVALID_PARAMETER for a
// null callback; the allocator's status when the grown array cannot be made.
DRIVER_EXPORT NTSTATUS Options_Subscribe_Update(OptionsUpdateCallback callback);
// STATUS_UNSUCCESSFUL for a callback that is not present; STATUS_INVALID_PARAMETER for a null one.
// When the shrunk array cannot be made the callback is still never called again, and the
// allocator's status is returned.
DRIVER_EXPORT NTSTATUS Options_Unsubscribe_Update(OptionsUpdateCallback callback);

}  // extern "C"
