// The file-system filter double's registration as component 8. The component has no routines of
// its own: Corbel only asks whether it is there.

#include "fsfilter/fsfilter.h"

#include "km/status.h"

namespace peers::fsfilter {

namespace {

constexpr ComponentDescriptor kFileSystemFilter = {COMPONENT_FILE_SYSTEM_FILTER, 0, 0};

}  // namespace

CorbelRoutines CorbelRoutines::by_name(const ExportLookup& lookup) {
  CorbelRoutines routines;
  routines.notify_loaded = find_routine<decltype(routines.notify_loaded)>(lookup, "Component_Notify_Loaded");
  routines.notify_changed_status =
      find_routine<decltype(routines.notify_changed_status)>(lookup, "Component_Notify_Changed_Status");
  routines.notify_unloaded = find_routine<decltype(routines.notify_unloaded)>(lookup, "Component_Notify_Unloaded");
  return routines;
}

FsFilter::FsFilter(CorbelRoutines corbel) : corbel_(corbel) {}

FsFilter::~FsFilter() { unregister_component(); }

NTSTATUS FsFilter::register_component() {
  const ComponentControl control = {};
  const NTSTATUS status = corbel_.notify_loaded(&kFileSystemFilter, &control);
  if (!NT_SUCCESS(status)) return status;
  registered_ = true;
  return corbel_.notify_changed_status(&kFileSystemFilter, COMPONENT_ACTIVATED);
}

void FsFilter::unregister_component() {
  if (!registered_) return;
  corbel_.notify_unloaded(&kFileSystemFilter);
  registered_ = false;
}

}  // namespace peers::fsfilter
