// For tests: what OutputDebugStringW received.
#pragma once

#include <string>
#include <vector>

namespace um::control {

// While collecting, each OutputDebugStringW text is kept (in order, from every thread); otherwise
// it is dropped. Stopping drops what was kept.
void collect_debug_output(bool collect);

// The texts kept so far, which are then forgotten.
std::vector<std::u16string> take_debug_output();

}  // namespace um::control
