// The telemetry bases in the JSON policy: compiled into their own container, dumped back, refused
// where they are wrong, carried by the registry file, and checked by a running Corbel.

#include "telemetry_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/registry.h"
#include "corbel/config.h"
#include "corbel/telemetry_bases.h"
#include "km/status.h"
#include "policy.h"
#include "sd87/telemetry_writer.h"
#include "sd87/writer.h"
#include "sd87c_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/net_addr.h"

namespace sd87c {
namespace {

namespace tw = ::sd87::writer;

std::string read_telemetry_example() {
  // Read whole in binary mode; a file that cannot be opened gives an empty text.
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/telemetry.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json telemetry_of(const Json& policy) { return policy[std::string(kTelemetryName)]; }

// The blob's dump, which must come without notes and compile back to the blob.
Json expect_telemetry_round_trip(const Bytes& blob) {
  // The dump must come with no notes, and compiling it must give the exact same bytes; on a
  // mismatch the dump is printed.
  std::vector<std::string> notes;
  const Json dumped = dump_telemetry(blob, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  Json policy = Json::object();
  policy[std::string(kTelemetryName)] = dumped;
  EXPECT_EQ(compile_telemetry(policy), blob) << dumped.dump();
  return dumped;
}

TEST(TelemetryJson, TheExampleCompilesAndItsDumpCompilesBack) {
  const Json policy = parse_policy(read_telemetry_example());
  const auto blob = compile_telemetry(policy);
  ASSERT_TRUE(blob);
  // The main policy container is not a telemetry blob, because its records are not of the
  // telemetry types.
  EXPECT_TRUE(is_telemetry_blob(*blob));
  EXPECT_FALSE(is_telemetry_blob(compile_policy(policy)));
  const Json dumped = expect_telemetry_round_trip(*blob);
  EXPECT_TRUE(holds(dumped["address_lists"], telemetry_of(policy)["address_lists"])) << dumped.dump();
  ASSERT_EQ(dumped["dns_lists"].size(), 2u);
  EXPECT_EQ(dumped["dns_lists"][0]["form"], "tails");
  EXPECT_EQ(dumped["dns_lists"][1]["form"], "chains");
  // By reversed name.
  EXPECT_EQ(dumped["dns_lists"][0]["names"][0]["name"], "crashes.example");
  EXPECT_EQ(dumped["dns_lists"][0]["names"][1]["name"], "events.crashes.example");
}

// A policy without "telemetry" gives no base at all, not an empty one.
TEST(TelemetryJson, NoBaseWithoutTheKey) { EXPECT_FALSE(compile_telemetry(parse_policy(R"j({"AccessRules": []})j"))); }

// A complete base (every field written out, in dump order) is its own dump.
TEST(TelemetryJson, ACompleteBaseIsItsOwnDump) {
  const Json policy = parse_policy(R"j({"telemetry": {
    "address_lists": [
      {"name": "", "addresses": [], "ranges": []},
      {"name": "v", "addresses": ["0.0.0.0", "255.255.255.255", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"],
       "ranges": ["10.0.0.0-10.0.0.0", "::1-::2"]}
    ],
    "dns_lists": [
      {"name": "\u00e9t\u00e9", "form": "chains", "names": [
        {"name": "a", "flags": ["exact"]}, {"name": "b.a", "flags": ["end"]}, {"name": "\u00ff", "flags": 255}]},
      {"name": "none", "form": "tails", "names": []}
    ]}})j");
  const auto blob = compile_telemetry(policy);
  ASSERT_TRUE(blob);
  EXPECT_EQ(plain(expect_telemetry_round_trip(*blob)), plain(telemetry_of(policy)));
}

TEST(TelemetryJson, DumpNotesABlobItCannotGiveBack) {
  // Each blob here dumps without error, but compiling its dump gives other bytes, so each yields
  // exactly one note.
  const auto notes_of = [](const Bytes& blob) {
    std::vector<std::string> notes;
    dump_telemetry(blob, &notes);
    return notes.size();
  };
  const tw::TelemetryDNSListRecord names =
      tw::TelemetryDNSListRecord().names({{"example", kNameTrieExact}}).list_name("n");
  EXPECT_EQ(notes_of(tw::ContainerBuilder().add(names).build()), 1u);  // no information record
  EXPECT_EQ(notes_of(tw::ContainerBuilder()
                         .add(tw::TelemetryInformationRecord())
                         .add(names)
                         .add(tw::TelemetryAddressListRecord())
                         .build()),
            1u);  // a DNS list before an address list
  // The writer stores a 2-1 range, but compiling refuses a last address below the first, so the
  // note is the one for a failed compile.
  EXPECT_EQ(notes_of(tw::ContainerBuilder()
                         .add(tw::TelemetryInformationRecord())
                         .add(tw::TelemetryAddressListRecord().ipv4_ranges({{2, 1}}))
                         .build()),
            1u);  // a range the compiler refuses
}

// A blob holding one DNS list named "n" whose trie of the names is broken by `fault`.
Bytes broken_dns_list(const std::vector<tw::TrieName>& names, sd87_testing::TrieFault fault) {
  tw::TelemetryDNSListRecord list;
  sd87_testing::set_broken_names(list, names, tw::TrieForm::Tails, fault).list_name("n");
  return tw::ContainerBuilder().add(list).build();
}

TEST(TelemetryJson, DumpRefusesWhatCorbelRefuses) {
  // These names are in trie order. Each blob below fails a different check: a record type the
  // callback does not accept, a DNS list with no name, a wrong stored count, names out of order,
  // and a 257-byte name in chains form.
  const std::vector<tw::TrieName> names = {{"example", kNameTrieExact | kNameTrieEnd}, {"a.example", 1}, {"x", 1}};
  const Bytes refused[] = {
      tw::ContainerBuilder().add(83, tw::TelemetryAddressListRecord()).build(),
      tw::ContainerBuilder().add(tw::TelemetryDNSListRecord().names(names)).build(),
      broken_dns_list(names, sd87_testing::TrieFault::WrongCount),
      broken_dns_list(names, sd87_testing::TrieFault::OutOfOrder),
      tw::ContainerBuilder()
          .add(tw::TelemetryDNSListRecord().names({{std::string(257, 'd'), 1}}, tw::TrieForm::Chains).list_name("n"))
          .build(),
  };
  for (const Bytes& blob : refused) EXPECT_THROW(dump_telemetry(blob), DumpError);
}

// A policy text paired with the JSON pointer its refusal must name.
struct TelemetryRefusalCase {
  const char* policy;
  const char* path;
};

class TelemetryPolicyRefusal : public testing::TestWithParam<TelemetryRefusalCase> {};

TEST_P(TelemetryPolicyRefusal, NamesTheValue) {
  // Passes only when compiling throws PolicyError at exactly that path; compiling without an error
  // fails the test.
  try {
    compile_telemetry(parse_policy(GetParam().policy));
    FAIL() << "compiled";
  } catch (const PolicyError& error) {
    EXPECT_EQ(error.path(), GetParam().path) << error.what();
  }
}

// Each path names the narrowest value at fault. flags 256 is refused at .../flags, an unknown word
// at .../flags/0, a missing list name at the list object, and a duplicate name at .../names, where
// the writer refuses the trie.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryPolicyRefusal,
    testing::Values(
        TelemetryRefusalCase{R"j({"telemetry": []})j", "/telemetry"},
        TelemetryRefusalCase{R"j({"telemetry": {"lists": []}})j", "/telemetry/lists"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": {}}})j", "/telemetry/address_lists"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": [{"addresses": ["10.0.0"]}]}})j",
                             "/telemetry/address_lists/0/addresses/0"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": [{"addresses": [""]}]}})j",
                             "/telemetry/address_lists/0/addresses/0"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": [{"ranges": ["10.0.0.1"]}]}})j",
                             "/telemetry/address_lists/0/ranges/0"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": [{"ranges": ["10.0.0.1-::1"]}]}})j",
                             "/telemetry/address_lists/0/ranges/0"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": [{"ranges": ["10.0.0.2-10.0.0.1"]}]}})j",
                             "/telemetry/address_lists/0/ranges/0"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": [{"name": "\u0100"}]}})j",
                             "/telemetry/address_lists/0/name"},
        TelemetryRefusalCase{R"j({"telemetry": {"address_lists": [{"port": 1}]}})j", "/telemetry/address_lists/0/port"},
        TelemetryRefusalCase{R"j({"telemetry": {"dns_lists": [{"names": []}]}})j", "/telemetry/dns_lists/0"},
        TelemetryRefusalCase{R"j({"telemetry": {"dns_lists": [{"name": "n", "form": "nodes"}]}})j",
                             "/telemetry/dns_lists/0/form"},
        TelemetryRefusalCase{R"j({"telemetry": {"dns_lists": [{"name": "n", "names": [{"flags": ["exact"]}]}]}})j",
                             "/telemetry/dns_lists/0/names/0"},
        TelemetryRefusalCase{R"j({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": ""}]}]}})j",
                             "/telemetry/dns_lists/0/names/0/name"},
        TelemetryRefusalCase{R"j({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "a\u0000b"}]}]}})j",
                             "/telemetry/dns_lists/0/names/0/name"},
        TelemetryRefusalCase{
            R"j({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "a", "flags": ["first"]}]}]}})j",
            "/telemetry/dns_lists/0/names/0/flags/0"},
        TelemetryRefusalCase{
            R"j({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "a", "flags": 256}]}]}})j",
            "/telemetry/dns_lists/0/names/0/flags"},
        TelemetryRefusalCase{
            R"j({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "a", "flags": 1}, {"name": "a", "flags": 1}]}]}})j",
            "/telemetry/dns_lists/0/names"}));

TEST(TelemetryJson, RegistryFileCarriesTheBase) {
  const Json policy = parse_policy(read_telemetry_example());
  const Bytes config = compile_policy(policy);
  // The registry text, built with the side containers, must carry the telemetry blob unchanged
  // under its pointer value.
  const std::string text = registry_text(config, derive_guid(config), compile_side_containers(policy));
  EXPECT_EQ(side_container_from_registry_text(text, "test", kTelemetryPointerValue), compile_telemetry(policy));
}

class Sd87cTelemetryLoad : public corbel_testing::CorbelTest {};

// The example's snapshot turns the bases and both checks on; its peers get the answers its lists
// give, with its action.
TEST_F(Sd87cTelemetryLoad, TheExampleListsAnswerItsPeers) {
  const Json policy = parse_policy(read_telemetry_example());
  const Bytes config = compile_policy(policy);
  platform::registry().load_text(registry_text(config, derive_guid(config), compile_side_containers(policy)), "policy");
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  // "-" marks an allowed peer; a refused one shows the name of the list entry that matched it.
  const auto list_of = [](BOOLEAN allowed, ULONG64 entry) -> std::string {
    if (allowed) return "-";
    const ANSI_STRING* name = WinTMBases_EntryName(entry);
    return std::string(name->Buffer, name->Length);
  };
  const struct {
    const char* address;
    const char* list;
  } addresses[] = {
      {"192.0.2.20", "collectors"},     {"2001:db8::20", "collectors"}, {"198.51.100.40", "collectors"},
      {"198.51.100.64", "reporting"},   {"198.51.100.96", "-"},         {"203.0.113.5", "reporting"},
      {"2001:db8:7::80", "collectors"}, {"2001:db8:7::100", "-"},
  };
  for (const auto& c : addresses) {
    const NetAddr address = sd87_testing::net_addr(c.address);
    ULONG action = 0;
    ULONG64 entry = 0;
    const BOOLEAN allowed = WinTMBases_CheckAddrEx(cfg, address.family, &address, &action, &entry);
    EXPECT_EQ(list_of(allowed, entry), c.list) << c.address;
    // A refused peer must come with action 3, an allowed one with 0.
    EXPECT_EQ(action, allowed ? 0u : 3u) << c.address;
  }
  const struct {
    std::string name;
    const char* list;
  } names[] = {
      {"telemetry.example", "collector names"},      {"v10.telemetry.example", "collector names"},
      {"crashes.example", "collector names"},        {"x.crashes.example", "-"},
      {"events.crashes.example", "collector names"}, {"report.test", "-"},
      {"eu.report.test", "reporting names"},
  };
  // Host names go through the DNS check the same way and must come out with the expected list or
  // "-".
  for (const auto& c : names) {
    ULONG action = 0;
    ULONG64 entry = 0;
    const BOOLEAN allowed =
        WinTMBases_CheckDNSName(cfg, reinterpret_cast<const UCHAR*>(c.name.data()), c.name.size(), &action, &entry);
    EXPECT_EQ(list_of(allowed, entry), c.list) << c.name;
  }
  // Pairs with Config_Get_Active_Cfg above.
  Config_Release_Cfg(&cfg);
}

}  // namespace
}  // namespace sd87c
