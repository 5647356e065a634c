// What the associations' tests share: Corbel running, addresses, records added, look-ups by
// address pair with the record's reference released, and the lists' entry counts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/hash_list.h"
#include "common/objects.h"
#include "corbel/associations.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "records/associations.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"

namespace associations_testing {

using association_records::Bytes;
using association_records::RecordBuilder;

inline NetAddr ipv4(uint32_t host_order, uint16_t port = 0, uint8_t protocol = 0) {
  return association_records::ipv4_endpoint(host_order, port, protocol);
}

inline NetAddr ipv6(uint8_t last_byte, uint16_t port = 0, uint8_t protocol = 0) {
  return association_records::ipv6_endpoint(last_byte, port, protocol);
}

constexpr uint32_t kHostA = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kHostB = 0x0A000001;  // 10.0.0.1
constexpr uint8_t kTcp = 6;
constexpr uint8_t kInbound = 1;

// The pair most tests use: 10.0.0.2:49152 -> 10.0.0.1:80 over TCP.
inline const NetAddr kLocal = ipv4(kHostA, 49152, kTcp);
inline const NetAddr kRemote = ipv4(kHostB, 80, kTcp);

inline LONG linked(const char* list_name) {
  const GviRegistration* registration = mem_testing::find_registration(list_name);
  return ReadNoFence(&static_cast<HashList*>(registration->entry.descriptor)->count);
}

class AssociationsTest : public corbel_testing::CorbelTest {
 protected:
  // kLocal to kRemote, inbound, with that SPI and cookie.
  static RecordBuilder pair_record(uint32_t spi = 0x100, uint64_t cookie = 1) {
    return RecordBuilder()
        .direction(kInbound)
        .cookie(cookie)
        .spi(spi)
        .local(kLocal)
        .remote(kRemote);
  }

  static NTSTATUS add(const Bytes& record) { return Config_Association_Add(association_records::as_record(record)); }

  struct Found {
    NTSTATUS status;
    ULONG result;
    uint64_t cookie;  // 0 when none was found
  };

  // LookupByAddresses, the record released again.
  static Found lookup(const NetAddr& local, const NetAddr& remote, ULONG spi = 0, const USHORT* id = nullptr,
                      ULONG flags = 0, UCHAR direction = kInbound) {
    SecurityAssociation* record = nullptr;
    Found found{};
    found.status = Config_Association_LookupByAddresses(flags, direction, &local, &remote, spi, id, &found.result,
                                                        &record);
    if (record != nullptr) {
      found.cookie = record->cookie;
      obj_release(record);
    }
    return found;
  }

  // Entries linked; an entry is in both lists or in neither.
  static LONG entries() {
    const LONG by_addresses = linked("hlSAItems");
    EXPECT_EQ(by_addresses, linked("hlSAItemsBySPI"));
    return by_addresses;
  }
};

}  // namespace associations_testing
