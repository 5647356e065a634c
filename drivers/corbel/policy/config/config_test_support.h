// What the configuration store's tests share: publishing a blob the way the outside service does
// (a new value under a "{GUID}" name, the "USN" pointer moved to it, the old value deleted), the
// blobs they load, and a fixture with Corbel running.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "corbel/config.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "policy/config/config_store.h"
#include "sd87/server_policy_defaults.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/corbel/held_cfg.h"

namespace config_testing {

using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;

// A value name of the shape the service writes: a braced GUID, 38 characters (78 bytes stored
// with the terminating zero).
inline std::string blob_value_name(uint32_t generation) {
  char name[64];
  std::snprintf(name, sizeof name, "{00000000-0000-0000-0000-%012u}", generation);
  return name;
}

inline void put_blob(const std::string& value_name, const Bytes& blob) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, value_name, blob), platform::RegStatus::Ok);
}

inline void point(const std::string& pointer_name, const std::string& value_name) {
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, pointer_name, value_name), platform::RegStatus::Ok);
}

inline void delete_value(const std::string& value_name) {
  platform::registry().delete_value(kCorbelParametersKey, platform::to_utf16(value_name));
}

// The service's way: the new blob under the generation's name, "USN" moved to it, the previous
// generation's value deleted.
inline void publish(const Bytes& blob, uint32_t generation) {
  put_blob(blob_value_name(generation), blob);
  point("USN", blob_value_name(generation));
  if (generation != 0) delete_value(blob_value_name(generation - 1));
}

// A sound configuration: a ConfigInformation with `features` and the default server policy with
// its UDP virtual-connection lifetime set.
inline Bytes config_blob(uint32_t features,
                         uint32_t udp_lifetime = kServerPolicyDefaults.udp_virtual_connection_lifetime_ms) {
  return ContainerBuilder()
      .add(ConfigInformationRecord().active_features(features))
      .add(CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(udp_lifetime))
      .build();
}

inline uint32_t le32(const UCHAR* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// A snapshot reference of the test's own, released at the end of its scope.
class HeldCfg : public corbel_testing::HeldCfg {
 public:
  const UCHAR* server_policy() const {
    const UCHAR* policy = nullptr;
    EXPECT_EQ(Config_Get_Current_Server_Policy(get(), &policy), STATUS_SUCCESS);
    return policy;
  }
  const UCHAR* ids_config() const {
    const UCHAR* ids = nullptr;
    EXPECT_EQ(Config_Get_Current_Server_Policy_IDSConfig(get(), &ids), STATUS_SUCCESS);
    return ids;
  }
};

// Corbel running, with no "USN" value at its start; what was logged until then is forgotten.
class ConfigTest : public corbel_testing::CorbelTest {
 protected:
  void SetUp() override {
    CorbelTest::SetUp();
    clear_debug_lines();
    blobs_at_start_ = km::control::pool_stats(kNonPagedBlobTag);
  }

  // The non-paged blob objects allocated since the start, and those alive now: their tag is also
  // that of the RAS connections list, which Corbel holds from its start.
  uint64_t blob_allocations() const {
    return km::control::pool_stats(kNonPagedBlobTag).allocations - blobs_at_start_.allocations;
  }
  uint64_t live_blobs() const {
    return km::control::pool_stats(kNonPagedBlobTag).live_blocks - blobs_at_start_.live_blocks;
  }

  // Publishes the blob as the next generation and refreshes.
  NTSTATUS load(const Bytes& blob) {
    publish(blob, generation_++);
    return Config_Refresh();
  }

  // Loads, then lets every thread run until all wait. Corbel's audit writer takes the active
  // snapshot on each update and drops it on its own thread: while it holds the one just replaced,
  // a test's release of that one is not the last, and the next snapshot's block comes from the
  // pool rather than from the allocator's list of freed ones. A test that counts the snapshots'
  // blocks or waits for a last release needs each load to end with nobody else holding one.
  NTSTATUS load_and_settle(const Bytes& blob) {
    const NTSTATUS status = load(blob);
    run_until_idle();
    return status;
  }

  // The message part of every line the store logged at `level` ("err ", "warn", "info", "dbg "),
  // the walk's report included; other modules' threads may log meanwhile.
  std::vector<std::string> lines_at(const std::string& level) const {
    std::vector<std::string> found;
    const std::string marker = "| " + level + " | ";
    for (const std::string& line : debug_lines()) {
      const size_t at = line.find(marker);
      if (at != std::string::npos && logged_by_the_store(line)) found.push_back(line.substr(at + marker.size()));
    }
    return found;
  }

  static bool logged_by_the_store(const std::string& line) {
    static const char* const kFiles[] = {"config_store.cpp",    "config_records.cpp", "config_subscribers.cpp",
                                         "config_snapshot.cpp", "config_active.cpp",  "pointer_value_reader.cpp",
                                         "sd87_report.cpp"};
    for (const char* name : kFiles) {
      // A line names its file by the last 20 characters of the source path.
      const std::string path = std::string("drivers/corbel/policy/config/") + name;
      if (line.find("| " + path.substr(path.size() - 20) + ":") != std::string::npos) return true;
    }
    return false;
  }

  uint32_t generation_ = 1;

 private:
  static constexpr ULONG kNonPagedBlobTag = km::pool_tag("tArc");
  km::control::TagStats blobs_at_start_;
};

}  // namespace config_testing
