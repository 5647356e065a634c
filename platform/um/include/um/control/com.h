// What a test sets about the COM basics of um/com.h.
#pragma once

namespace um::control {

// The calling thread's next `count` BSTR allocations fail (return null), as when memory runs out;
// 0 lets them succeed again.
void fail_next_bstr_allocations(unsigned count);

}  // namespace um::control
