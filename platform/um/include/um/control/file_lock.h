// What a test sets about the file locks of um/file_lock.h.
#pragma once

#include <functional>

namespace um::control {

// Called on the locking thread when a lock that may wait finds its range held by another handle,
// just before it waits, so a test knows the waiter has seen the other's lock; an empty function
// removes it.
void set_lock_wait_hook(std::function<void()> hook);

}  // namespace um::control
