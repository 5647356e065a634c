// The double against a libcorbel.so loaded as nphost loads it: every Corbel routine is found by
// its export name.

#include "hostauth/hostauth.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "corbel/access_tokens.h"
#include "corbel/adapter_connections.h"
#include "corbel/driver.h"
#include "km/km.h"
#include "records/associations.h"
#include "records/local_addresses.h"
#include "records/ras_buffers.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/records/faults.h"

namespace {

using association_records::RecordBuilder;
using peers::hostauth::CorbelRoutines;
using peers::hostauth::Event;
using peers::hostauth::HostAuth;

// Builds an IPv4 endpoint from a host-order address and port; the third argument is the same for
// every endpoint these tests build.
NetAddr address(uint32_t host_order, uint16_t port) { return association_records::ipv4_endpoint(host_order, port, 6); }

std::vector<UCHAR> record(ULONG spi, uint64_t cookie, uint64_t token = 0) {
  return RecordBuilder()
      .direction(1)
      .cookie(cookie)
      .spi(spi)
      .access_token_id(token)
      .local(address(0x0A000002, 49152))
      .remote(address(0x0A000001, 80))
      .build();
}

// Each test gets a freshly loaded and initialized Corbel. SetUp loads and initializes it, and
// TearDown undoes those steps in reverse order.
class HostAuthTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // RTLD_NOW makes an unresolved symbol fail the load here rather than at its first call.
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so every routine is reached
    // through this handle's dlsym.
    corbel_ = dlopen(HOSTAUTH_TEST_CORBEL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(corbel_, nullptr) << dlerror();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    // DllInitialize must succeed before any routine is used. started_ is set only after it
    // succeeds, so a failed ASSERT in SetUp leaves TearDown skipping DllUnload.
    ASSERT_EQ(reinterpret_cast<decltype(&DllInitialize)>(lookup("DllInitialize"))(&service_key), STATUS_SUCCESS);
    started_ = true;
  }

  // DllUnload runs while the library is still mapped, then dlclose, then the kernel fixture's own
  // teardown, which runs last because SetUp ran it first.
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(reinterpret_cast<decltype(&DllUnload)>(lookup("DllUnload"))(), STATUS_SUCCESS);
    }
    if (corbel_ != nullptr) dlclose(corbel_);
    KernelTest::TearDown();
  }

  // Null when the library has no export of that name.
  void* lookup(const char* name) const { return dlsym(corbel_, name); }

  CorbelRoutines by_name() const {
    // Throws std::runtime_error naming the first export the lookup does not find.
    return CorbelRoutines::by_name([this](const char* name) { return lookup(name); });
  }

  // The cookies of the associations Corbel holds, newest first.
  std::vector<uint64_t> held() const {
    std::vector<uint64_t> cookies;
    auto enumerate = reinterpret_cast<decltype(&Config_Association_Enumerate)>(lookup("Config_Association_Enumerate"));
    // The callback captures nothing, so it converts to the plain function pointer the routine
    // takes; the vector reaches it through the context pointer.
    enumerate(
        [](SecurityAssociation* association, PVOID context) {
          static_cast<std::vector<uint64_t>*>(context)->push_back(association->cookie);
          return NTSTATUS{STATUS_SUCCESS};
        },
        &cookies);
    return cookies;
  }

 private:
  // Null until dlopen succeeds; TearDown closes it only when it is set.
  void* corbel_ = nullptr;
  // True only once DllInitialize has returned STATUS_SUCCESS.
  bool started_ = false;
};

// The packet pipeline's fields travel in the record's reserved bytes at the offsets the exported
// header fixes, and Corbel's copy keeps them.
TEST_F(HostAuthTest, ThePipelinesTransformSettingsReachCorbelsCopy) {
  HostAuth host_auth(by_name());
  association_records::TransformSettings settings;
  settings.header_scope = kSaHeaderScopeDatagram;
  settings.header_digest = 2;
  settings.marking = 1;
  settings.marking_mode = 1;
  settings.encryption = 1;
  settings.cipher = 1;
  settings.payload_digest = 3;
  const std::vector<UCHAR> bytes = RecordBuilder()
                                       .cookie(9)
                                       .protection_mode(kSaProtectOutbound | kSaProtectInbound)
                                       .no_replay_check(true)
                                       .transforms(settings)
                                       .local(address(0x0A000002, 49152))
                                       .remote(address(0x0A000001, 80))
                                       .build();
  // The builder placed the protection mode at byte 128, the no-replay flag at 132, the header
  // scope at 136 and the payload digest at 160. Each checked value fits in the one byte read.
  EXPECT_EQ(bytes[128], kSaProtectOutbound | kSaProtectInbound);
  EXPECT_EQ(bytes[132], 1);
  EXPECT_EQ(bytes[136], kSaHeaderScopeDatagram);
  EXPECT_EQ(bytes[160], 3);
  ASSERT_EQ(host_auth.add(bytes), STATUS_SUCCESS);
  auto by_cookie =
      reinterpret_cast<decltype(&Config_Association_LookupByCookie)>(lookup("Config_Association_LookupByCookie"));
  SecurityAssociation* copy = nullptr;
  // The look-up hands back a reference to Corbel's copy, which the test releases below through
  // ReleaseAccessTokenRef.
  ASSERT_EQ(by_cookie(0, 9, &copy), STATUS_SUCCESS);
  ASSERT_NE(copy, nullptr);
  // Each field is read into a local of a fixed type first, so the comparison macros bind to these
  // locals rather than to the struct's members.
  const ULONG mode = copy->protection_mode;
  const ULONG no_replay = copy->no_replay_check;
  const ULONG scope = copy->header_scope;
  const ULONG digest = copy->header_digest;
  const ULONG marking_mode = copy->marking_mode;
  const ULONG cipher = copy->cipher;
  const ULONG payload_digest = copy->payload_digest;
  const ULONG64 bytes_sent = copy->bytes_sent;
  EXPECT_EQ(mode, kSaProtectOutbound | kSaProtectInbound);
  EXPECT_EQ(no_replay, 1u);
  EXPECT_EQ(scope, kSaHeaderScopeDatagram);
  EXPECT_EQ(digest, 2u);
  EXPECT_EQ(marking_mode, 1u);
  EXPECT_EQ(cipher, 1u);
  EXPECT_EQ(payload_digest, 3u);
  EXPECT_EQ(bytes_sent, 0u) << "the statistics start at zero";
  // The release routine takes an AccessToken*, so the association is passed through a cast.
  reinterpret_cast<decltype(&ReleaseAccessTokenRef)>(lookup("ReleaseAccessTokenRef"))(
      reinterpret_cast<AccessToken*>(copy));
  EXPECT_EQ(host_auth.clear(), STATUS_SUCCESS);
}

TEST_F(HostAuthTest, PushesAndRemovesAssociationsAndHearsEachEventAtItsIrql) {
  HostAuth host_auth(by_name());
  // The second subscribe fails while the first subscription stands.
  ASSERT_EQ(host_auth.subscribe(), STATUS_SUCCESS);
  EXPECT_EQ(host_auth.subscribe(), STATUS_UNSUCCESSFUL);
  // For n = 1 to 4: SPI 0x100·n, cookie n and token 40+n. For example, n = 2 gives 0x200, 2 and
  // 42.
  for (ULONG n : {1, 2, 3, 4}) ASSERT_EQ(host_auth.add(record(0x100 * n, n, 40 + n)), STATUS_SUCCESS);
  EXPECT_EQ(held(), (std::vector<uint64_t>{4, 3, 2, 1}));
  // Removes cookie 2. The next call names an SPI nobody holds and still gets STATUS_SUCCESS.
  EXPECT_EQ(host_auth.delete_by_spi(0x200), STATUS_SUCCESS);
  EXPECT_EQ(host_auth.delete_by_spi(0x999), STATUS_SUCCESS);
  // Removes the direction-1 association with cookie 3, leaving cookies 4 and 1.
  EXPECT_EQ(host_auth.delete_by_cookie(1, 3), STATUS_SUCCESS);
  EXPECT_EQ(held(), (std::vector<uint64_t>{4, 1}));
  EXPECT_EQ(host_auth.clear(), STATUS_SUCCESS);
  EXPECT_TRUE(held().empty());

  const std::vector<Event> events = host_auth.events();
  // Four adds at PASSIVE_LEVEL, then four removals at DISPATCH_LEVEL: cookie 2 by SPI, 3 by
  // cookie, then 4 and 1 by the clear. Index 4 is therefore the first removal.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], (Event{kAssociationAdded, 1, 1, 0x100, 41, PASSIVE_LEVEL}));
  EXPECT_EQ(events[4], (Event{kAssociationRemoved, 1, 2, 0x200, 42, DISPATCH_LEVEL}));
  EXPECT_EQ(events[5].cookie, 3u);
  EXPECT_EQ(events[6].cookie, 4u) << "the clear goes newest first";
  EXPECT_EQ(events[7], (Event{kAssociationRemoved, 1, 1, 0x100, 41, DISPATCH_LEVEL}));

  // After the events are forgotten and the subscription is gone, nothing more is recorded. A
  // second unsubscribe finds no subscription.
  host_auth.clear_events();
  EXPECT_EQ(host_auth.unsubscribe(), STATUS_SUCCESS);
  EXPECT_EQ(host_auth.unsubscribe(), STATUS_NOT_FOUND);
  // record(5, 5) has SPI 5, cookie 5 and token 0; the clear at the end removes it.
  ASSERT_EQ(host_auth.add(record(5, 5)), STATUS_SUCCESS);
  EXPECT_TRUE(host_auth.events().empty()) << "unsubscribed";
  // A record whose entry runs past its end is refused with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(host_auth.add(association_testing::broken(RecordBuilder().remote(address(1, 2)),
                                                      association_testing::RecordFault::EntryBeyondEnd)),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(host_auth.clear(), STATUS_SUCCESS);
}

// Corbel's current RAS list holds what the double pushed last; a malformed list is dropped.
TEST_F(HostAuthTest, PushesRasConnectionsLists) {
  HostAuth host_auth(by_name());
  // Reads the names of the entries in Corbel's current list, one per callback. The callback
  // answers TRUE for each entry.
  auto names = [this] {
    std::vector<std::u16string> seen;
    auto enumerate = reinterpret_cast<decltype(&RASConnections_Enum)>(lookup("RASConnections_Enum"));
    EXPECT_EQ(enumerate(nullptr, &seen,
                        [](PVOID context, const RASConnectionEntry* entry) {
                          static_cast<std::vector<std::u16string>*>(context)->push_back(
                              ras_records::utf16(ras_records::read_entry(entry).name));
                          return BOOLEAN{TRUE};
                        }),
              STATUS_SUCCESS);
    return seen;
  };
  const ras_records::BufferBuilder list =
      ras_records::BufferBuilder().entry(ras_records::numbered_guid(1), u"Office VPN", u"vpn", false);
  ASSERT_EQ(host_auth.push_ras_connections(list.build()), STATUS_SUCCESS);
  EXPECT_EQ(names(), std::vector<std::u16string>{u"Office VPN"});
  // The list with a too-short entry still gets STATUS_SUCCESS, but the previous list stays in
  // place.
  EXPECT_EQ(host_auth.push_ras_connections(ras_testing::broken(list, ras_testing::BufferFault::EntryTooShort)),
            STATUS_SUCCESS);
  EXPECT_EQ(names(), std::vector<std::u16string>{u"Office VPN"});
  // An empty list replaces the current one, so no names remain.
  ASSERT_EQ(host_auth.push_ras_connections(ras_records::BufferBuilder().build()), STATUS_SUCCESS);
  EXPECT_TRUE(names().empty());
}

// Corbel's local addresses are those the double pushed last; a malformed list is refused and
// changes nothing.
TEST_F(HostAuthTest, PushesLocalAddresses) {
  HostAuth host_auth(by_name());
  // Asks Corbel whether the host-order IPv4 address is one of its local addresses.
  auto local = [this](ULONG host_order) {
    auto is_local = reinterpret_cast<decltype(&AddrInfo_IsLocalAddress_NA)>(lookup("AddrInfo_IsLocalAddress_NA"));
    const NetAddr address = association_records::ipv4_endpoint(host_order);
    return is_local(&address, FALSE) != FALSE;
  };
  using association_records::LocalAddressesBuilder;
  // The list holds 0x0A000002 and 0x0A0000FF, so 0x0A000003 is not local.
  ASSERT_EQ(host_auth.push_local_addresses(LocalAddressesBuilder().ipv4(0x0A000002, 0x0A0000FF).build()),
            STATUS_SUCCESS);
  EXPECT_TRUE(local(0x0A000002));
  EXPECT_FALSE(local(0x0A000003));
  // The list running past its end is refused, and the earlier list still answers.
  EXPECT_EQ(host_auth.push_local_addresses(association_testing::broken(
                LocalAddressesBuilder().ipv4(0x0A000003), association_testing::LocalAddressesFault::ListBeyondEnd)),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(local(0x0A000002));
  // An empty list leaves no local addresses.
  ASSERT_EQ(host_auth.push_local_addresses(LocalAddressesBuilder().build()), STATUS_SUCCESS);
  EXPECT_FALSE(local(0x0A000002));
}

// The links Corbel holds answer look-ups by their pair until the double unregisters them.
TEST_F(HostAuthTest, RegistersAndUnregistersWanLinks) {
  HostAuth host_auth(by_name());
  const std::vector<UCHAR> remote = {0x02, 0x00, 0x54, 0x55, 0x4E, 0x01};
  const std::vector<UCHAR> local = {0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
  // The registration name of the link for this pair, or "-" when the look-up does not succeed.
  auto linked = [&] {
    auto find =
        reinterpret_cast<decltype(&AdapterConnInfo_LookupByAddresses)>(lookup("AdapterConnInfo_LookupByAddresses"));
    auto release = reinterpret_cast<decltype(&ReleaseAccessTokenRef)>(lookup("ReleaseAccessTokenRef"));
    AdapterConnInfo* info = nullptr;
    const NTSTATUS status = find(remote.data(), local.data(), 6, &info);
    std::u16string name;
    if (info != nullptr) {
      // Length counts bytes, so it is divided by the width of one character. For example,
      // "Dial-up" is 14 bytes, giving 7 characters.
      name.assign(info->registration_name.Buffer, info->registration_name.Length / sizeof(char16_t));
      release(reinterpret_cast<AccessToken*>(info));  // any object of Corbel's
    }
    return status == STATUS_SUCCESS ? name : u"-";
  };
  ASSERT_EQ(host_auth.register_wan_link(remote, local, u"Dial-up"), STATUS_SUCCESS);
  EXPECT_EQ(linked(), u"Dial-up");
  // Registering the same pair again succeeds, but the first name stays.
  EXPECT_EQ(host_auth.register_wan_link(remote, local, u"Again"), STATUS_SUCCESS);
  EXPECT_EQ(linked(), u"Dial-up") << "one link per pair";
  // A 3-byte local address against a 6-byte remote one is refused, since both addresses must have
  // one length.
  EXPECT_EQ(host_auth.register_wan_link(remote, {1, 2, 3}, u"Odd"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(host_auth.register_wan_link(remote, local, u""), STATUS_INVALID_PARAMETER) << "Corbel's answer";
  ASSERT_EQ(host_auth.unregister_wan_link(remote, local), STATUS_SUCCESS);
  EXPECT_EQ(linked(), u"-");
  // Unregistering a pair that is no longer held also gets STATUS_SUCCESS.
  EXPECT_EQ(host_auth.unregister_wan_link(remote, local), STATUS_SUCCESS);
}

TEST_F(HostAuthTest, AMissingExportIsNamed) {
  try {
    // The lookup hides one export. by_name must throw, and its message must name that export.
    CorbelRoutines::by_name([this](const char* name) {
      return std::string(name) == "Config_Association_DeleteByIntCookie" ? nullptr : lookup(name);
    });
    // Reached only when by_name did not throw.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Corbel does not export Config_Association_DeleteByIntCookie");
  }
}

}  // namespace
