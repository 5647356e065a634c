// What the tests of the IP lists share: value names, the publishing of a blob under "USN-ILBW",
// checks of an address given as text, and an owned reference to the current base.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/registry.h"
#include "common/objects.h"
#include "corbel/driver.h"
#include "policy/bases/ip_lists/ip_lists.h"
#include "sd87/ip_list_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87/writer.h"

namespace ip_lists_testing {

using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::IPListRecord;
using sd87::writer::IPListsInformationRecord;

inline constexpr char kFirstName[] = "{00000000-0000-0000-0000-000000001071}";
inline constexpr char kSecondName[] = "{00000000-0000-0000-0000-000000001072}";
inline constexpr char kRefusedName[] = "{00000000-0000-0000-0000-000000001073}";

// Stores the blob under `name` and points "USN-ILBW" at it.
inline void publish(const char* name, const Bytes& blob) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ILBW", name), platform::RegStatus::Ok);
}

// An owned reference to the current base.
struct Current {
  Current() : base(IPBlackWhiteLists_GetCurrent()) {}
  ~Current() { obj_release(base); }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;
  IPBlackWhiteLists* base;
};

// The answer for an address in text ("192.0.2.1", "2001:db8::1") against `base`, with `flags` (null
// for all) and the entry it reports.
inline ULONG check(const IPBlackWhiteLists* base, std::string_view address, const UCHAR* flags = nullptr,
                   const IPBlackWhiteListEntry** entry = nullptr) {
  const NetAddr parsed = sd87::writer::parse_net_addr(address);
  return IPBlackWhiteLists_CheckAddrEx(base, parsed.family, &parsed, flags, entry);
}

inline BOOLEAN allowed(const IPBlackWhiteLists* base, std::string_view address) {
  const NetAddr parsed = sd87::writer::parse_net_addr(address);
  return IPBlackWhiteLists_CheckAddr(base, parsed.family, &parsed);
}

inline std::u16string text_of(const UNICODE_STRING& string) {
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// A black list "blocked" (192.0.2.1, 198.51.100.0/24, 2001:db8::1, 2001:db8:1::/112) and a white
// list "trusted" (198.51.100.7, 2001:db8::1).
inline Bytes black_and_white_blob() {
  return ContainerBuilder()
      .add(IPListsInformationRecord().expected(1, 1))
      .add(IPListRecord()
               .black(true)
               .name(u"blocked")
               .text(u"peers to refuse")
               .addresses({"192.0.2.1", "198.51.100.0-198.51.100.255", "2001:db8::1", "2001:db8:1::-2001:db8:1::ffff"}))
      .add(IPListRecord().name(u"trusted").text(u"let through").addresses({"198.51.100.7", "2001:db8::1"}))
      .build();
}

}  // namespace ip_lists_testing
