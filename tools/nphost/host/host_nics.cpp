// nphost's NICs and Gatrel's adapters. See host_nics.h.

#include "host/host_nics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/text.h"
#include "hosted_gatrel/hosted_adapters.h"
#include "netio/control/interfaces.h"
#include "netio/control/nics.h"
#include "output/report.h"
#include "record_text/endpoint_text.h"

namespace nphost {

namespace {

// The NICs' interface indices, in the order of the file's lan and lan-added lines.
constexpr NET_IFINDEX kFirstIndex = 11;

// Converts the file's address into the stack's socket form. An IPv6 address copies its bytes as
// they stand. An IPv4 address is read as one integer and split from the top byte down, so the
// value 0x0A000005 yields 10, 0, 0, 5.
SOCKADDR_INET socket_address(const NetAddr& address) {
  if (address.family == kNetAddrFamilyIPv6) {
    netio::control::Ipv6Bytes bytes;
    std::memcpy(bytes.data(), address.address, bytes.size());
    return netio::control::ipv6(bytes);
  }
  ULONG value;  // host order
  std::memcpy(&value, address.address, sizeof value);
  return netio::control::ipv4(static_cast<UCHAR>(value >> 24), static_cast<UCHAR>(value >> 16), static_cast<UCHAR>(value >> 8),
                       static_cast<UCHAR>(value));
}

// The row from netio carries only the address and prefix length; setting the LUID binds it to the
// NIC the address belongs to.
MIB_UNICASTIPADDRESS_ROW address_row(const NicAddress& address, NET_LUID luid) {
  MIB_UNICASTIPADDRESS_ROW row = netio::control::address_row(socket_address(address.address), address.prefix_length);
  row.InterfaceLuid = luid;
  return row;
}

// An Ethernet NIC: its interface row with the file's GUID, hardware address and media status, an
// IPv4 interface with its address, and an IPv6 interface with its address when the file gives one.
netio::control::Nic nic_of(const LanAdapter& lan, NET_IFINDEX index) {
  // The alias follows the interface index, so index 11 becomes "Ethernet 11".
  const std::string alias = "Ethernet " + std::to_string(index);
  // Any nonzero status counts as connected. Zero also marks the interface row down and
  // disconnected, and clears Connected on each IP interface.
  const bool connected = lan.status != 0;
  netio::control::Nic nic;
  nic.row = netio::control::if_row(IF_TYPE_ETHERNET_CSMACD, index, std::u16string(alias.begin(), alias.end()),
                            NdisMedium802_3, NdisPhysicalMedium802_3, NET_IF_ACCESS_BROADCAST, lan.address);
  nic.row.InterfaceGuid = lan.guid;
  if (!connected) {
    nic.row.OperStatus = IfOperStatusDown;
    nic.row.MediaConnectState = MediaConnectStateDisconnected;
  }
  nic.ipv4 = netio::control::ip_interface_row(AF_INET);
  nic.ipv4->Connected = connected;
  nic.addresses.push_back(address_row(lan.ipv4, nic.row.InterfaceLuid));
  // Only a file entry with an IPv6 address gets an IPv6 interface at all.
  if (lan.ipv6) {
    nic.ipv6 = netio::control::ip_interface_row(AF_INET6);
    nic.ipv6->Connected = connected;
    nic.addresses.push_back(address_row(*lan.ipv6, nic.row.InterfaceLuid));
  }
  return nic;
}

std::string utf8(const UNICODE_STRING& text) {
  // Length counts bytes, so a Length of 10 gives 5 UTF-16 code units; no terminator is needed.
  return platform::to_utf8(std::u16string(text.Buffer, text.Length / sizeof(char16_t)));
}

size_t address_count(const WFPAdaptInterface* record) { return record == nullptr ? 0 : record->count; }

// " IPv4 a, b" for the record's addresses; nothing without a record.
std::string addresses_text(const WFPAdaptInterface* record, const char* family_name) {
  if (record == nullptr) return "";
  std::string text = std::string("; ") + family_name;
  for (ULONG n = 0; n < record->count; ++n) {
    NetAddr address = {};
    // Any family other than AF_INET is read as IPv6.
    address.family = record->family == AF_INET ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
    std::memcpy(address.address, record->addresses[n], sizeof record->addresses[n]);
    // The first address follows the family name after a space; each later one follows ", ".
    text += (n == 0 ? " " : ", ") + endpoint_text(address);
  }
  return text;
}

// Gatrel's adapters as its hosted image hands them out: by LUID, each with a reference that the
// host operations table drops.
class GatrelAdapters {
 public:
  // The operations table is fetched once from the image and kept by reference, so it must live as
  // long as the image does.
  explicit GatrelAdapters(const DriverImage& gatrel)
      : get_(gatrel.routine<decltype(HostedAdapterByLUID)>("HostedAdapterByLUID")),
        ops_(*gatrel.routine<decltype(HostedAdapterOperations)>("HostedAdapterOperations")()) {}

  // Calls `use` with the adapter of the LUID (null when there is none) and answers what it does.
  template <typename Use>
  auto with_adapter(NET_LUID luid, const Use& use) const {
    WFPAdapt* adapter = nullptr;
    // A failed lookup forces null, whatever the routine may have written into the pointer.
    if (!get_(&adapter, luid.Value)) adapter = nullptr;
    // The result is taken before the release, so `use` may read the adapter but must not keep it
    // past its return.
    const auto result = use(adapter);
    PVOID held = adapter;
    // The release runs whatever `use` found, including when no adapter was found.
    ops_.ExternalAdaptRelease(&held);
    return result;
  }

  const ExternalAdaptOpsTable& ops() const { return ops_; }

 private:
  decltype(HostedAdapterByLUID)* get_;
  const ExternalAdaptOpsTable& ops_;
};

}  // namespace

HostNics::HostNics(const AdaptersFile& file) : file_(file) {
  // Indices run on across both lists: two lan lines and one lan-added line get 11, 12 and 13.
  NET_IFINDEX index = kFirstIndex;
  for (const auto* lans : {&file.lans, &file.added_lans}) {
    for (const LanAdapter& lan : *lans) {
      Nic nic{lan, netio::control::luid(IF_TYPE_ETHERNET_CSMACD, index++)};
      // This count is what `settled` later expects Gatrel's adapter to list for IPv6.
      nic.ipv6_addresses = lan.ipv6 ? 1 : 0;
      nics_.push_back(nic);
    }
  }
  // Only the lan lines go to the stack now; the lan-added NICs wait for while_gatrel_runs. Because
  // the lans were pushed first, nics_[n] matches file.lans[n].
  for (size_t n = 0; n < file.lans.size(); ++n) {
    if (!add(&nics_[n]))
      throw std::runtime_error("the network stack refused NIC " + platform::guid_text(file.lans[n].guid));
  }
}

HostNics::~HostNics() {
  for (const Nic& nic : nics_) {
    if (nic.present) netio::control::remove_nic(nic.luid);
  }
}

bool HostNics::add(Nic* nic) {
  // The index is recomputed from the NIC's position in nics_, so it matches the constructor's
  // numbering only while nics_ keeps its order.
  const NET_IFINDEX index = static_cast<NET_IFINDEX>(kFirstIndex + (nic - nics_.data()));
  nic->present = netio::control::add_nic(nic_of(nic->lan, index));
  // Once added, a NIC stays listed, so later prints still show it after its removal, as "no
  // adapter".
  nic->listed |= nic->present;
  return report(nic->present,
                "NIC " + platform::guid_text(nic->lan.guid) + " added, interface index " + std::to_string(index));
}

const HostNics::Nic& HostNics::find(const GUID& guid) const {
  for (const Nic& nic : nics_) {
    if (same_guid(nic.lan.guid, guid)) return nic;
  }
  // The adapters file already checked every GUID it names, so reaching this point breaks that
  // assumption.
  throw std::logic_error("a NIC the adapters file checked is missing");
}

// The mutable lookup reuses the const one rather than repeating the search.
HostNics::Nic& HostNics::find(const GUID& guid) { return const_cast<Nic&>(std::as_const(*this).find(guid)); }

NET_LUID HostNics::luid_of(const GUID& guid) const { return find(guid).luid; }

bool HostNics::while_gatrel_runs(const DriverImage& gatrel, const std::function<void()>& with_adapters) {
  const GatrelAdapters adapters(gatrel);
  // Once every NIC added has an adapter with its addresses, and every NIC removed none.
  const auto settled = [&] {
    for (const Nic& nic : nics_) {
      const bool matches = adapters.with_adapter(nic.luid, [&nic](const WFPAdapt* adapter) {
        // A NIC that is not present matches only when Gatrel holds no adapter for its LUID.
        if (!nic.present) return adapter == nullptr;
        return adapter != nullptr && address_count(adapter->ipv4) == nic.ipv4_addresses &&
               address_count(adapter->ipv6) == nic.ipv6_addresses;
      });
      if (!matches) return false;
    }
    return true;
  };
  // The adapters once the network stack delivered its notifications to Gatrel's adapter monitor,
  // which handles each in its callback; the records are read without their locks, since nothing
  // changes them then.
  const auto print = [&](const char* when) {
    // Waiting first lets Gatrel's monitor handle every pending notification before `settled` and
    // the lines below read the records.
    netio::control::wait_for_notifications();
    bool ok = report(settled(), std::string("Gatrel's adapters ") + when +
                                              " (indices, LUID, medium, flags, MTUs, adapter lists, name, addresses):");
    for (const Nic& nic : nics_) {
      // NICs never added to the stack have nothing to show.
      if (!nic.listed) continue;
      adapters.with_adapter(nic.luid, [&](WFPAdapt* adapter) {
        const std::string guid = platform::guid_text(nic.lan.guid);
        if (adapter == nullptr) {
          std::printf("nphost:   %s: no adapter\n", guid.c_str());
          return 0;
        }
        const ExternalAdaptOpsTable& ops = adapters.ops();
        // medium.letters is printed with %.8s, so at most 8 letters are read and no terminator is
        // needed.
        const MediumMarker& medium = *ops.ExternalAdaptGetMediumId(adapter);
        const AdapterConnInfo* conn = ops.ExternalAdaptGetConnInfo(adapter);
        std::printf(
            "nphost:   %s: indices %u, %u; LUID 0x%016llX; medium %.8s; flags 0x%X; MTU %lu IP, %lu link; %s; "
            "\"%s\"%s%s\n",
            guid.c_str(), ops.ExternalAdaptGetIndex(adapter), ops.ExternalAdaptGetIndex2(adapter),
            static_cast<unsigned long long>(adapter->luid), medium.letters, ops.ExternalAdaptGetFlags(adapter),
            static_cast<unsigned long>(adapter->ip_mtu), static_cast<unsigned long>(adapter->link_mtu),
            adapter->excluded ? "excluded" : "filtered", conn ? utf8(conn->ConnectionName).c_str() : "",
            addresses_text(adapter->ipv4, "IPv4").c_str(), addresses_text(adapter->ipv6, "IPv6").c_str());
        // with_adapter stores the answer of `use`, so the printing lambda must return a value even
        // though nothing uses it.
        return 0;
      });
    }
    // Only `settled` decides this print's verdict; the lines printed never fail it.
    return ok;
  };

  // The order is fixed: a print after load, the caller's work, then added addresses, added NICs
  // and removals, each followed by a print only when its list is non-empty.
  bool ok = print("after Gatrel's load");
  if (with_adapters) with_adapters();
  for (const LanAddress& added : file_.added_addresses) {
    Nic& nic = find(added.guid);
    const bool done = netio::control::set_address(address_row(added.address, nic.luid));
    // The count rises only on success, so `settled` expects just the addresses the stack accepted.
    if (done) ++(added.address.address.family == kNetAddrFamilyIPv4 ? nic.ipv4_addresses : nic.ipv6_addresses);
    ok &= report(done, "address " + endpoint_text(added.address.address) + "/" +
                           std::to_string(added.address.prefix_length) + " added to NIC " +
                           platform::guid_text(added.guid));
  }
  if (!file_.added_addresses.empty()) ok &= print("after the added addresses");
  for (const LanAdapter& lan : file_.added_lans) ok &= add(&find(lan.guid));
  if (!file_.added_lans.empty()) ok &= print("after the added NICs");
  for (const GUID& guid : file_.removed_lans) {
    Nic& nic = find(guid);
    // A failed removal leaves the NIC present. `settled` then still expects its adapter, and the
    // destructor tries the removal again.
    nic.present = !netio::control::remove_nic(nic.luid);
    ok &= report(!nic.present, "NIC " + platform::guid_text(guid) + " removed");
  }
  if (!file_.removed_lans.empty()) ok &= print("after the removed NICs");
  return ok;
}

}  // namespace nphost
