// Windows Firewall product registration: the feature poller, the registration worker and the
// registration itself.

#include "pellhaven/firewall_reg_helper.h"

#include <atomic>
#include <bit>
#include <string>

#include "um/netfw.h"
#include "um/objbase.h"
#include "um/oleauto.h"
#include "um/registry.h"
#include "um/version.h"
#include "um_common/bstr.h"
#include "um_common/com_ref.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"
#include "um_common/product_key.h"
#include "um_common/trace.h"

namespace {

// The helper whose Initialize ran last: the one service notices reach.
std::atomic<CWindowsFirewallRegHelper*> notified_helper{nullptr};

// Throws a failing HRESULT as HRXEx.
void ThrowIfFailed(HRESULT result) {
  if (FAILED(result)) AtlThrow(result);
}

// Creates an in-process COM object and throws on failure, so the caller's catch block logs the
// error and abandons that attempt.
template <class Interface>
um_common::ComRef<Interface> CreateFirewallObject(REFCLSID clsid, REFIID iid) {
  um_common::ComRef<Interface> object;
  ThrowIfFailed(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(object.put())));
  return object;
}

// A SAFEARRAY owned until the holder goes, unlocked first when it is still locked.
class SafeArrayHolder {
 public:
  explicit SafeArrayHolder(SAFEARRAY* array) : m_array(array) {}
  ~SafeArrayHolder() {
    if (m_locked) SafeArrayUnlock(m_array);
    SafeArrayDestroy(m_array);
  }
  SafeArrayHolder(const SafeArrayHolder&) = delete;
  SafeArrayHolder& operator=(const SafeArrayHolder&) = delete;

  // The flag is set only after a successful lock, so a failed lock leaves the destructor to
  // destroy the array without unlocking it.
  void Lock() {
    ThrowIfFailed(SafeArrayLock(m_array));
    m_locked = true;
  }
  void Unlock() {
    // The flag is cleared before unlocking, so if the unlock fails and throws, the destructor does
    // not unlock a second time.
    m_locked = false;
    ThrowIfFailed(SafeArrayUnlock(m_array));
  }
  SAFEARRAY* get() const { return m_array; }

 private:
  SAFEARRAY* m_array;
  bool m_locked = false;
};

class VariantHolder {
 public:
  // Starting the VARIANT empty makes VariantClear valid even when nothing was stored in it.
  // Clearing it frees the array copy put there by WFwCategoryReg.
  VariantHolder() { VariantInit(&m_value); }
  ~VariantHolder() { VariantClear(&m_value); }
  VariantHolder(const VariantHolder&) = delete;
  VariantHolder& operator=(const VariantHolder&) = delete;
  VARIANT& get() { return m_value; }

 private:
  VARIANT m_value;
};

struct ServiceHandleClose {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};

}  // namespace

// Passes when the OS is at least 6.minor with any service pack. With every condition set to
// greater-or-equal, major is compared first, so 10.0 passes for minor 2 while 6.1 fails.
bool IsWindows6OrLater(DWORD minor) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 6;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = 0;
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

unsigned GetEnabledWFwCategories() {
  // The default depends on whether the OS is 6.2 or later; the registry value replaces it when
  // present.
  DWORD value = IsWindows6OrLater(2) ? kDefaultWFwCategories : kDefaultWFwCategoriesBefore62;
  HKEY key = nullptr;
  // The key is opened for writing as well, so if writes are denied the open fails and the default
  // is kept.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, um_common::kProductKey, 0, KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS) {
    DWORD size = sizeof value;
    // The result is not checked, so a missing value leaves the default unchanged.
    RegQueryValueExW(key, kEnabledWFwCategoriesValueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
  }
  // Only the low four bits count, one per category, and a set bit leaves that category out of the
  // registration. For example, 0xF7 becomes 0x7, so only category 3 is registered.
  return value & 0xF;
}

CWindowsFirewallRegHelper::CWindowsFirewallRegHelper() {
  // A constructor that throws runs no destructor, so the first lock is deleted by hand if the
  // second one fails.
  if (!InitializeCriticalSectionAndSpinCount(&m_regLock, 0)) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  if (!InitializeCriticalSectionAndSpinCount(&m_featureLock, 0)) {
    const DWORD error = GetLastError();
    DeleteCriticalSection(&m_regLock);
    AtlThrow(HRESULT_FROM_WIN32(error));
  }
}

CWindowsFirewallRegHelper::~CWindowsFirewallRegHelper() {
  // The registration goes while this thread is still in COM.
  if (m_registration != nullptr) m_registration->Release();
  m_registration = nullptr;
  m_comGuard.reset();
  if (m_shutdownEvent != nullptr) CloseHandle(m_shutdownEvent);
  CWindowsFirewallRegHelper* self = this;
  // The global is cleared only while it still names this helper, so a newer helper keeps receiving
  // service notices.
  notified_helper.compare_exchange_strong(self, nullptr);
  // Both workers are stopped and their lambdas, which capture this, are dropped before the locks
  // they use are deleted.
  m_featurePoller.Stop();
  m_featurePoller.DropAction();
  m_regWorker.Stop();
  m_regWorker.DropAction();
  DeleteCriticalSection(&m_featureLock);
  DeleteCriticalSection(&m_regLock);
}

void CWindowsFirewallRegHelper::Initialize() {
  CTimedScopeTrace trace(u"CWindowsFirewallRegHelper::Initialize", 3, LogSeverity::kDbg, u"" __FILE__, __LINE__);
  // A failed COM join throws before the guard, the global or the poller are set up, so nothing
  // needs undoing.
  ThrowIfFailed(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  m_comGuard.reset(new stdex::detail::scope_guard_impl([] { CoUninitialize(); }));
  notified_helper.store(this);
  m_featurePoller.m_period = kFeaturePollPeriodMs;
  // A poller whose thread cannot start drops its action: the service goes on without it.
  m_featurePoller.Start([this] { CheckActiveFeatures(); });
}

void CWindowsFirewallRegHelper::Shutdown() {
  CTimedScopeTrace trace(u"CWindowsFirewallRegHelper::Shutdown", 3, LogSeverity::kDbg, u"" __FILE__, __LINE__);
  // The poller is stopped first, so no feature change can race the teardown that follows.
  m_featurePoller.Stop();
  m_featurePoller.DropAction();
  // This does nothing when no registration worker was started, since the shutdown event is then
  // null.
  OnFeaturesAvailable(false);
  EnterCriticalSection(&m_regLock);
  if (m_registration != nullptr) m_registration->Release();
  m_registration = nullptr;
  LeaveCriticalSection(&m_regLock);
  // COM is left last, after the registration object has been released.
  m_comGuard.reset();
}

void CWindowsFirewallRegHelper::OnFeaturesAvailable(bool available) {
  CTimedScopeTrace trace(u"CWindowsFirewallRegHelper::OnFeaturesAvailable", 3, LogSeverity::kDbg, u"" __FILE__,
                         __LINE__);
  // The lock serialises starting and stopping the registration worker. The poller and Shutdown
  // both call here.
  EnterCriticalSection(&m_featureLock);
  if (available) {
    // Registration starts only when the enabled categories differ from kNoWFwCategory and the OS
    // is at least 6.1.
    if (GetEnabledWFwCategories() != kNoWFwCategory && IsWindows6OrLater(1)) {
      // The event is manual-reset, so once set it stays signalled for both the worker's condition
      // and the alertable wait in WFwRegAction.
      m_shutdownEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (m_shutdownEvent != nullptr) {
        m_regWorker.m_period = kRegistrationPeriodMs;
        m_regWorker.m_firstWaitDone = false;
        // The condition runs the action only while not shutting down and not registered, so a
        // registration still listed is left alone each period.
        m_regWorker.Start(
            [this] { return WaitForSingleObject(m_shutdownEvent, 0) == WAIT_TIMEOUT && !IsRegistered(); },
            [this] { WFwRegAction(); });
      }
    } else {
      UM_LOG_AS(3, LogSeverity::kDbg) << u"Windows Firewall category registration disabled. Exiting";
    }
  } else if (m_shutdownEvent != nullptr) {
    // The worker is joined before the registration goes: one under way is released with it.
    SetEvent(m_shutdownEvent);
    m_regWorker.Stop();
    m_regWorker.DropAction();
    // A registration that finished while the worker was being joined is released here as well.
    WFwCategoryUnreg();
    CloseHandle(m_shutdownEvent);
    m_shutdownEvent = nullptr;
  }
  LeaveCriticalSection(&m_featureLock);
}

// This is the poller's action. A failure to read the value is logged on every poll and leaves the
// current state as it is.
void CWindowsFirewallRegHelper::CheckActiveFeatures() {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(um_common::kProductKey) + u"\\Configuration";
  LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (result != ERROR_SUCCESS) {
    UM_LOG_AS(1, LogSeverity::kError) << u"Failed to open registry key: " << LONG{result};
    return;
  }
  DWORD type = 0;
  DWORD features = 0;
  DWORD size = sizeof features;
  result = RegQueryValueExW(key, kActiveFeaturesValueName, nullptr, &type, reinterpret_cast<LPBYTE>(&features), &size);
  RegCloseKey(key);
  // A value of another type is reported as ERROR_INVALID_DATA (13).
  if (result == ERROR_SUCCESS && type != REG_DWORD) result = ERROR_INVALID_DATA;
  if (result != ERROR_SUCCESS) {
    UM_LOG_AS(1, LogSeverity::kError) << u"Failed to query active features: " << LONG{result};
    return;
  }
  const bool active = (features & kFirewallFeatureBit) != 0;
  // Only changes of the bit act, and the flag follows the bit even when OnFeaturesAvailable
  // started nothing.
  if (active && !m_featureActive) {
    OnFeaturesAvailable(true);
    m_featureActive = true;
  } else if (!active && m_featureActive) {
    OnFeaturesAvailable(false);
    m_featureActive = false;
  }
}

// Returns true only while a registration object is held and the firewall's product list still
// holds an entry with the product's display name. A dropped entry or any COM error yields false,
// so the next cycle registers again.
bool CWindowsFirewallRegHelper::IsRegistered() {
  EnterCriticalSection(&m_regLock);
  bool registered = false;
  if (m_registration != nullptr) {
    try {
      const um_common::UniqueBstr name(um_common::AllocBstr(kFirewallProductName));
      const auto products = CreateFirewallObject<INetFwProducts>(CLSID_NetFwProducts, IID_INetFwProducts);
      LONG count = 0;
      ThrowIfFailed(products->get_Count(&count));
      // The loop stops at the first matching display name.
      for (LONG i = 0; i < count && !registered; ++i) {
        um_common::ComRef<INetFwProduct> product;
        ThrowIfFailed(products->Item(i, product.put()));
        BSTR listed = nullptr;
        ThrowIfFailed(product->get_DisplayName(&listed));
        const um_common::UniqueBstr listedName(listed);
        registered = VarBstrCmp(listed, name.get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
      }
    } catch (const HRXEx& exception) {
      UM_LOG_AS(3, LogSeverity::kDbg) << u"failed to check registration: " << exception;
      registered = false;
    }
  }
  LeaveCriticalSection(&m_regLock);
  return registered;
}

// Runs once per worker cycle. It opens the firewall service and asks for a single notice when the
// service runs, then waits alertably on the shutdown event. The notice is delivered as a callback
// during that wait, and the callback registers the product.
void CWindowsFirewallRegHelper::WFwRegAction() {
  CTimedScopeTrace trace(u"CWindowsFirewallRegHelper::WFwRegAction", 3, LogSeverity::kDbg, u"" __FILE__, __LINE__);
  try {
    const std::unique_ptr<SC_HANDLE__, ServiceHandleClose> manager(
        OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, GENERIC_READ));
    if (!manager) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    const std::unique_ptr<SC_HANDLE__, ServiceHandleClose> service(
        OpenServiceW(manager.get(), kFirewallServiceName, GENERIC_READ));
    if (!service) {
      const DWORD error = GetLastError();
      if (error != ERROR_SERVICE_DOES_NOT_EXIST) AtlThrow(HRESULT_FROM_WIN32(error));
      UM_LOG_AS(3, LogSeverity::kDbg) << u"Windows Firewall service not found. Exiting";
      // A missing service switches the cycle to the longer period; the next cycle that finds the
      // service restores the shorter one.
      m_regWorker.m_period = kServiceMissingPeriodMs;
      return;
    }
    m_regWorker.m_period = kRegistrationPeriodMs;
    const HANDLE delivered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (delivered == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    const std::unique_ptr<void, decltype(&CloseHandle)> deliveredOwner(delivered, &CloseHandle);
    SERVICE_NOTIFYW notify{};
    notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify.pfnNotifyCallback = &CWindowsFirewallRegHelper::OnWFwSvcStatusChangeRoutine;
    // The context carries the event that the callback sets once the notice has been handled.
    notify.pContext = delivered;
    if (const DWORD error = NotifyServiceStatusChangeW(service.get(), SERVICE_NOTIFY_RUNNING, &notify);
        error != ERROR_SUCCESS) {
      AtlThrow(HRESULT_FROM_WIN32(error));
    }
    // A notice still pending when the wait ends goes with the service handle.
    const DWORD waited = WaitForSingleObjectEx(m_shutdownEvent, INFINITE, TRUE);
    if (waited == WAIT_OBJECT_0) {
      UM_LOG_AS(3, LogSeverity::kDbg) << u"shutting down!";
    } else if (waited != WAIT_IO_COMPLETION) {
      UM_LOG_AS(3, LogSeverity::kDbg) << u"wait failed: " << ULONG{waited};
    }
  } catch (const HRXEx& exception) {
    UM_LOG_AS(3, LogSeverity::kDbg) << u"WFwRegAction failed: " << exception;
  }
}

// The callback reaches the helper through the global, since the context holds only the event.
// After the helper is destroyed the global is null and notices are ignored.
VOID CWindowsFirewallRegHelper::OnWFwSvcStatusChangeRoutine(PVOID parameter) {
  if (CWindowsFirewallRegHelper* helper = notified_helper.load()) {
    helper->OnWFwSvcStatusChange(static_cast<SERVICE_NOTIFYW*>(parameter));
  }
}

void CWindowsFirewallRegHelper::OnWFwSvcStatusChange(SERVICE_NOTIFYW* notify) {
  CTimedScopeTrace trace(u"CWindowsFirewallRegHelper::OnWFwSvcStatusChange", 3, LogSeverity::kDbg, u"" __FILE__,
                         __LINE__);
  // The product is registered only on a successful notice that reports the service running.
  if (notify->dwNotificationStatus == ERROR_SUCCESS && notify->ServiceStatus.dwCurrentState == SERVICE_RUNNING) {
    WFwCategoryReg();
  }
  if (notify->dwNotificationStatus == ERROR_SERVICE_MARKED_FOR_DELETE) {
    UM_LOG_AS(3, LogSeverity::kDbg) << u"Windows Firewall service was marked for deletion";
  }
  // The event is set in every case, including when nothing was registered.
  SetEvent(notify->pContext);
}

// Lists as VT_I4 variants the categories whose bits are clear and registers the product with that
// list. The new registration object then replaces any object already held.
void CWindowsFirewallRegHelper::WFwCategoryReg() {
  CTimedScopeTrace trace(u"CWindowsFirewallRegHelper::WFwCategoryReg", 3, LogSeverity::kDbg, u"" __FILE__, __LINE__);
  try {
    const um_common::UniqueBstr name(um_common::AllocBstr(kFirewallProductName));
    const unsigned enabled = GetEnabledWFwCategories();
    // The size is four minus the set bits. For example, enabled 0x5 gives two elements, holding 1
    // and 3. This relies on the mask to four bits applied in GetEnabledWFwCategories.
    SAFEARRAYBOUND bound{static_cast<ULONG>(4 - std::popcount(enabled)), 0};
    SAFEARRAY* const created = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (created == nullptr) AtlThrow(E_OUTOFMEMORY);
    SafeArrayHolder categories(created);
    // Locking gives direct access to pvData for filling the elements in order.
    categories.Lock();
    auto* element = static_cast<VARIANT*>(created->pvData);
    for (LONG category = 0; category < 4; ++category) {
      if ((enabled & (1u << category)) != 0) continue;
      element->vt = VT_I4;
      element->lVal = category;
      ++element;
      UM_LOG_AS(3, LogSeverity::kDbg) << u"disabling WFw categrory: " << category;
    }
    // The array is unlocked before it is copied. The copy gives the VARIANT its own array, so the
    // holder and the VARIANT each free only their own.
    categories.Unlock();

    const auto product = CreateFirewallObject<INetFwProduct>(CLSID_NetFwProduct, IID_INetFwProduct);
    ThrowIfFailed(product->put_DisplayName(name.get()));
    VariantHolder value;
    value.get().vt = VT_ARRAY | VT_VARIANT;
    value.get().parray = nullptr;
    ThrowIfFailed(SafeArrayCopy(created, &value.get().parray));
    ThrowIfFailed(product->put_RuleCategories(value.get()));

    const auto products = CreateFirewallObject<INetFwProducts>(CLSID_NetFwProducts, IID_INetFwProducts);
    IUnknown* registration = nullptr;
    ThrowIfFailed(products->Register(product.get(), &registration));
    UM_LOG_AS(3, LogSeverity::kDbg) << u"registered as firewall";
    // The swap is made under the lock, so IsRegistered never reads a pointer while it is being
    // replaced.
    EnterCriticalSection(&m_regLock);
    if (m_registration != nullptr) m_registration->Release();
    m_registration = registration;
    LeaveCriticalSection(&m_regLock);
  } catch (const HRXEx& exception) {
    UM_LOG_AS(3, LogSeverity::kDbg) << u"WFwCategoryReg failed: " << exception;
  }
}

void CWindowsFirewallRegHelper::WFwCategoryUnreg() {
  CTimedScopeTrace trace(u"CWindowsFirewallRegHelper::WFwCategoryUnreg", 3, LogSeverity::kDbg, u"" __FILE__,
                         __LINE__);
  EnterCriticalSection(&m_regLock);
  // The pointer is cleared under the lock, so IsRegistered returns false from then on.
  if (m_registration != nullptr) m_registration->Release();
  m_registration = nullptr;
  LeaveCriticalSection(&m_regLock);
}
