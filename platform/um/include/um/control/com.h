// What a test sets about the COM basics of um/com.h.
#pragma once

#include <functional>

#include "um/objbase.h"

namespace um::control {

// The calling thread's next `count` BSTR allocations fail (return null), as when memory runs out;
// 0 lets them succeed again.
void fail_next_bstr_allocations(unsigned count);

// Makes a new object of a class and asks it for an interface, as CoCreateInstance answers.
using ClassFactory = std::function<HRESULT(REFIID riid, void** object)>;
// Puts the class in CoCreateInstance's table, replacing the factory it had. Any thread.
void register_class(const CLSID& clsid, ClassFactory factory);
// Takes the class out of the table and hands back its factory (empty when it was not there), so
// that a test can put it back.
ClassFactory unregister_class(const CLSID& clsid);

}  // namespace um::control
