// The IP list samples and the tests' lists: whole "USN-ILBW" blobs.

#include "sd87/ip_list_writer.h"
#include "testing/sd87/ip_lists.h"
#include "testing/sd87/samples.h"

namespace sd87_testing {

using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::IPListRecord;
using sd87::writer::IPListsInformationRecord;

NamedSamples sample_ip_lists() {
  // Built by hand so its arrays hold byte counts that no whole list of elements gives: the bytes
  // are set through blob at the two array references instead of through addresses.
  IPListRecord short_arrays = IPListRecord().black(true).name(u"short");
  // One IPv4 address and two bytes of another; a range and half of the next.
  short_arrays.blob(IPListRecord::array_ref(0), Bytes{4, 3, 2, 1, 9, 9});
  // Twelve bytes are one 8-byte range and 4 bytes left over, just as the first array's 6 bytes are
  // one 4-byte address and 2 left over.
  short_arrays.blob(IPListRecord::array_ref(1), Bytes{0, 0, 0, 10, 255, 0, 0, 10, 1, 2, 3, 4});
  // In more_than_announced the first information record expects one black list and no white list.
  // Yet two black lists and a white one follow, and a second information record comes after them.
  return {
      {"black_and_white",
       ContainerBuilder()
           .add(IPListsInformationRecord().expected(1, 1))
           .add(IPListRecord()
                    .black(true)
                    .name(u"blocked")
                    .text(u"peers to refuse")
                    .addresses(
                        {"192.0.2.1", "198.51.100.0-198.51.100.255", "2001:db8::1", "2001:db8:1::-2001:db8:1::ffff"}))
           .add(IPListRecord().name(u"trusted").text(u"let through").addresses({"198.51.100.7", "2001:db8::1"}))
           .build()},
      {"overlapping",
       ContainerBuilder()
           .add(IPListRecord().black(true).name(u"a").addresses({"10.0.0.0-10.0.0.255", "::-::ffff:ffff:ffff:ffff"}))
           .add(IPListRecord().black(true).name(u"b").addresses({"10.0.0.128-10.0.1.0", "10.0.0.200",
                                                                 "::8000:0:0:0-::1:0:0:0:5",
                                                                 "ffff::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}))
           .build()},
      {"more_than_announced", ContainerBuilder()
                                  .add(IPListsInformationRecord().expected(1, 0))
                                  .add(IPListRecord().black(true).addresses({"203.0.113.5"}))
                                  .add(IPListRecord().black(true).addresses({"203.0.113.6"}))
                                  .add(IPListRecord().addresses({"203.0.113.6"}))
                                  .add(IPListsInformationRecord().expected(0, 3))
                                  .build()},
      {"short_arrays", ContainerBuilder().add(short_arrays).build()},
      {"no_addresses", ContainerBuilder().add(IPListRecord().black(true).name(u"nothing")).build()},
      {"empty", ContainerBuilder().build()},
  };
}

Bytes ip_lists_blob(const std::vector<std::string>& black, const std::vector<std::string>& white) {
  ContainerBuilder container;
  // The announced counts match what is added, since each list counts 1 only when it has addresses.
  // Two empty vectors give a blob holding just the information record, with counts 0 and 0.
  container.add(IPListsInformationRecord().expected(black.empty() ? 0 : 1, white.empty() ? 0 : 1));
  if (!black.empty()) {
    container.add(IPListRecord().black(true).name(u"blocked").text(u"black-list text").addresses(black));
  }
  // The white list gets no text, unlike the black one, and its black flag is set to false
  // explicitly.
  if (!white.empty()) container.add(IPListRecord().black(false).name(u"trusted").addresses(white));
  return container.build();
}

}  // namespace sd87_testing
