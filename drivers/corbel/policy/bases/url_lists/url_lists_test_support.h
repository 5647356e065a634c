// What the tests of the URL lists share: value names, lists compiled from readable rules, the
// publishing of a blob under "USN-ULB" or "USN-ULW", checks of a host and path, and an owned
// reference to the current base.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/registry.h"
#include "common/objects.h"
#include "corbel/driver.h"
#include "sd87/url_list_writer.h"
#include "sd87/writer.h"
#include "content/compressed_streams.h"
#include "policy/bases/url_lists/url_lists.h"

namespace url_lists_testing {

using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::URLListInformationRecord;
using sd87::writer::URLListOptions;
using sd87::writer::URLRule;

inline constexpr char kBlackName[] = "{00000000-0000-0000-0000-000000001061}";
inline constexpr char kWhiteName[] = "{00000000-0000-0000-0000-000000001062}";
inline constexpr char kOtherName[] = "{00000000-0000-0000-0000-000000001063}";
inline constexpr char kRefusedName[] = "{00000000-0000-0000-0000-000000001064}";

// Options that store every rule block as a raw deflate stream.
inline URLListOptions compressed(URLListOptions options = {}) {
  options.deflate = [](std::span<const uint8_t> data) {
    return content_making::compress(data, content_making::StreamFraming::kRawDeflate);
  };
  return options;
}

// A container of an information record and one list of the rules.
inline Bytes list_blob(const std::vector<URLRule>& rules, const URLListOptions& options = {}) {
  return ContainerBuilder()
      .add(URLListInformationRecord())
      .add(sd87::writer::url_list_from_rules(rules, options))
      .build();
}

// Stores the blob under `name` and points the black or white pointer value at it.
inline void publish(bool white, const char* name, const Bytes& blob) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, white ? "USN-ULW" : "USN-ULB", name),
            platform::RegStatus::Ok);
}

// An owned reference to the current base.
struct Current {
  Current() : base(URLBlackWhiteLists_GetCurrent()) {}
  ~Current() { obj_release(base); }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;
  URLBlackWhiteLists* base;
};

inline STRING counted(const std::string& text) {
  return {static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size()), const_cast<char*>(text.data())};
}

// The answer for host and path against `base`.
inline ULONG check(const URLBlackWhiteLists* base, const std::string& host, const std::string& path,
                   const URLRuleInformation** information = nullptr) {
  const STRING host_string = counted(host);
  const STRING path_string = counted(path);
  const URLRuleInformation* ignored = nullptr;
  return URLBlackWhiteLists_CheckURL(base, &host_string, &path_string, nullptr,
                                     information != nullptr ? information : &ignored);
}

// The answer against the current base.
inline ULONG check(const std::string& host, const std::string& path) {
  Current current;
  return check(current.base, host, path);
}

}  // namespace url_lists_testing
