#include "pellhaven/firewall_reg_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/firewall_products.h"
#include "pellhaven_test_support.h"
#include "um/control/com.h"
#include "um/control/netfw.h"
#include "um/control/registry.h"
#include "um/control/services.h"
#include "um/control/threads.h"
#include "um/control/version.h"
#include "um/netfw.h"

namespace firewall_reg_helper_test {

using pellhaven_testing::CountLines;
namespace svc = platform::services;

constexpr char kProductKey[] = "HKLM\\Software\\Halvorn\\Tellmark\\Client\\Network Protection";
constexpr char kConfigurationKey[] = "HKLM\\Software\\Halvorn\\Tellmark\\Client\\Network Protection\\Configuration";
constexpr char16_t kProductKeyPath[] = u"Software\\Halvorn\\Tellmark\\Client\\Network Protection";

// How many times `text` appears in `printed` (for lines that end in an exception's text).
int CountText(const std::string& printed, const std::string& text) {
  int count = 0;
  for (size_t at = printed.find(text); at != std::string::npos; at = printed.find(text, at + text.size())) ++count;
  return count;
}

class FirewallTest : public pellhaven_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    um::control::set_service_table(table_.path());
    um::control::set_firewall_product_list(scratch_.path() / "products");
  }

  void TearDown() override {
    helper_.reset();
    for (auto& [clsid, factory] : removed_classes_) um::control::register_class(clsid, std::move(factory));
    um::control::set_key_writes_denied(HKEY_LOCAL_MACHINE, kProductKeyPath, false);
    um::control::set_firewall_product_list({});
    um::control::set_service_table({});
    um::control::set_os_version({});
    ServiceTest::TearDown();
  }

  static void SetFeatures(uint32_t features) {
    platform::registry().put_dword(kConfigurationKey, "ActiveFeatures", features);
  }
  static void SetCategories(uint32_t categories) {
    platform::registry().put_dword(kProductKey, "EnabledWFwCategories", categories);
  }
  void InstallFirewallService(uint32_t state) {
    ASSERT_EQ(svc::install_processless(table_, "MpsSvc"), 0u);
    if (state != svc::kStopped) SetFirewallService(state);
  }
  // The feature on and MpsSvc installed in `state`.
  void FeatureOnWithFirewallService(uint32_t state) {
    InstallFirewallService(state);
    SetFeatures(0x20);
  }
  void SetFirewallService(uint32_t state) { ASSERT_EQ(svc::set_processless_state(table_, "MpsSvc", state), 0u); }

  // The registrations Windows Firewall lists.
  std::vector<platform::firewall::Registration> Listed() const {
    return platform::firewall::ProductList(scratch_.path() / "products").entries();
  }
  // The one registration of "Tellmark" by this process, as listed.
  static platform::firewall::Registration Tellmark(std::vector<int> categories) {
    return {0, ::getpid(), std::move(categories), "Tellmark"};
  }
  std::vector<platform::firewall::Registration> ListedWithoutIds() const {
    std::vector<platform::firewall::Registration> listed = Listed();
    for (auto& registration : listed) registration.id = 0;
    return listed;
  }

  // Starts the helper: its first feature poll and, with the feature on, its first registration
  // cycle run.
  CWindowsFirewallRegHelper& Start() {
    helper_.emplace();
    helper_->Initialize();
    run_until_idle();
    return *helper_;
  }

  static void Pass(DWORD milliseconds) {
    advance(platform::milliseconds(milliseconds));
    run_until_idle();
  }

  // Takes the class out of CoCreateInstance's table until the test ends.
  void RemoveClass(const CLSID& clsid) { removed_classes_.emplace_back(clsid, um::control::unregister_class(clsid)); }
  void RestoreClasses() {
    for (auto& [clsid, factory] : removed_classes_) um::control::register_class(clsid, std::move(factory));
    removed_classes_.clear();
  }

  std::optional<CWindowsFirewallRegHelper> helper_;
  std::vector<std::pair<CLSID, um::control::ClassFactory>> removed_classes_;
};

struct CategoryCase {
  const char* name;
  std::optional<uint32_t> value;  // "EnabledWFwCategories"; nullopt: missing
  um::control::OsVersion os;
  bool writes_denied;
  std::optional<std::vector<int>> registered;  // nullopt: nothing registered
};

class CategoryTest : public FirewallTest, public ::testing::WithParamInterface<CategoryCase> {};

TEST_P(CategoryTest, RegistersTheCategoriesWhoseBitsAreClear) {
  const CategoryCase& c = GetParam();
  um::control::set_os_version(c.os);
  if (c.value) SetCategories(*c.value);
  if (c.writes_denied) {
    ASSERT_TRUE(um::control::set_key_writes_denied(HKEY_LOCAL_MACHINE, kProductKeyPath, true));
  }
  SetFeatures(0x20);
  InstallFirewallService(svc::kRunning);
  Start();
  if (c.registered) {
    EXPECT_EQ(ListedWithoutIds(), std::vector{Tellmark(*c.registered)});
  } else {
    EXPECT_TRUE(Listed().empty());
  }
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  helper_->Shutdown();
  EXPECT_TRUE(Listed().empty());

  const std::string& printed = Printed();
  for (int category = 0; category < 4; ++category) {
    const bool taken = c.registered && std::find(c.registered->begin(), c.registered->end(), category) !=
                                           c.registered->end();
    EXPECT_EQ(CountLines(printed, "DBG   | disabling WFw categrory: " + std::to_string(category)), taken ? 1 : 0)
        << category;
  }
  EXPECT_EQ(CountLines(printed, "DBG   | registered as firewall"), c.registered ? 1 : 0);
  EXPECT_EQ(CountLines(printed, "DBG   | Windows Firewall category registration disabled. Exiting"),
            c.registered ? 0 : 1);
  // Without registration no cycle ever runs.
  if (!c.registered) {
    EXPECT_EQ(CountText(printed, "CWindowsFirewallRegHelper::WFwRegAction"), 0);
  }
}

constexpr um::control::OsVersion kWindows10{10, 0, 19045};
constexpr um::control::OsVersion kWindows62{6, 2, 9200};
constexpr um::control::OsVersion kWindows61{6, 1, 7601};
constexpr um::control::OsVersion kWindows60{6, 0, 6002};

INSTANTIATE_TEST_SUITE_P(
    Table, CategoryTest,
    ::testing::Values(CategoryCase{"FirewallOnly", 0x0B, kWindows10, false, std::vector{2}},
                      CategoryCase{"All", 0, kWindows10, false, std::vector{0, 1, 2, 3}},
                      CategoryCase{"StealthAndConsec", 0x05, kWindows10, false, std::vector{1, 3}},
                      CategoryCase{"BootOnly", 0xFE, kWindows10, false, std::vector{0}},
                      CategoryCase{"HighBitsIgnored", 0xF7, kWindows10, false, std::vector{3}},
                      CategoryCase{"NoneAllFlags", 0xFF, kWindows10, false, std::nullopt},
                      CategoryCase{"NoneLowBits", 0x0F, kWindows10, false, std::nullopt},
                      CategoryCase{"MissingOn62", std::nullopt, kWindows62, false, std::vector{2}},
                      CategoryCase{"MissingOn61", std::nullopt, kWindows61, false, std::vector{0, 2}},
                      CategoryCase{"WriteDeniedGivesTheDefault", 0, kWindows10, true, std::vector{2}},
                      CategoryCase{"WriteDeniedBefore62", 0x0F, kWindows61, true, std::vector{0, 2}},
                      CategoryCase{"NeverOn60", 0, kWindows60, false, std::nullopt},
                      CategoryCase{"NeverOn60ByDefault", std::nullopt, kWindows60, false, std::nullopt}),
    [](const ::testing::TestParamInfo<CategoryCase>& case_info) { return std::string(case_info.param.name); });

// Each change of the feature bit starts or stops the registration once; an unchanged value and a
// value that cannot be read change nothing.
TEST_F(FirewallTest, TheFeatureBitStartsAndStopsTheRegistrationOnce) {
  InstallFirewallService(svc::kRunning);
  SetFeatures(0x21);
  Start();
  EXPECT_EQ(Listed().size(), 1u);
  SetFeatures(0x01);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  EXPECT_TRUE(Listed().empty());
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs * 3);
  EXPECT_TRUE(Listed().empty());
  SetFeatures(0x20);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  EXPECT_EQ(Listed().size(), 1u);
  // Not a DWORD: the state stays.
  platform::registry().put_value(u"\\Registry\\Machine\\Software\\Halvorn\\Tellmark\\Client\\Network Protection\\"
                                 u"Configuration",
                                 u"ActiveFeatures", platform::RegType::Binary, std::vector<std::uint8_t>{0, 0, 0, 0});
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  EXPECT_EQ(Listed().size(), 1u);
  SetFeatures(0x20);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs * 3);
  helper_->Shutdown();
  EXPECT_TRUE(Listed().empty());

  const std::string& printed = Printed();
  EXPECT_EQ(CountLines(printed, "DBG   | registered as firewall"), 2);
  EXPECT_EQ(CountLines(printed, "ERROR | Failed to query active features: 13"), 1);
  EXPECT_EQ(CountText(printed, "CWindowsFirewallRegHelper::WFwCategoryUnreg - starting"), 2);
}

TEST_F(FirewallTest, AMissingKeyOrValueIsLoggedEachPoll) {
  Start();
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  platform::registry().put_dword(kConfigurationKey, "Other", 1);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  helper_->Shutdown();
  EXPECT_EQ(CountLines(Printed(), "ERROR | Failed to open registry key: 2"), 2);
  EXPECT_EQ(CountLines(Printed(), "ERROR | Failed to query active features: 2"), 1);
}

// "MpsSvc" missing: a line each cycle and the longer period, back to the shorter once installed.
TEST_F(FirewallTest, AMissingFirewallServiceLengthensThePeriod) {
  SetFeatures(0x20);
  CWindowsFirewallRegHelper& helper = Start();
  EXPECT_EQ(helper.RegistrationPeriod(), CWindowsFirewallRegHelper::kServiceMissingPeriodMs);
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  EXPECT_TRUE(Listed().empty());
  Pass(CWindowsFirewallRegHelper::kServiceMissingPeriodMs - CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  InstallFirewallService(svc::kRunning);
  Pass(CWindowsFirewallRegHelper::kServiceMissingPeriodMs);
  EXPECT_EQ(Listed().size(), 1u);
  EXPECT_EQ(helper.RegistrationPeriod(), CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  helper.Shutdown();
  EXPECT_EQ(CountLines(Printed(), "DBG   | Windows Firewall service not found. Exiting"), 2);
}

// Not running: the cycle waits and registers once the service runs.
TEST_F(FirewallTest, AStoppedFirewallServiceIsWaitedFor) {
  FeatureOnWithFirewallService(svc::kStopped);
  Start();
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs * 2);
  EXPECT_TRUE(Listed().empty());
  SetFirewallService(svc::kRunning);
  Pass(kServiceNoticePollMs);
  EXPECT_EQ(ListedWithoutIds(), std::vector{Tellmark({2})});
  helper_->Shutdown();
  EXPECT_EQ(CountLines(Printed(), "DBG   | registered as firewall"), 1);
  EXPECT_EQ(CountText(Printed(), "CWindowsFirewallRegHelper::WFwRegAction - starting"), 1);
}

TEST_F(FirewallTest, AFirewallServiceMarkedForDeletionIsLogged) {
  FeatureOnWithFirewallService(svc::kStopped);
  Start();
  ASSERT_EQ(svc::mark_for_delete(table_, "MpsSvc"), 0u);
  Pass(kServiceNoticePollMs);
  EXPECT_TRUE(Listed().empty());
  helper_->Shutdown();
  EXPECT_EQ(CountLines(Printed(), "DBG   | Windows Firewall service was marked for deletion"), 1);
  EXPECT_EQ(CountLines(Printed(), "DBG   | registered as firewall"), 0);
}

// Windows Firewall dropping the product: the next cycle registers again, replacing the object.
TEST_F(FirewallTest, ADroppedProductIsRegisteredAgain) {
  FeatureOnWithFirewallService(svc::kRunning);
  Start();
  const std::vector<platform::firewall::Registration> first = Listed();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(um::control::drop_firewall_products(u"Tellmark"), 1u);
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  const std::vector<platform::firewall::Registration> second = Listed();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].id, first[0].id);
  // Still listed: later cycles leave it.
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs * 2);
  EXPECT_EQ(Listed(), second);
  helper_->Shutdown();
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(CountLines(Printed(), "DBG   | registered as firewall"), 2);
}

// A class that cannot be created ends the cycle with its line; the next cycle tries again.
TEST_F(FirewallTest, AFailingCreationIsRetriedNextCycle) {
  FeatureOnWithFirewallService(svc::kRunning);
  RemoveClass(CLSID_NetFwProduct);
  Start();
  EXPECT_TRUE(Listed().empty());
  RestoreClasses();
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  EXPECT_EQ(Listed().size(), 1u);
  // The products collection failing while a registration is held: the check fails, the cycle
  // registers again, and that fails in turn.
  RemoveClass(CLSID_NetFwProducts);
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  RestoreClasses();
  helper_->Shutdown();
  EXPECT_EQ(CountText(Printed(), "WFwCategoryReg failed: "), 2);
  EXPECT_EQ(CountText(Printed(), "failed to check registration: "), 1);
  // Each of them with the class's error.
  EXPECT_EQ(CountText(Printed(), "] 0x80040154"), 3);
  EXPECT_EQ(CountLines(Printed(), "DBG   | registered as firewall"), 1);
}

// The feature turned off during the wait ends it at once; the service starting later registers
// nothing.
TEST_F(FirewallTest, TurningTheFeatureOffEndsTheWait) {
  FeatureOnWithFirewallService(svc::kStopped);
  Start();
  SetFeatures(0);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  EXPECT_EQ(CountLines(Printed(), "DBG   | shutting down!"), 1);
  SetFirewallService(svc::kRunning);
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs * 3);
  EXPECT_TRUE(Listed().empty());
  helper_->Shutdown();
  EXPECT_EQ(CountLines(Printed(), "DBG   | registered as firewall"), 0);
}

// The feature turned off while a registration is under way: the registration finishes and is
// then released, so the product is not listed afterwards.
TEST_F(FirewallTest, TurningTheFeatureOffDuringARegistrationLeavesNothingListed) {
  FeatureOnWithFirewallService(svc::kRunning);
  // The registration's products collection waits until the test lets it go.
  const HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  RemoveClass(CLSID_NetFwProducts);
  um::control::ClassFactory products = removed_classes_.back().second;
  um::control::register_class(CLSID_NetFwProducts, [=](REFIID riid, void** object) {
    SetEvent(entered);
    WaitForSingleObject(release, INFINITE);
    return products(riid, object);
  });
  Start();
  ASSERT_EQ(WaitForSingleObject(entered, 0), WAIT_OBJECT_0);
  SetFeatures(0);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  SetEvent(release);
  run_until_idle();
  EXPECT_TRUE(Listed().empty());
  helper_->Shutdown();
  CloseHandle(entered);
  CloseHandle(release);
  EXPECT_EQ(CountLines(Printed(), "DBG   | registered as firewall"), 1);
}

// Service stop: the poller stops, the registration goes, COM is left.
TEST_F(FirewallTest, ShutdownLeavesNothingRegisteredAndLeavesCom) {
  FeatureOnWithFirewallService(svc::kRunning);
  Start();
  EXPECT_EQ(um::control::com_joins_of_current_thread(), 1u);
  EXPECT_EQ(Listed().size(), 1u);
  helper_->Shutdown();
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(um::control::com_joins_of_current_thread(), 0u);
  // Nothing polls any more.
  SetFeatures(0);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs * 2);
  EXPECT_EQ(CountText(Printed(), "CWindowsFirewallRegHelper::OnFeaturesAvailable - starting"), 2);
}

TEST_F(FirewallTest, AFailedComJoinIsThrown) {
  um::control::script_com_joins({{0, E_OUTOFMEMORY}});
  helper_.emplace();
  try {
    helper_->Initialize();
    ADD_FAILURE() << "no exception";
  } catch (const HRXEx& exception) {
    EXPECT_EQ(exception.code, E_OUTOFMEMORY);
  }
  um::control::script_com_joins({});
  EXPECT_EQ(um::control::com_joins_of_current_thread(), 0u);
}

// A worker whose thread cannot start is dropped without error and the service goes on: without
// its feature poller nothing ever registers; without its registration worker the feature's next
// start tries again.
struct ThreadCase {
  const char* name;
  unsigned failing_start;  // the poller's thread is the first to start, the registration worker's the second
  size_t listed_after_restart;
};

class ThreadStartTest : public FirewallTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ThreadStartTest, AWorkerWithoutItsThreadIsDropped) {
  const ThreadCase& c = GetParam();
  FeatureOnWithFirewallService(svc::kRunning);
  um::control::fail_thread_start(c.failing_start);
  Start();
  Pass(CWindowsFirewallRegHelper::kRegistrationPeriodMs);
  EXPECT_TRUE(Listed().empty());
  SetFeatures(0);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  SetFeatures(0x20);
  Pass(CWindowsFirewallRegHelper::kFeaturePollPeriodMs);
  EXPECT_EQ(Listed().size(), c.listed_after_restart);
  helper_->Shutdown();
  EXPECT_EQ(CountLines(Printed(), "ERROR | Couldn't start worker thread. Error: 8"), 1);
  EXPECT_EQ(CountLines(Printed(), "DBG   | registered as firewall"), static_cast<int>(c.listed_after_restart));
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadStartTest,
                         ::testing::Values(ThreadCase{"FeaturePoller", 1, 0}, ThreadCase{"RegistrationWorker", 2, 1}),
                         [](const ::testing::TestParamInfo<ThreadCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

// A COM object wrapping another: its own reference count; the last release runs Gone and
// releases the wrapped object.
template <class Interface, class Inner>
class Wrapping : public Interface {
 public:
  explicit Wrapping(Inner* inner) : inner_(inner) {}
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      Gone();
      inner_->Release();
      delete this;
    }
    return left;
  }

 protected:
  virtual ~Wrapping() = default;
  virtual void Gone() {}
  Inner* inner_;

 private:
  std::atomic<ULONG> references_{1};
};

// A registration object that records the COM joins of the thread that releases it last.
class ObservedRegistration final : public Wrapping<IUnknown, IUnknown> {
 public:
  ObservedRegistration(IUnknown* inner, std::atomic<int>* joinsAtRelease)
      : Wrapping(inner), joinsAtRelease_(joinsAtRelease) {}
  HRESULT QueryInterface(REFIID riid, void** object) override { return inner_->QueryInterface(riid, object); }

 private:
  void Gone() override { *joinsAtRelease_ = static_cast<int>(um::control::com_joins_of_current_thread()); }
  std::atomic<int>* joinsAtRelease_;
};

// The products collection, handing out observed registration objects.
class ObservedProducts final : public Wrapping<INetFwProducts, INetFwProducts> {
 public:
  ObservedProducts(INetFwProducts* inner, std::atomic<int>* joinsAtRelease)
      : Wrapping(inner), joinsAtRelease_(joinsAtRelease) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_INetFwProducts) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetTypeInfoCount(UINT* count) override { return inner_->GetTypeInfoCount(count); }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    return inner_->GetTypeInfo(index, lcid, info);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return inner_->GetIDsOfNames(riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                 EXCEPINFO* exception, UINT* argumentError) override {
    return inner_->Invoke(id, riid, lcid, flags, parameters, result, exception, argumentError);
  }
  HRESULT get_Count(LONG* count) override { return inner_->get_Count(count); }
  HRESULT Register(INetFwProduct* product, IUnknown** registration) override {
    IUnknown* inner = nullptr;
    const HRESULT result = inner_->Register(product, &inner);
    *registration = SUCCEEDED(result) ? new ObservedRegistration(inner, joinsAtRelease_) : nullptr;
    return result;
  }
  HRESULT Item(LONG index, INetFwProduct** product) override { return inner_->Item(index, product); }
  HRESULT get__NewEnum(IUnknown** enumerator) override { return inner_->get__NewEnum(enumerator); }

 private:
  std::atomic<int>* joinsAtRelease_;
};

// The helper going without a shutdown releases its registration while its thread is still in COM.
TEST_F(FirewallTest, DestructionReleasesTheRegistrationBeforeLeavingCom) {
  FeatureOnWithFirewallService(svc::kRunning);
  std::atomic<int> joinsAtRelease{-1};
  RemoveClass(CLSID_NetFwProducts);
  um::control::ClassFactory products = removed_classes_.back().second;
  um::control::register_class(CLSID_NetFwProducts, [&joinsAtRelease, products](REFIID riid, void** object) {
    INetFwProducts* inner = nullptr;
    const HRESULT result = products(riid, reinterpret_cast<void**>(&inner));
    *object = SUCCEEDED(result) ? new ObservedProducts(inner, &joinsAtRelease) : nullptr;
    return result;
  });
  Start();
  ASSERT_EQ(Listed().size(), 1u);
  // Nothing runs while the helper goes: the poller finds the feature unchanged.
  helper_.reset();
  EXPECT_EQ(joinsAtRelease.load(), 1);
  EXPECT_EQ(um::control::com_joins_of_current_thread(), 0u);
  EXPECT_TRUE(Listed().empty());
}

}  // namespace firewall_reg_helper_test
