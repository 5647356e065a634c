// The telemetry base samples: whole "USN-WINTM" blobs.

#include "sd87/telemetry_writer.h"
#include "testing/sd87/samples.h"

namespace sd87_testing {

using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::IPv6Bytes;
using sd87::writer::TelemetryAddressListRecord;
using sd87::writer::TelemetryDNSListRecord;
using sd87::writer::TelemetryInformationRecord;
using sd87::writer::TrieForm;
using sd87::writer::TrieName;

namespace {

// Sixteen address bytes with a fixed four-byte prefix, `group` at byte 5 and `last` at byte 15, so
// documentation_ipv6(2, 0) and documentation_ipv6(2, 0xFF) bound a range whose addresses differ
// only in the last byte.
IPv6Bytes documentation_ipv6(uint8_t group, uint8_t last) {
  return {0x20, 0x01, 0x0D, 0xB8, 0, group, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}

// Each of the first three names nests one label under the one before ("example", "a.example",
// "b.a.example"), so both trie forms get shared suffixes; "tracker.test" and "x" stand apart, and
// the flag sets cover both flags, only kNameTrieExact and only kNameTrieEnd.
const std::vector<TrieName> kNames = {{"example", kNameTrieExact | kNameTrieEnd},
                                      {"a.example", kNameTrieExact},
                                      {"b.a.example", kNameTrieExact},
                                      {"tracker.test", kNameTrieEnd},
                                      {"x", kNameTrieExact}};

}  // namespace

NamedSamples sample_telemetry_bases() {
  const TelemetryAddressListRecord hosts = TelemetryAddressListRecord()
                                               .name("hosts")
                                               .ipv4_addresses({0xC0000201, 0xC0000202})
                                               .ipv4_ranges({{0xC6336400, 0xC63364FF}, {0xCB007100, 0xCB007180}})
                                               .ipv6_addresses({documentation_ipv6(1, 1)})
                                               .ipv6_ranges({{documentation_ipv6(2, 0), documentation_ipv6(2, 0xFF)}});
  // Its range starts at 0xC6336480, inside the first IPv4 range of hosts, which ends at
  // 0xC63364FF, and runs past that end, so the two lists overlap in part.
  const TelemetryAddressListRecord overlap =
      TelemetryAddressListRecord().name("overlap").ipv4_ranges({{0xC6336480, 0xC6336580}});
  // Records keep their add order in each container; "names_chains" has no information record,
  // "everything" puts an empty DNS list between the tails and chains lists, and "empty" holds no
  // record at all.
  return {
      {"addresses", ContainerBuilder().add(TelemetryInformationRecord()).add(hosts).add(overlap).build()},
      {"names_tails", ContainerBuilder()
                          .add(TelemetryInformationRecord())
                          .add(TelemetryDNSListRecord().names(kNames, TrieForm::Tails).list_name("names"))
                          .build()},
      {"names_chains",
       ContainerBuilder().add(TelemetryDNSListRecord().names(kNames, TrieForm::Chains).list_name("names")).build()},
      {"everything", ContainerBuilder()
                         .add(TelemetryInformationRecord())
                         .add(hosts)
                         .add(TelemetryDNSListRecord().names(kNames, TrieForm::Tails).list_name("tails"))
                         .add(overlap)
                         .add(TelemetryDNSListRecord().names({}).list_name("empty"))
                         .add(TelemetryDNSListRecord().names(kNames, TrieForm::Chains).list_name("chains"))
                         .build()},
      {"empty", ContainerBuilder().build()},
  };
}

}  // namespace sd87_testing
