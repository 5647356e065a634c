// The object manager inside the kernel: typed, reference-counted objects and the handle table.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "km/object.h"

struct GENERIC_MAPPING;

struct OBJECT_TYPE {
  const char* name;
  void (*destroy)(void* body);  // runs the body's destructor
  std::atomic<long> live;       // objects of this type not yet destroyed
  // What generic rights stand for when ObOpenObjectByPointer opens an object of the type; null
  // grants what is asked as it is.
  const GENERIC_MAPPING* mapping;
};

namespace km {

// Defines an object type whose bodies are of type T.
template <typename T>
OBJECT_TYPE make_object_type(const char* name, const GENERIC_MAPPING* mapping = nullptr) {
  return OBJECT_TYPE{name, [](void* body) { static_cast<T*>(body)->~T(); }, 0, mapping};
}

// Raw storage for a body of `size` bytes with one reference.
void* allocate_object(POBJECT_TYPE type, size_t size);

// Aggregates are built with braces: clang before 16 has no parenthesized aggregate initialization.
template <typename T, typename... Args>
T* create_object(POBJECT_TYPE type, Args&&... args) {
  if constexpr (std::is_aggregate_v<T>) {
    return new (allocate_object(type, sizeof(T))) T{std::forward<Args>(args)...};
  } else {
    return new (allocate_object(type, sizeof(T))) T(std::forward<Args>(args)...);
  }
}

POBJECT_TYPE object_type_of(const void* body);

// A new handle to the object, which takes a reference of its own.
HANDLE insert_handle(void* body, ACCESS_MASK granted_access);
// The object behind a handle with a new reference, checking the type when one is given.
// NtCurrentProcess() stands for the calling thread's process, with every right.
NTSTATUS reference_by_handle(HANDLE handle, POBJECT_TYPE type, void** body, ACCESS_MASK* granted_access);

// Objects still alive, by type, except those of `ignored` types: for leak reports.
std::vector<std::string> describe_live_objects(const std::vector<POBJECT_TYPE>& ignored);
size_t open_handle_count();

}  // namespace km
