// What the tests of access rules and access checks share: Corbel running, and configurations
// published through the registry as the policy service publishes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/registry.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "km/status.h"
#include "sd87/access_rule_writer.h"
#include "testing/corbel/corbel_fixture.h"

namespace rules_testing {

// A reference to the active snapshot, released at the end of its scope.
class HeldCfg {
 public:
  HeldCfg() { EXPECT_EQ(Config_Get_Active_Cfg(&cfg_), STATUS_SUCCESS); }
  ~HeldCfg() { Config_Release_Cfg(&cfg_); }
  HeldCfg(const HeldCfg&) = delete;
  HeldCfg& operator=(const HeldCfg&) = delete;

  AuthModCfg* get() const { return cfg_; }

 private:
  AuthModCfg* cfg_ = nullptr;
};

class PublishingTest : public corbel_testing::CorbelTest {
 protected:
  // Publishes the blob under a new value name, points "USN" at it, and refreshes.
  NTSTATUS load(const sd87::writer::Bytes& blob) {
    char name[64];
    std::snprintf(name, sizeof name, "{00000000-0000-0000-0000-%012u}", ++generation_);
    EXPECT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
    EXPECT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
    return Config_Refresh();
  }

  NTSTATUS load_rules(const std::vector<sd87::writer::AccessRuleRecord>& rules, uint32_t features = 0) {
    sd87::writer::ContainerBuilder container;
    container.add(sd87::writer::ConfigInformationRecord().active_features(features));
    for (const sd87::writer::AccessRuleRecord& record : rules) container.add(record);
    return load(container.build());
  }

 private:
  uint32_t generation_ = 0;
};

}  // namespace rules_testing
