// libFuzzer target of the local addresses over arbitrary bytes taken as a pushed list: its checks
// (AddrInfo_SetLocalAddresses), then queries over what they accept.
//
// The input is pushed as a copy of exactly the bytes its header claims (an input shorter than that
// breaks the pusher's side of the contract and is skipped), so any read beyond the list stops
// under AddressSanitizer. A refused list must leave the list pushed before it (one address) in
// place. An accepted one is queried through every export for each of its attribute lists: the
// address it stands for is local, a neighbour of it (its last byte changed) answers as the walk
// over the input answers, the attribute list itself asked as a query answers for the address it
// stands for, and its broadcast address as the walk finds it. So the cache and the walk must agree
// on every list the checks let through. After Corbel unloads, the pool holds what it held before
// the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/local_addresses/ are the list builder's
// samples (association_testing::sample_local_addresses).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "corbel/local_addresses.h"
#include "corbel_run.h"
#include "km/status.h"
#include "local_address_list/list_check.h"
#include "local_address_list/list_query.h"
#include "local_address_list/list_reader.h"
#include "records/local_addresses.h"

namespace {

using fuzz_corbel::require;

constexpr ULONG kSentinel = 0xC6336401;  // 198.51.100.1, an address the first push holds

void query_attribute_list(const UCHAR* list, const UCHAR* attributes) {
  const auto* as_query = reinterpret_cast<const AddressAttributeList*>(attributes);
  const LocalAddress address = LocalAddrAttr_Address(attributes);
  require(AddrInfo_IsLocalAddress_CA(as_query, FALSE) == (address.family != kNetAddrFamilyUnset),
          "an attribute list asked as a query is local when it stands for an address");

  const AddressQuery own = AddressQuery_OfAttributes(attributes);
  if (own.has_ipv4) {
    const bool broadcast = own.ipv4 == 0xFFFFFFFF || LocalAddrList_HoldsBroadcast(list, own.ipv4);
    require(AddrInfo_IsLocalBroadcastAddress_CA(as_query) == broadcast, "broadcast answers as the walk");
  }
  if (address.family == kNetAddrFamilyIPv4) {
    ULONG value = read_le32(address.value);
    require(AddrInfo_IsLocalAddress_IPv4(&value, FALSE), "its IPv4 address is local");
    value ^= 0x01;
    require(AddrInfo_IsLocalAddress_IPv4(&value, FALSE) == LocalAddrList_Holds(list, AddressQuery_IPv4(value)),
            "a neighbour answers as the walk");
    NetAddr net = {};
    std::memcpy(net.address, &value, sizeof value);
    net.family = kNetAddrFamilyIPv4;
    require(AddrInfo_IsLocalAddress_NA(&net, FALSE) == LocalAddrList_Holds(list, AddressQuery_IPv4(value)),
            "a NetAddr answers as the walk");
  } else if (address.family == kNetAddrFamilyIPv6) {
    UCHAR value[16];
    std::memcpy(value, address.value, sizeof value);
    require(AddrInfo_IsLocalAddress_IPv6(value, FALSE), "its IPv6 address is local");
    value[15] ^= 0x01;
    ShortNetAddr short_address = {kNetAddrFamilyIPv6, {}};
    std::memcpy(short_address.address, value, sizeof value);
    require(AddrInfo_IsLocalAddress_SNA(&short_address, FALSE) == LocalAddrList_Holds(list, AddressQuery_IPv6(value)),
            "a neighbour answers as the walk");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(AddressAttributeList) || size < LocalAddrList_Size(data)) return 0;
  const std::vector<UCHAR> list(data, data + LocalAddrList_Size(data));
  const bool sound = LocalAddrList_Check(list.data(), list.size()) == LOCAL_ADDR_LIST_SOUND;

  fuzz_corbel::CorbelRun corbel;
  const auto sentinel = association_records::LocalAddressesBuilder().ipv4(kSentinel).build();
  require(AddrInfo_SetLocalAddresses(association_records::as_local_addresses(sentinel)) == STATUS_SUCCESS,
          "the first list is taken");
  const NTSTATUS status = AddrInfo_SetLocalAddresses(reinterpret_cast<const AddressAttributeList*>(list.data()));
  require(status == (sound ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER), "a sound list, and only one, is taken");

  ULONG sentinel_address = kSentinel;
  if (!sound) {
    require(AddrInfo_IsLocalAddress_IPv4(&sentinel_address, FALSE), "a refused list leaves the one before");
    return 0;
  }
  require(AddrInfo_IsLocalAddress_IPv4(&sentinel_address, FALSE) ==
              LocalAddrList_Holds(list.data(), AddressQuery_IPv4(kSentinel)),
          "a taken list replaces the one before");
  const ULONG64 count = LocalAddrList_Count(list.data());
  for (ULONG64 n = 0; n < count; ++n) query_attribute_list(list.data(), LocalAddrList_Attributes(list.data(), n));
  return 0;
}
