// What the resolver's tests share: names as counted strings, and Corbel running with the Quillon
// double as component 1, answering name requests as told.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corbel/ip_resolver.h"
#include "km/status.h"
#include "quillon/name_table.h"
#include "quillon/quillon.h"
#include "testing/corbel/quillon_fixture.h"

namespace resolver_testing {

// The string describes `text`, which must outlive it.
inline UNICODE_STRING counted(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

constexpr ULONG ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  return static_cast<ULONG>(a) << 24 | static_cast<ULONG>(b) << 16 | static_cast<ULONG>(c) << 8 | d;
}

// What the SMB client locking asks for: the cache, then the client.
constexpr UCHAR kCacheAndClient = IPRESOLVER_CACHE | IPRESOLVER_ASK_CLIENT;

struct Resolution {
  NTSTATUS status;
  ULONG address;
};

inline Resolution resolve(const std::u16string& name, UCHAR flags) {
  const UNICODE_STRING counted_name = counted(name);
  ULONG address = 0xDEADBEEF;
  const NTSTATUS status = IPResolver_Resolve(&counted_name, flags, &address);
  return {status, address};
}

class ResolverTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  // The name requests that reached component 1 (none while no double is installed).
  size_t requests() const {
    const peers::quillon::Quillon* double_ = installed_quillon();
    if (double_ == nullptr) return 0;
    const auto messages = double_->messages();
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [](const auto& message) {
      return message.type == KMTOUM_MSG_RESOLVE_ADDRESS;
    }));
  }

  // Component 1 answers name requests from `table`.
  void client_answers(const peers::quillon::NameTable& table) {
    quillon().respond(KMTOUM_MSG_RESOLVE_ADDRESS, table.responder());
  }

  // Component 1 answers every name request with `address`.
  void client_answers(ULONG address) {
    client_answers(peers::quillon::NameTable().otherwise(
        peers::quillon::Answer::immediate(peers::quillon::resolved_address(address))));
  }
};

}  // namespace resolver_testing
