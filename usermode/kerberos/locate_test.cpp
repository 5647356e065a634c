/*
 * Checks the server look-up in two layers: LocateServerViaPlugins walking the plug-in directory
 * named by a context's profile, and the built locate module's "service_locator" table, which asks
 * those plug-ins first and falls back to the profile's [realms] entries. Each test writes fixture
 * plug-ins into the sandbox, builds a context with ContextWith, runs look-ups whose callback
 * CollectAddress fills a FoundAddresses, and compares the collected addresses and the plug-ins'
 * logged events. The module is loaded from a fresh copy in each test and closed in TearDown.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <krb5/locate_plugin.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "locate_test_support.h"
#include "kerberos/host_socket.h"
#include "kerberos/server_location.h"
#include "plugin_test_support.h"

namespace {

using kerberos_testing::PluginEvents;
using kerberos_testing::PluginTest;

using Strings = std::vector<std::string>;

using kerberos_testing::CollectAddress;
using kerberos_testing::FoundAddresses;
using kerberos_testing::kDatagram;
using kerberos_testing::kStream;


// One walk: the plug-ins put in the directory, the walk's expected return, the addresses the
// callback should collect, the events expected, and the case's name, which also names the
// generated test.
struct WalkCase {
  std::vector<std::pair<const char*, const char*>> plugins;  // file name, fixture
  krb5_error_code answer;
  Strings addresses;
  // Events logged by the fixtures, with each "<fixture> loaded" line removed by the test, since a
  // file can be loaded without ever being asked.
  Strings events;  // after loading
  const char* name;
};

class PluginWalkTest : public PluginTest, public ::testing::WithParamInterface<WalkCase> {};

// The plug-ins are asked in name order: init, lookup, fini each; "not handled" goes on to the
// next, a failing init skips the plug-in, and the first other answer decides.
TEST_P(PluginWalkTest, TheFirstAnswerOtherThanNotHandledDecides) {
  // The file names set the order of the walk, since plug-ins are asked in name order; the fixture
  // decides how each one behaves.
  for (const auto& [file, fixture] : GetParam().plugins) PutFixture(directory(), file, fixture);
  const kerberos::KerberosContext context = ContextWith(directory().string());
  // A fresh plug-in list for each case, so every case opens its own plug-ins at its first look-up.
  kerberos::LocatorPlugins plugins;
  FoundAddresses found;
  EXPECT_EQ(kerberos::LocateServerViaPlugins(context.get(), plugins, "EXAMPLE.ORG", kerberos::kKdcServer, kDatagram, 0,
                                             CollectAddress, &found),
            GetParam().answer);
  EXPECT_EQ(found.addresses, GetParam().addresses);
  Strings events = PluginEvents();
  // Dropping load events leaves only init, lookup and fini, so a plug-in loaded but never asked,
  // such as c.so in the first case, leaves no trace in the comparison.
  std::erase_if(events, [](const std::string& event) { return event.ends_with(" loaded"); });
  EXPECT_EQ(events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginWalkTest,
    ::testing::Values(
        WalkCase{{{"a.so", "not_handled"}, {"b.so", "answers"}, {"c.so", "unreachable"}},
                 0,
                 {"192.0.2.1:1001"},
                 {"not_handled init", "not_handled lookup", "not_handled fini", "answers init", "answers lookup",
                  "answers fini"},
                 "not_handled_is_skipped"},
        WalkCase{{{"a.so", "init_fails"}, {"b.so", "answers"}},
                 0,
                 {"192.0.2.1:1001"},
                 {"init_fails init", "answers init", "answers lookup", "answers fini"},
                 "failing_init_is_skipped"},
        WalkCase{{{"a.so", "unreachable"}, {"b.so", "answers"}},
                 KRB5_KDC_UNREACH,
                 {},
                 {"unreachable init", "unreachable lookup", "unreachable fini"},
                 "an_error_decides"},
        WalkCase{{{"a.so", "not_handled"}, {"b.so", "init_fails"}},
                 KRB5_PLUGIN_NO_HANDLE,
                 {},
                 {"not_handled init", "not_handled lookup", "not_handled fini", "init_fails init"},
                 "none_answers"},
        WalkCase{{}, KRB5_PLUGIN_NO_HANDLE, {}, {}, "no_plugins"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The plug-ins are opened at the first look-up and asked again at the next; the directory is
// computed once, so a context naming another one still uses the first.
TEST_F(PluginTest, TheDirectoryIsComputedOnceAndThePluginsOpenedOnce) {
  PutFixture(directory(), "answers.so", "answers");
  const kerberos::KerberosContext context = ContextWith(directory().string());
  kerberos::LocatorPlugins plugins;
  FoundAddresses found;
  ASSERT_EQ(kerberos::LocateServerViaPlugins(context.get(), plugins, "EXAMPLE.ORG", kerberos::kAdminServer, kStream, 0,
                                             CollectAddress, &found),
            0);
  // The same list asked again adds a second copy of the address to the same FoundAddresses, hence
  // the two entries below.
  ASSERT_EQ(kerberos::LocateServerViaPlugins(context.get(), plugins, "EXAMPLE.ORG", kerberos::kAdminServer, kStream, 0,
                                             CollectAddress, &found),
            0);
  EXPECT_EQ(found.addresses, (Strings{"192.0.2.1:1003", "192.0.2.1:1003"}));
  EXPECT_EQ(found.socktypes, (std::vector<int>{kStream, kStream}));
  // This context names an empty directory and gets a fresh list, yet the look-up still answers 0,
  // because the directory computed for the first context is kept; SetUp's forget_plugin_directory
  // is what clears it between tests.
  const kerberos::KerberosContext elsewhere = ContextWith(MakeDirectory("empty").string());
  kerberos::LocatorPlugins others;
  EXPECT_EQ(kerberos::LocateServerViaPlugins(elsewhere.get(), others, "EXAMPLE.ORG", kerberos::kKdcServer, kStream, 0,
                                             CollectAddress, &found),
            0);
  const Strings events = PluginEvents();
  // Across both lists and all three look-ups, the fixture is expected to report being loaded once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "answers loaded"), 1);
}

// The locate module, loaded from a copy of the built one (each copy has its own process-wide
// state), asked through its "service_locator" table as the library asks it.
class LocateModuleTest : public PluginTest {
 protected:
  // The module stays loaded across every Lookup on its table during the test and is closed only
  // here, before the base tear-down runs.
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
    PluginTest::TearDown();
  }

  const krb5plugin_service_locate_ftable& Load(const std::filesystem::path& directory) {
    // The copy is named np_locate.so in the given directory; whether that directory is also the
    // plug-in directory decides if the module meets itself in its walk.
    const std::filesystem::path copy = PutCopy(directory, "np_locate.so", kerberos_testing::kLocateModule);
    // RTLD_NOW resolves every symbol at load so a missing one fails here, and RTLD_LOCAL keeps the
    // copy's symbols out of the global scope.
    module_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module_, nullptr) << dlerror();
    const auto* table = static_cast<const krb5plugin_service_locate_ftable*>(dlsym(module_, "service_locator"));
    EXPECT_NE(table, nullptr);
    return *table;
  }

  // One look-up as the library makes it: init, lookup, fini.
  static krb5_error_code Lookup(const krb5plugin_service_locate_ftable& table, krb5_context context, const char* realm,
                                locate_service_type kind, int socktype, FoundAddresses& found) {
    // Mirrors the library: a failing init returns its error with no lookup or fini; otherwise fini
    // always follows lookup, even when lookup fails.
    void* state = nullptr;
    if (const krb5_error_code error = table.init(context, &state); error != 0) return error;
    // Family 0 is AF_UNSPEC, naming no address family.
    const krb5_error_code answer = table.lookup(state, kind, realm, socktype, 0, CollectAddress, &found);
    table.fini(state);
    return answer;
  }

  void* module_ = nullptr;
};

// Three KDCs, one bare IPv4, one with an explicit port and one bracketed IPv6 with a port, and an
// admin server without a port; the bare ones take the product's default ports in the expectations
// below.
constexpr const char* kRealmEntries =
    "  kdc = 192.0.2.10\n  kdc = 192.0.2.11:750\n  kdc = [2001:db8::5]:8888\n  admin_server = 192.0.2.13\n";

TEST_F(LocateModuleTest, AnswersFromTheProfileWithTheProductsPortsForEachSocketType) {
  const krb5plugin_service_locate_ftable& table = Load(MakeDirectory("module"));
  const kerberos::KerberosContext context = ContextWith(directory().string(), kRealmEntries);
  const Strings kdcs{"192.0.2.10:42088", "192.0.2.11:750", "[2001:db8::5]:8888"};
  for (const int socktype : {kDatagram, kStream}) {
    FoundAddresses found;
    EXPECT_EQ(Lookup(table, context.get(), "EXAMPLE.ORG", locate_service_kdc, socktype, found), 0);
    EXPECT_EQ(found.addresses, kdcs);
    // Each address comes back with the socket type asked for, three times for the three KDCs.
    EXPECT_EQ(found.socktypes, std::vector<int>(3, socktype));
  }
  FoundAddresses admin;
  EXPECT_EQ(Lookup(table, context.get(), "EXAMPLE.ORG", locate_service_kadmin, kStream, admin), 0);
  // The bare admin server takes 42749.
  EXPECT_EQ(admin.addresses, Strings{"192.0.2.13:42749"});
}

TEST_F(LocateModuleTest, ARealmWithoutEntriesIsNotHandled) {
  const krb5plugin_service_locate_ftable& table = Load(MakeDirectory("module"));
  const kerberos::KerberosContext context = ContextWith(directory().string(), kRealmEntries);
  // OTHER.ORG is absent from [realms], and EXAMPLE.ORG has entries but none for kpasswd; both give
  // KRB5_PLUGIN_NO_HANDLE and hand the callback nothing.
  for (const char* realm : {"OTHER.ORG", "EXAMPLE.ORG"}) {
    FoundAddresses found;
    const locate_service_type kind = std::string(realm) == "OTHER.ORG" ? locate_service_kdc : locate_service_kpasswd;
    EXPECT_EQ(Lookup(table, context.get(), realm, kind, kDatagram, found), KRB5_PLUGIN_NO_HANDLE) << realm;
    EXPECT_TRUE(found.addresses.empty());
  }
}

TEST_F(LocateModuleTest, ThePluginsAnswerBeforeTheProfile) {
  // The plug-in sits in the plug-in directory while the module is loaded from a separate one, so
  // the walk finds only the fixture.
  PutFixture(directory(), "answers.so", "answers");
  const krb5plugin_service_locate_ftable& table = Load(MakeDirectory("module"));
  const kerberos::KerberosContext context = ContextWith(directory().string(), kRealmEntries);
  FoundAddresses found;
  // The profile alone would give three KDCs; only the plug-in's address arrives, so the profile is
  // not read once a plug-in answers.
  EXPECT_EQ(Lookup(table, context.get(), "EXAMPLE.ORG", locate_service_kdc, kDatagram, found), 0);
  EXPECT_EQ(found.addresses, Strings{"192.0.2.1:1001"});
}

// Installed in the plug-in directory, the module finds itself there and passes itself by.
TEST_F(LocateModuleTest, NeverWalksIntoItself) {
  PutFixture(directory(), "not_handled.so", "not_handled");
  // Here the module's copy lands in the plug-in directory itself, beside a plug-in that never
  // handles anything; np_locate.so sorts after not_handled.so, so the walk comes upon the module's
  // own file and must pass it by.
  const krb5plugin_service_locate_ftable& table = Load(directory());
  const kerberos::KerberosContext context = ContextWith(directory().string(), kRealmEntries);
  FoundAddresses found;
  // The fixture declines, the module's own file is skipped, and the profile's admin server answers
  // with the default port.
  EXPECT_EQ(Lookup(table, context.get(), "EXAMPLE.ORG", locate_service_kadmin, kDatagram, found), 0);
  EXPECT_EQ(found.addresses, Strings{"192.0.2.13:42749"});
  // No event beyond the one fixture's, so no other plug-in was asked.
  EXPECT_EQ(PluginEvents(),
            (Strings{"not_handled loaded", "not_handled init", "not_handled lookup", "not_handled fini"}));
}

}  // namespace
