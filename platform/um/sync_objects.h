// The waitable objects behind event, thread and process handles (synch.cpp, launch.cpp).
#pragma once

#include <memory>

#include "base/scheduler.h"
#include "handle_table.h"
#include "um/last_error.h"
#include "um/types.h"

namespace um {

struct SyncObject {
  virtual ~SyncObject() = default;
  // Called before a wait on the object; a running child process holds the caller here.
  virtual void before_wait() {}
  platform::Waitable waitable{};
};

HandleTable<std::shared_ptr<SyncObject>>& sync_objects();
ULONG_PTR insert_sync_object(std::shared_ptr<SyncObject> object);

// The object of a handle, or null with ERROR_INVALID_HANDLE as the last error.
template <typename Object>
std::shared_ptr<Object> find_sync_object(HANDLE handle) {
  std::optional<std::shared_ptr<SyncObject>> found = sync_objects().find(reinterpret_cast<ULONG_PTR>(handle));
  std::shared_ptr<Object> object = found ? std::dynamic_pointer_cast<Object>(*found) : nullptr;
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// FALSE with the error as the calling thread's last error.
inline BOOL fail_with(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// What CloseHandle does for these objects: true when the handle was one of them.
bool close_sync_object(HANDLE handle);

// Removes the calling thread's message queue, if it has one (message_queue.cpp): a thread started
// here loses it before its handle is signalled.
void forget_message_queue();

// Whether this _beginthreadex call is the one a test made fail (um::control::fail_thread_start).
bool take_thread_start_failure();

// Makes the calling thread known to the scheduler, and ends it for good when it was terminated.
void enter_stand_in_call();

}  // namespace um
