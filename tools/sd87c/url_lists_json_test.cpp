// The URL lists in the JSON policy: compiled into their own containers, dumped back, refused where
// they are wrong, carried by the registry file, and checked by a running Corbel.

#include "url_lists_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/registry.h"
#include "corbel/config.h"
#include "km/status.h"
#include "policy.h"
#include "policy/bases/url_lists/url_lists.h"
#include "sd87/url_list_writer.h"
#include "sd87/writer.h"
#include "sd87c_test_support.h"
#include "testing/corbel/corbel_fixture.h"

namespace sd87c {
namespace {

// A file that cannot be opened gives an empty string, which parse_policy then receives.
std::string read_url_example() {
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/url_lists.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Round trip for both lists: the dump adds no note, keeps the rule count and the compressed flag,
// and compiles back to the same bytes.
TEST(URLListsJson, TheExampleCompilesAndItsDumpCompilesBack) {
  const Json policy = parse_policy(read_url_example());
  for (std::string_view key : {kURLBlackName, kURLWhiteName}) {
    const auto blob = compile_url_list(policy, key);
    ASSERT_TRUE(blob) << key;
    std::vector<std::string> notes;
    const Json dumped = dump_url_list(*blob, key, &notes);
    EXPECT_EQ(notes, std::vector<std::string>{}) << key;
    EXPECT_EQ(dumped["rules"].size(), policy[std::string(key)]["rules"].size()) << key;
    EXPECT_EQ(dumped["compressed"], policy[std::string(key)]["compressed"]) << key;
    Json again = Json::object();
    again[std::string(key)] = dumped;
    EXPECT_EQ(compile_url_list(again, key), blob) << key;
  }
}

// A missing key is no error; compiling simply gives no blob.
TEST(URLListsJson, NoListWithoutTheKey) {
  EXPECT_FALSE(compile_url_list(parse_policy(R"j({"AccessRules": []})j"), kURLBlackName));
}

// A container with a default list record and no information record still passes the walk, but
// compiling its dump adds an information record, so exactly one note is expected.
TEST(URLListsJson, DumpNotesABlobItCannotGiveBack) {
  const Bytes blob = ::sd87::writer::ContainerBuilder().add(::sd87::writer::URLListRecord()).build();
  std::vector<std::string> notes;
  dump_url_list(blob, kURLBlackName, &notes);
  EXPECT_EQ(notes.size(), 1u);
}

TEST(URLListsJson, DumpRefusesWhatCorbelRefuses) {
  // The list payload is added under record type 34, which collect_list refuses, so the dump must
  // throw.
  const Bytes unknown = ::sd87::writer::ContainerBuilder().add(34, ::sd87::writer::URLListRecord()).build();
  EXPECT_THROW(dump_url_list(unknown, kURLBlackName), DumpError);
}

// The policy text and the JSON pointer its PolicyError must name.
struct RefusalCase {
  const char* policy;
  const char* path;
};

class URLListsPolicyRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(URLListsPolicyRefusal, NamesTheValue) {
  // A policy that compiles fails the test; an exception other than PolicyError escapes and fails
  // it as well.
  try {
    compile_url_list(parse_policy(GetParam().policy), kURLBlackName);
    FAIL() << "compiled";
  } catch (const PolicyError& error) {
    EXPECT_EQ(error.path(), GetParam().path);
  }
}

// The cases cover a list that is not an object, an unknown field, mode 4, path bits of 1, a rule
// without a suffix (named at the rule), an information pair of one text, and a non-boolean
// "compressed".
INSTANTIATE_TEST_SUITE_P(
    Cases, URLListsPolicyRefusal,
    testing::Values(
        RefusalCase{R"j({"url_black": []})j", "/url_black"},
        RefusalCase{R"j({"url_black": {"other": 1}})j", "/url_black/other"},
        RefusalCase{R"j({"url_black": {"rules": [{"suffix": "c", "mode": 4}]}})j", "/url_black/rules/0/mode"},
        RefusalCase{R"j({"url_black": {"rules": [{"suffix": "c", "path_bits": 1}]}})j", "/url_black/rules/0/path_bits"},
        RefusalCase{R"j({"url_black": {"rules": [{"domain": "e"}]}})j", "/url_black/rules/0"},
        RefusalCase{R"j({"url_black": {"information": [["a"]]}})j", "/url_black/information/0"},
        RefusalCase{R"j({"url_black": {"compressed": 1}})j", "/url_black/compressed"}));

TEST(URLListsJson, RegistryFileCarriesBothLists) {
  const Json policy = parse_policy(read_url_example());
  const Bytes config = compile_policy(policy);
  // Both lists travel in the registry text as side containers; each one read back under its
  // pointer value must equal the list compiled alone.
  const std::string text = registry_text(config, derive_guid(config), compile_side_containers(policy));
  EXPECT_EQ(side_container_from_registry_text(text, "test", kURLBlackPointerValue),
            compile_url_list(policy, kURLBlackName));
  EXPECT_EQ(side_container_from_registry_text(text, "test", kURLWhitePointerValue),
            compile_url_list(policy, kURLWhiteName));
}

class Sd87cURLListsLoad : public corbel_testing::CorbelTest {};

// The example's snapshot turns both lists on; its URLs get the answers the rules give.
TEST_F(Sd87cURLListsLoad, TheExampleListsAnswerItsURLs) {
  const Json policy = parse_policy(read_url_example());
  const Bytes config = compile_policy(policy);
  // The registry is loaded and refreshed before the active configuration is taken, so the lists
  // checked are those of the compiled example.
  platform::registry().load_text(registry_text(config, derive_guid(config), compile_side_containers(policy)), "policy");
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  const URLBlackWhiteLists* base = URLBlackWhiteLists_OfConfig(cfg);
  ASSERT_NE(base, nullptr);
  struct Case {
    std::string host;
    std::string path;
    ULONG answer;
  };
  const Case cases[] = {
      {"ads.com", "/banner", kURLBlackListed},        {"partner.ads.com", "/", kURLBlackAndWhiteListed},
      {"example.com", "/private/x", kURLBlackListed}, {"example.com", "/privateer", kURLNotListed},
      {"www.example.com", "/private", kURLNotListed}, {"mytracker.co.uk", "/", kURLBlackListed},
      {"cdn.bad.net", "/payload.bin", kURLNotListed}, {"x.cdn.bad.net", "/payload.bin", kURLBlackListed},
  };
  for (const Case& c : cases) {
    const auto counted = [](const std::string& text) {
      // Counted strings with length and maximum both the text's size; the text is not
      // zero-terminated and is cast to USHORT.
      return STRING{static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size()), const_cast<char*>(text.data())};
    };
    const STRING host = counted(c.host);
    const STRING path = counted(c.path);
    const URLRuleInformation* information = nullptr;
    EXPECT_EQ(URLBlackWhiteLists_CheckURL(base, &host, &path, nullptr, &information), c.answer) << c.host << c.path;
  }
  // The configuration taken by Config_Get_Active_Cfg is given back once all cases have been
  // checked.
  Config_Release_Cfg(&cfg);
}

}  // namespace
}  // namespace sd87c
