// What the Moriad double's device answers, whichever stand-in holds it (the kernel's device
// namespace, moriad/moriad.h, or a user-mode process's device table, moriad/user_mode.h): the mode
// table of moriad.h, from the state file read at each request. Any thread.
#pragma once

#include <optional>
#include <span>

#include "moriad/state_file.h"

namespace peers::moriad {

inline constexpr char16_t kDeviceName[] = u"\\Device\\Moriad_Sys";
// CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_READ_ACCESS).
inline constexpr ULONG IOCTL_MORIAD_QUERY_STATE = 0x00224004;
// The answer's size: one ULONG.
inline constexpr ULONG kStateSize = 4;
// What every control answers while the state file cannot be read or parsed.
inline constexpr NTSTATUS kUnreadableStateStatus = STATUS_DATA_ERROR;

// The state as the device sees it: nullopt while the file is malformed or cannot be read.
std::optional<State> readable_state(StateFile& file);
// An open: refused as a missing name in mode absent.
NTSTATUS open_answer(const std::optional<State>& state);
// A control, in the order of the mode table: a device that is gone answers nothing else, and a
// failing one fails whatever buffer it is given.
NTSTATUS control_answer(const std::optional<State>& state, ULONG code, std::span<UCHAR> output,
                        ULONG_PTR& information);

}  // namespace peers::moriad
