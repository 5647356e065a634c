// How the doubles of the product's outside drivers find Corbel's exports in a loaded libcorbel.so:
// each fills its own table of routines by name, and a missing export is an error naming it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace peers {

using ExportLookup = std::function<void*(const char* name)>;

template <typename Routine>
Routine find_routine(const ExportLookup& lookup, const char* name) {
  void* address = lookup(name);
  if (address == nullptr) throw std::runtime_error(std::string("Corbel does not export ") + name);
  return reinterpret_cast<Routine>(address);
}

}  // namespace peers
