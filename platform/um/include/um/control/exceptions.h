// For tests and programs: raising an exception record through the vectored handlers
// (um/exception.h) without a throw.
#pragma once

#include <span>

#include "um/exception.h"

namespace um::control {

// Calls the handlers in list order with a record of the code, flags 0, the address and the words
// (an access violation carries two: 0 read or 1 write, and the address touched; most codes none)
// and a null context. The walk stops at the first handler that returns
// EXCEPTION_CONTINUE_EXECUTION, which is returned; else EXCEPTION_CONTINUE_SEARCH. Nothing unwinds:
// the call returns to its caller either way. More than EXCEPTION_MAXIMUM_PARAMETERS words raise
// nothing and return EXCEPTION_CONTINUE_SEARCH.
LONG raise_exception(DWORD code, const void* address, std::span<const ULONG_PTR> words = {});

}  // namespace um::control
