// The adapter connections on several threads at once: name look-ups while RAS pushes rewrite and
// grow the names they compare, and registrations of the same pairs racing each other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_test_support.h"
#include "testing/common/system_threads.h"

namespace {

using adapter_testing::AdapterConnectionsTest;
using adapter_testing::counted;
using adapter_testing::linked;
using adapter_testing::Mac;
using adapter_testing::Record;

constexpr GUID kLinkGuid = {0x4C494E4B, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};

// What the pushes alternate between: shorter, longer than the first buffer, and in between, so
// names are rewritten in place and grow.
const std::vector<std::u16string>& pushed_names() {
  static const std::vector<std::u16string> names = {u"Short", std::u16string(300, u'L'),
                                                    u"A medium name for a dial-up link"};
  return names;
}

bool is_whole_name(const UNICODE_STRING& name) {
  const std::u16string text = adapter_testing::text_of(name);
  if (text.empty()) return true;  // before the first push
  for (const std::u16string& pushed : pushed_names()) {
    if (text == pushed) return true;
  }
  return false;
}

struct NameWorker {
  bool refresher;
  LONG torn = 0;
  LONG found = 0;
};

// Counts the records whose name is not one of the pushed ones, under the list's lock as Corbel's
// own look-ups read them.
NTSTATUS count_torn(PVOID entry, PVOID context) {
  if (!is_whole_name(static_cast<AdapterConnInfo*>(entry)->ConnectionName)) ++*static_cast<LONG*>(context);
  return STATUS_SUCCESS;
}

VOID run_name_worker(PVOID context) {
  auto* worker = static_cast<NameWorker*>(context);
  const std::vector<std::u16string>& names = pushed_names();
  for (int round = 0; round < 150; ++round) {
    const std::u16string& name = names[round % names.size()];
    if (worker->refresher) {
      const ras_records::Bytes bytes = ras_records::BufferBuilder().entry(kLinkGuid, name, name).build();
      RASConnections_Update(ras_records::as_buffer(bytes));
      continue;
    }
    hash_list_for_each_item(&gAdaptConnByGUID, count_torn, &worker->torn, nullptr);
    const UNICODE_STRING sought = counted(name);
    AdapterConnInfo* info = nullptr;
    if (AdapterConnInfo_LookupByConnectionName(&sought, 0, &info) == STATUS_SUCCESS) {
      ++worker->found;
      obj_release(info);
    }
    const std::u16string any = u"*";
    const UNICODE_STRING pattern = counted(any);
    if (AdapterConnInfo_LookupByConnectionNameWildcard(&pattern, 1, nullptr) != STATUS_SUCCESS) ++worker->torn;
  }
}

using AdapterConcurrencyTest = AdapterConnectionsTest;

TEST_F(AdapterConcurrencyTest, LookupsSeeWholeNamesWhileRefreshesRewriteThem) {
  // Registration names of 16 bytes are the link's GUID.
  std::u16string registration(8, u'\0');
  std::memcpy(registration.data(), &kLinkGuid, sizeof kLinkGuid);
  ASSERT_EQ(register_wan({2, 0, 0, 0, 0, 1}, {0, 0x15, 0x5D, 0, 0, 1}, registration), STATUS_SUCCESS);

  std::vector<NameWorker> workers = {{true}, {false}, {false}, {false}};
  common_testing::run_system_threads(run_name_worker, workers);

  for (const NameWorker& worker : workers) EXPECT_EQ(worker.torn, 0);
  const Record link = lookup({2, 0, 0, 0, 0, 1}, {0, 0x15, 0x5D, 0, 0, 1});
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(adapter_testing::text_of(link->ConnectionName), pushed_names()[149 % 3]) << "the last push holds";
}

struct RegisteringWorker {
  LONG refused = 0;
};

constexpr int kRacedPairs = 40;

VOID run_registering_worker(PVOID context) {
  auto* worker = static_cast<RegisteringWorker*>(context);
  const std::u16string name = u"Raced link";
  const UNICODE_STRING counted_name = counted(name);
  for (int pair = 0; pair < kRacedPairs; ++pair) {
    const Mac remote = {2, 0, 0, 0, 1, static_cast<UCHAR>(pair)};
    const Mac local = {0, 0x15, 0x5D, 0, 1, static_cast<UCHAR>(pair)};
    if (AdapterConnInfo_RegisterWANConnection(remote.data(), local.data(), 6, &counted_name) != STATUS_SUCCESS) {
      ++worker->refused;
    }
  }
}

TEST_F(AdapterConcurrencyTest, RegistrationsOfOnePairAtOnceMakeOneLink) {
  std::vector<RegisteringWorker> workers(4);
  common_testing::run_system_threads(run_registering_worker, workers);
  for (const RegisteringWorker& worker : workers) EXPECT_EQ(worker.refused, 0);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), kRacedPairs);
  EXPECT_EQ(linked("hlAdaptConnByAddrPair"), kRacedPairs);
  EXPECT_EQ(linked("hlAdaptConnByRemoteAddr"), kRacedPairs);
  EXPECT_EQ(count_lines_containing("Registered WAN adapter GUID"), static_cast<size_t>(kRacedPairs));
}

}  // namespace
