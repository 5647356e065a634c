// The double of the product's outside file-system filter driver, for tests and host programs. It
// registers component 8 in Corbel's component registry, as that driver does once it has started,
// or stays unregistered, so that Corbel can be seen with and without it.
//
// It reaches Corbel only through a table of the routines it uses (CorbelRoutines), filled
// directly when Corbel is linked into the program, or by name from a loaded libcorbel.so.
//
// PASSIVE_LEVEL.
#pragma once

#include "corbel/components.h"
#include "km/types.h"
#include "peers/corbel_lookup.h"

namespace peers::fsfilter {

// The Corbel routines the double calls.
struct CorbelRoutines {
  decltype(&Component_Notify_Loaded) notify_loaded = nullptr;
  decltype(&Component_Notify_Changed_Status) notify_changed_status = nullptr;
  decltype(&Component_Notify_Unloaded) notify_unloaded = nullptr;

  // Looked up by their export names; std::runtime_error naming the first that `lookup` does not
  // find.
  static CorbelRoutines by_name(const ExportLookup& lookup);
};

// For programs that link Corbel itself (its tests).
inline CorbelRoutines linked_corbel_routines() {
  return {&Component_Notify_Loaded, &Component_Notify_Changed_Status, &Component_Notify_Unloaded};
}

class FsFilter {
 public:
  explicit FsFilter(CorbelRoutines corbel);
  // Unregisters the component when it is registered.
  ~FsFilter();
  FsFilter(const FsFilter&) = delete;
  FsFilter& operator=(const FsFilter&) = delete;

  // Announces component 8 loaded and activated: Corbel's status of the announcement.
  NTSTATUS register_component();
  // Announces it unloaded; nothing when it is not registered.
  void unregister_component();
  bool registered() const { return registered_; }

 private:
  CorbelRoutines corbel_;
  bool registered_ = false;
};

}  // namespace peers::fsfilter
