// What the tests of Gatrel's core share: Corbel running, Gatrel's service key with every log level
// on, and Gatrel loaded and unloaded the way the system does it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/registry.h"
#include "corbel/driver.h"
#include "corbel/internal_state.h"
#include "gatrel/driver.h"
#include "km/control/driver.h"
#include "km/status.h"
#include "testing/corbel/corbel_fixture.h"

namespace gatrel_testing {

#define GATREL_SERVICE_KEY "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Gatrel"
inline constexpr char kGatrelParametersKeyUtf8[] = GATREL_SERVICE_KEY "\\Parameters";
inline constexpr char16_t kGatrelParametersKey[] = u"" GATREL_SERVICE_KEY "\\Parameters";
#undef GATREL_SERVICE_KEY

// Corbel running (its unload gate open unless a test's prepare_system installs Moriad), Gatrel's
// "TraceMask" with every level, Gatrel not loaded. The tear-down unloads Gatrel when a test left it
// loaded, opening the gate first when it is still closed.
class GatrelTest : public corbel_testing::CorbelTest {
 protected:
  void prepare_system() override {
    platform::registry().put_dword(kGatrelParametersKeyUtf8, "TraceMask", 0x3F);
    prepare_gatrel_system();
  }

  void TearDown() override {
    if (driver_ != nullptr) {
      if (driver_->DriverUnload == nullptr) open_unload_gate();
      EXPECT_EQ(unload_gatrel(), STATUS_SUCCESS);
    }
    CorbelTest::TearDown();
  }

  // What the system should look like before Corbel starts; nothing by default.
  virtual void prepare_gatrel_system() {}

  // Loads Gatrel as the system does: a driver object, its service key, DriverEntry.
  NTSTATUS load_gatrel() {
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = km::control::load_driver(u"Gatrel", DriverEntry, &driver);
    if (NT_SUCCESS(status)) driver_ = driver;
    return status;
  }

  // The system's unload request: refused while Gatrel has no unload routine.
  NTSTATUS unload_gatrel() {
    NTSTATUS status = km::control::unload_driver(driver_);
    if (NT_SUCCESS(status)) driver_ = nullptr;
    return status;
  }

  // What an administrator does to allow the unload: "StopAccept" 1 under Corbel's Parameters key,
  // and a refresh of the internal state.
  static void open_unload_gate() {
    platform::registry().put_dword(kCorbelParametersKeyUtf8, "StopAccept", 1);
    GetInternalState(TRUE);
  }

  void put_setting(std::string_view name, ULONG value) {
    platform::registry().put_dword(kGatrelParametersKeyUtf8, name, value);
  }

  PDRIVER_OBJECT driver() const { return driver_; }

 private:
  PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace gatrel_testing
