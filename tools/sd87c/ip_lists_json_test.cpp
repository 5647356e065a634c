// The IP lists in the JSON policy: compiled into their own container, dumped back, refused where
// they are wrong, carried by the registry file, and checked by a running Corbel.

#include "ip_lists_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/registry.h"
#include "corbel/config.h"
#include "corbel/ip_black_white_lists.h"
#include "km/status.h"
#include "policy.h"
#include "sd87/ip_list_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"

namespace sd87c {
namespace {

// Reads the whole example file as bytes into a string.
std::string read_ip_example() {
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/ip_lists.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three checks: dumping the compiled example leaves no notes, the dump equals the example's array,
// and compiling the dump gives the same bytes.
TEST(IPListsJson, TheExampleCompilesAndItsDumpCompilesBack) {
  const Json policy = parse_policy(read_ip_example());
  const auto blob = compile_ip_lists(policy);
  ASSERT_TRUE(blob);
  std::vector<std::string> notes;
  const Json dumped = dump_ip_lists(*blob, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  // The example gives each list's addresses in the order dump prints them.
  EXPECT_EQ(dumped, policy[std::string(kIPListsName)]);
  Json again = Json::object();
  again[std::string(kIPListsName)] = dumped;
  EXPECT_EQ(compile_ip_lists(again), blob);
}

TEST(IPListsJson, DumpGivesAddressesArrayByArray) {
  // The addresses are given out of order. The dump must group them IPv4 addresses, IPv4 ranges,
  // IPv6 addresses, then IPv6 ranges, with the two IPv4 singles kept in their given order. A list
  // without "black" or "name" dumps them as false and "".
  const Json policy = parse_policy(
      R"j({"ip_lists": [{"addresses": ["2001:db8::1-2001:db8::9", "10.0.0.1", "::1", "10.0.0.0-10.0.0.9", "10.0.0.2"]}]})j");
  const auto blob = compile_ip_lists(policy);
  ASSERT_TRUE(blob);
  std::vector<std::string> notes;
  const Json dumped = dump_ip_lists(*blob, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0]["black"], false);
  EXPECT_EQ(dumped[0]["name"], "");
  EXPECT_EQ(dumped[0]["addresses"],
            Json::parse(R"j(["10.0.0.1", "10.0.0.2", "10.0.0.0-10.0.0.9", "::1", "2001:db8::1-2001:db8::9"])j"));
}

TEST(IPListsJson, TextsAreUTF16) {
  const Json policy =
      parse_policy(R"j({"ip_lists": [{"black": true, "name": "Liste \u00e9\u20ac", "text": "\ud83d\ude00"}]})j");
  const auto blob = compile_ip_lists(policy);
  ASSERT_TRUE(blob);
  const Json dumped = dump_ip_lists(*blob);
  EXPECT_EQ(dumped[0]["name"], "Liste \u00e9\u20ac");
  EXPECT_EQ(dumped[0]["text"], "\xF0\x9F\x98\x80");
}

TEST(IPListsJson, NoListsWithoutTheKey) {
  // A policy without "ip_lists" gives nullopt.
  EXPECT_FALSE(compile_ip_lists(parse_policy(R"j({"AccessRules": []})j")));
  // An empty array is a container with only its information record.
  EXPECT_EQ(compile_ip_lists(parse_policy(R"j({"ip_lists": []})j")),
            ::sd87::writer::ContainerBuilder().add(::sd87::writer::IPListsInformationRecord()).build());
}

TEST(IPListsJson, DumpNotesABlobItCannotGiveBack) {
  using ::sd87::writer::ContainerBuilder;
  using ::sd87::writer::IPListRecord;
  // array_ref(0) is the IPv4 address array. Five bytes there hold one 4-byte address and one byte
  // that dump drops.
  IPListRecord short_array;
  short_array.blob(IPListRecord::array_ref(0), ::sd87::writer::Bytes{1, 2, 3, 4, 5});
  // Both blobs pass Corbel's walk but do not round-trip. Compiling the first one's dump adds an
  // information record, and compiling the second one's dump loses the fifth byte. Each blob must
  // give exactly one note.
  const ::sd87::writer::Bytes blobs[] = {
      ContainerBuilder().add(IPListRecord().black(true)).build(),  // no information record
      ContainerBuilder().add(::sd87::writer::IPListsInformationRecord().expected(0, 1)).add(short_array).build(),
  };
  for (const auto& blob : blobs) {
    std::vector<std::string> notes;
    dump_ip_lists(blob, &notes);
    EXPECT_EQ(notes.size(), 1u);
  }
}

TEST(IPListsJson, DumpRefusesWhatCorbelRefuses) {
  // A record under type 18, and a list record cut below its layout's minimum size, must both fail
  // the walk and so throw DumpError.
  const auto unknown = ::sd87::writer::ContainerBuilder().add(18, ::sd87::writer::IPListRecord()).build();
  EXPECT_THROW(dump_ip_lists(unknown), DumpError);
  const auto short_list = ::sd87::writer::ContainerBuilder()
                              .add(::sd87::writer::IPListRecord::kType,
                                   broken(::sd87::writer::IPListRecord(), sd87_testing::RecordFault::BelowMinimumSize))
                              .build();
  EXPECT_THROW(dump_ip_lists(short_list), DumpError);
}

// A policy text, paired with the JSON Pointer path its PolicyError must name.
struct RefusalCase {
  const char* policy;
  const char* path;
};

class IPListsPolicyRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(IPListsPolicyRefusal, NamesTheValue) {
  // A compile that succeeds fails the case. Only the error's path is compared, not its message.
  try {
    compile_ip_lists(parse_policy(GetParam().policy));
    FAIL() << "compiled";
  } catch (const PolicyError& error) {
    EXPECT_EQ(error.path(), GetParam().path);
  }
}

// A non-string element is named at its index. Unparsable texts, an empty text, mixed families and
// a trailing dash are named at the addresses array, because the builder reports them there.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPListsPolicyRefusal,
    testing::Values(RefusalCase{R"j({"ip_lists": {}})j", "/ip_lists"},
                    RefusalCase{R"j({"ip_lists": [1]})j", "/ip_lists/0"},
                    RefusalCase{R"j({"ip_lists": [{"other": 1}]})j", "/ip_lists/0/other"},
                    RefusalCase{R"j({"ip_lists": [{"black": 1}]})j", "/ip_lists/0/black"},
                    RefusalCase{R"j({"ip_lists": [{"name": 7}]})j", "/ip_lists/0/name"},
                    RefusalCase{R"j({"ip_lists": [{"addresses": "10.0.0.1"}]})j", "/ip_lists/0/addresses"},
                    RefusalCase{R"j({"ip_lists": [{"addresses": [5]}]})j", "/ip_lists/0/addresses/0"},
                    RefusalCase{R"j({"ip_lists": [{"addresses": ["10.0.0.300"]}]})j", "/ip_lists/0/addresses"},
                    RefusalCase{R"j({"ip_lists": [{"addresses": [""]}]})j", "/ip_lists/0/addresses"},
                    RefusalCase{R"j({"ip_lists": [{"addresses": ["10.0.0.1-::1"]}]})j", "/ip_lists/0/addresses"},
                    RefusalCase{R"j({"ip_lists": [{"addresses": ["10.0.0.1-"]}]})j", "/ip_lists/0/addresses"}));

// The lists travel in their own container, so removing the key leaves the configuration blob
// unchanged.
TEST(IPListsJson, TheConfigurationBlobLeavesTheListsOut) {
  const Json policy = parse_policy(read_ip_example());
  Json without = policy;
  without.erase(std::string(kIPListsName));
  EXPECT_EQ(compile_policy(policy), compile_policy(without));
}

// The container read back from the registry text under "USN-ILBW" must equal what compile_ip_lists
// gives.
TEST(IPListsJson, RegistryFileCarriesTheLists) {
  const Json policy = parse_policy(read_ip_example());
  const Bytes config = compile_policy(policy);
  const std::string text = registry_text(config, derive_guid(config), compile_side_containers(policy));
  EXPECT_EQ(side_container_from_registry_text(text, "test", kIPListsPointerValue), compile_ip_lists(policy));
}

class Sd87cIPListsLoad : public corbel_testing::CorbelTest {};

// The example's snapshot turns the lists on; its addresses get the answers the lists give.
TEST_F(Sd87cIPListsLoad, TheExampleListsAnswerItsAddresses) {
  const Json policy = parse_policy(read_ip_example());
  const Bytes config = compile_policy(policy);
  // The registry text must be loaded before Config_Refresh, which builds the active configuration
  // from it.
  platform::registry().load_text(registry_text(config, derive_guid(config), compile_side_containers(policy)), "policy");
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  // A null result would mean the active configuration carries no lists.
  const IPBlackWhiteLists* base = IPBlackWhiteLists_OfConfig(cfg);
  ASSERT_NE(base, nullptr);
  struct Case {
    const char* address;
    ULONG answer;
  };
  const Case cases[] = {
      {"192.0.2.66", kIPListBlackListed},         {"198.51.100.200", kIPListBlackListed},
      {"198.51.100.10", kIPListWhiteListed},      {"203.0.113.127", kIPListBlackListed},
      {"203.0.113.128", kIPListNotListed},        {"2001:db8:bad::1", kIPListWhiteListed},
      {"2001:db8:bad:1::ff", kIPListBlackListed}, {"2001:db8:bad:2::", kIPListNotListed},
  };
  for (const Case& c : cases) {
    const NetAddr address = ::sd87::writer::parse_net_addr(c.address);
    EXPECT_EQ(IPBlackWhiteLists_CheckAddrEx(base, address.family, &address, nullptr, nullptr), c.answer) << c.address;
  }
  // Releases the configuration taken by Config_Get_Active_Cfg.
  Config_Release_Cfg(&cfg);
}

}  // namespace
}  // namespace sd87c
