// A test's own reference to Corbel's active configuration snapshot, taken at construction and
// released at the end of its scope, or earlier by release().
#pragma once

#include <gtest/gtest.h>

#include "corbel/config.h"
#include "km/status.h"

namespace corbel_testing {

class HeldCfg {
 public:
  HeldCfg() { EXPECT_EQ(Config_Get_Active_Cfg(&cfg_), STATUS_SUCCESS); }
  ~HeldCfg() { Config_Release_Cfg(&cfg_); }
  HeldCfg(const HeldCfg&) = delete;
  HeldCfg& operator=(const HeldCfg&) = delete;

  AuthModCfg* get() const { return cfg_; }
  AuthModCfg* operator->() const { return cfg_; }
  void release() { Config_Release_Cfg(&cfg_); }

 private:
  AuthModCfg* cfg_ = nullptr;
};

}  // namespace corbel_testing
