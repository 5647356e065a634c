// A configuration published as the policy service publishes it: the blob under a value of Corbel's
// Parameters key, "USN" pointed at that value, then Corbel's reload.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/registry.h"
#include "corbel/config.h"
#include "corbel/driver.h"

namespace corbel_testing {

// Config_Refresh's status.
inline NTSTATUS publish_configuration(std::string_view value_name, std::span<const std::uint8_t> blob) {
  EXPECT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, value_name, blob), platform::RegStatus::Ok);
  EXPECT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", value_name), platform::RegStatus::Ok);
  return Config_Refresh();
}

}  // namespace corbel_testing
