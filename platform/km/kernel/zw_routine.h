// What the Zw routines of the registry, files and tokens share: their IRQL rule, the access a new
// handle is granted, reading the counted names they are given, and holding the object behind a
// handle for the length of a call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/security.h"
#include "object_manager.h"

namespace km {

// PASSIVE_LEVEL only, because on Windows these routines touch paged structures and may block on
// disk. Calling one higher is a driver bug that Windows would not always catch at once, so the
// stand-in stops every time.
inline void require_passive_level(const char* routine) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql > PASSIVE_LEVEL) {
    bugcheck(IRQL_NOT_LESS_OR_EQUAL, (std::string(routine) + " above PASSIVE_LEVEL").c_str(), irql);
  }
}

// The stand-in has no security descriptors, so every open is granted what it asks for, with the
// generic rights turned into the object type's own and MAXIMUM_ALLOWED into all the type has.
inline ACCESS_MASK granted_access(ACCESS_MASK desired, const GENERIC_MAPPING& mapping) {
  if ((desired & MAXIMUM_ALLOWED) != 0) desired = (desired & ~MAXIMUM_ALLOWED) | mapping.GenericAll;
  RtlMapGenericMask(&desired, &mapping);
  return desired;
}

// The text of a counted string; nullopt for an odd byte length or a length without a buffer.
inline std::optional<std::u16string_view> counted_text(const UNICODE_STRING& text) {
  if (text.Length % sizeof(WCHAR) != 0 || (text.Length != 0 && text.Buffer == nullptr)) return std::nullopt;
  return std::u16string_view(text.Buffer, text.Length / sizeof(WCHAR));
}

struct Dereference {
  void operator()(void* object) const { ObDereferenceObject(object); }
};
// An object referenced for the length of one call.
template <typename T>
using ObjectReference = std::unique_ptr<T, Dereference>;

// The object behind `handle`, which must be of `type`, and the access the handle grants.
template <typename T>
NTSTATUS reference_handle(HANDLE handle, POBJECT_TYPE type, ObjectReference<T>& object, ACCESS_MASK& granted) {
  void* body = nullptr;
  const NTSTATUS status = reference_by_handle(handle, type, &body, &granted);
  if (NT_SUCCESS(status)) object.reset(static_cast<T*>(body));
  return status;
}

}  // namespace km
