// What the fuzz targets of Corbel's kernel-side loaders share: a stand-in kernel started once for
// the process, and Corbel started for each input and unloaded after it, its registry key removed,
// so that every input begins from the same state and its leaks are its own. A fuzz target cannot stop in a test's way,
// so a fault stops the process (abort), and libFuzzer keeps the input.
//
// Corbel's allocators keep freed blocks in lookaside lists, which the pool counts as live: only
// after the unload, which empties them, do the pool's live blocks show what an input left behind.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "fuzz_kernel.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "sd87/writer.h"

namespace fuzz_corbel {

using fuzz_kernel::fail;
using fuzz_kernel::require;

inline std::vector<km::control::TagStats> live_tags() {
  std::vector<km::control::TagStats> live;
  for (const km::control::TagStats& stats : km::control::pool_leaks()) {
    live.push_back({stats.tag, stats.live_blocks, stats.live_bytes});
  }
  return live;
}

// Corbel for the lifetime of the object, inside a kernel that the first one starts.
class CorbelRun {
 public:
  CorbelRun() {
    fuzz_kernel::start_kernel_once();
    before_ = live_tags();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    require(DllInitialize(&service_key) == STATUS_SUCCESS, "Corbel did not start");
  }

  ~CorbelRun() {
    require(DllUnload() == STATUS_SUCCESS, "Corbel did not unload");
    platform::registry().delete_tree(kCorbelServiceKey);
    if (live_tags() != before_) fail("the input left pool blocks behind:\n" + km::control::describe_pool_leaks());
  }

  CorbelRun(const CorbelRun&) = delete;
  CorbelRun& operator=(const CorbelRun&) = delete;

 private:
  std::vector<km::control::TagStats> before_;
};

// Publishes a configuration blob holding only the record (type `type`, the input as its payload)
// under `blob_name`, points "USN" at it and refreshes. A loaded record must make a new snapshot,
// which `loaded` then reads; a refused one must leave the snapshot active before active, which
// `refused` then reads.
template <typename Loaded, typename Refused>
void refresh_with_record(UCHAR type, const uint8_t* data, size_t size, const char* blob_name, Loaded loaded,
                         Refused refused) {
  const auto blob = sd87::writer::ContainerBuilder().add(type, std::span<const uint8_t>(data, size)).build();
  platform::registry().put_binary(kCorbelParametersKeyUtf8, blob_name, blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", blob_name);

  AuthModCfg* before = nullptr;
  require(Config_Get_Active_Cfg(&before) == STATUS_SUCCESS, "a snapshot is active");
  const NTSTATUS status = Config_Refresh();
  AuthModCfg* after = nullptr;
  require(Config_Get_Active_Cfg(&after) == STATUS_SUCCESS, "a snapshot is active");
  if (NT_SUCCESS(status)) {
    require(after != before, "a loaded record makes a new snapshot");
    loaded(after);
  } else {
    require(after == before, "a refused record leaves the snapshot active before");
    refused(after);
  }
  Config_Release_Cfg(&after);
  Config_Release_Cfg(&before);
}

}  // namespace fuzz_corbel
