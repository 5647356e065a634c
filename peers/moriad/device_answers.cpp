// The Moriad double's answers, shared by its kernel and user-mode faces.

#include "moriad/device_answers.h"

#include <system_error>

namespace peers::moriad {

// Both a parse fault and an I/O fault become nullopt, so neither reaches the device's callers.
// Other exceptions still propagate.
std::optional<State> readable_state(StateFile& file) {
  try {
    return file.read();
  } catch (const MalformedState&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// An unreadable state (nullopt) still lets the open succeed. Only a readable mode absent refuses
// it.
NTSTATUS open_answer(const std::optional<State>& state) {
  return state && state->mode == Mode::absent ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

// The order of the checks decides which status wins: unreadable, absent, another code, fails,
// short buffer. For example, mode fails with a 3-byte buffer answers the failure, not
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS control_answer(const std::optional<State>& state, ULONG code, std::span<UCHAR> output,
                        ULONG_PTR& information) {
  if (!state) return kUnreadableStateStatus;
  if (state->mode == Mode::absent) return STATUS_DEVICE_REMOVED;
  if (code != IOCTL_MORIAD_QUERY_STATE) return STATUS_INVALID_DEVICE_REQUEST;
  if (state->mode == Mode::fails) return state->failure;
  if (output.size() < kStateSize) return STATUS_BUFFER_TOO_SMALL;
  // Writes little-endian: 0xA1B2C3D4 becomes D4 C3 B2 A1. information is set only on success.
  for (size_t byte = 0; byte < kStateSize; ++byte) output[byte] = static_cast<UCHAR>(state->value >> (8 * byte));
  information = kStateSize;
  return STATUS_SUCCESS;
}

}  // namespace peers::moriad
