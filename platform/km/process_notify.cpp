// Process notifications: the creation, exit and image-load routines drivers register.

#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/status.h"

extern "C" {

// Returns STATUS_NOT_IMPLEMENTED for every call; the routine is not kept, so it is never called.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE, BOOLEAN) { return STATUS_NOT_IMPLEMENTED; }

// Also returns STATUS_NOT_IMPLEMENTED, and no image load reaches the routine passed.
NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE) { return STATUS_NOT_IMPLEMENTED; }

}  // extern "C"

namespace km::control {

// These control functions keep nothing: each returns false, null or nothing, whatever it is
// passed.
bool load_image(PEPROCESS, std::u16string_view) { return false; }

void set_process_list_hook(std::function<void()>) {}

void set_open_process_hook(std::function<void(ULONG_PTR)>) {}

PRTL_USER_PROCESS_PARAMETERS process_parameters(PEPROCESS) { return nullptr; }

bool fault_user_memory(PEPROCESS, const void*, SIZE_T) { return false; }

bool fail_routine(std::string_view, NTSTATUS) { return false; }

void clear_routine_failures() {}

void set_image_name_length_unreported(bool) {}

}  // namespace km::control
