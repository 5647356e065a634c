// CoCreateInstance and its table of in-process classes. Any thread.
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "sync_objects.h"
#include "um/control/com.h"
#include "um/control/threads.h"
#include "um/objbase.h"

namespace um {
namespace {

// Orders GUIDs by their raw bytes; std::map only needs a strict weak order, not a meaningful one.
struct GuidOrder {
  bool operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }
};

// The mutex guards every read and write of classes.
struct ClassTable {
  std::mutex mutex;
  std::map<CLSID, control::ClassFactory, GuidOrder> classes;
};
ClassTable& class_table() {
  // Created on first use and never deleted, so the table is never destroyed at exit.
  static ClassTable* const table = new ClassTable;
  return *table;
}

}  // namespace
}  // namespace um

namespace um::control {

// Registering a CLSID again replaces its factory.
void register_class(const CLSID& clsid, ClassFactory factory) {
  std::lock_guard lock(um::class_table().mutex);
  um::class_table().classes[clsid] = std::move(factory);
}

// Returns an empty factory when the class is not registered; otherwise the class is removed and
// its factory handed back.
ClassFactory unregister_class(const CLSID& clsid) {
  std::lock_guard lock(um::class_table().mutex);
  auto found = um::class_table().classes.find(clsid);
  if (found == um::class_table().classes.end()) return {};
  ClassFactory factory = std::move(found->second);
  um::class_table().classes.erase(found);
  return factory;
}

}  // namespace um::control

extern "C" {

// The checks run in order: null out pointer, thread not in COM, aggregation, context without the
// in-process bit, unknown class. Each leaves *object null.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object) {
  um::enter_stand_in_call();
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (um::control::com_joins_of_current_thread() == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  um::control::ClassFactory factory;
  {
    std::lock_guard lock(um::class_table().mutex);
    auto found = um::class_table().classes.find(clsid);
    if (found == um::class_table().classes.end()) return REGDB_E_CLASSNOTREG;
    // Copying the factory lets the lock be released before the call, and a factory unregistered
    // meanwhile still finishes.
    factory = found->second;
  }
  // Called outside the table's lock: a factory may create objects of other classes.
  return factory(riid, object);
}

}  // extern "C"
