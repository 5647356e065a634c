// Windows Firewall product registration: while the product's firewall feature is active (bit 0x20
// of "ActiveFeatures" under the product key's "Configuration" subkey), the service registers the
// product "Tellmark" with Windows Firewall as the owner of the rule categories it takes over, so
// that Windows Firewall switches them off. The categories left to Windows are the low four bits of
// "EnabledWFwCategories" under the product key (bit n = NET_FW_RULE_CATEGORY n; a clear bit is
// taken by the product; 15 takes none).
//
// Threads: the feature poller (every 10000 ms: CheckActiveFeatures, OnFeaturesAvailable) and the
// registration worker (in the multithreaded COM apartment: while the feature is active, at once
// and then every 20000 ms, or 30000 ms while "MpsSvc" is not installed, a cycle that finds no
// listed registration waits for "MpsSvc" to run and registers). Locks: the feature lock around
// OnFeaturesAvailable; the registration lock around every use of the registration object. The
// registration worker never takes the feature lock, so OnFeaturesAvailable(false) may join it.
//
// Leaving the active state signals the shutdown event (ending a pending wait), stops and joins
// the registration worker and only then releases the registration, so that a registration under
// way cannot outlive the feature.
#pragma once

#include <memory>

#include "um/com.h"
#include "um/synch.h"
#include "um/winsvc.h"
#include "um_common/deferred_action.h"
#include "um_common/scope_guard.h"

inline constexpr WCHAR kFirewallProductName[] = u"Tellmark";
inline constexpr WCHAR kEnabledWFwCategoriesValueName[] = u"EnabledWFwCategories";
inline constexpr WCHAR kActiveFeaturesValueName[] = u"ActiveFeatures";
inline constexpr WCHAR kFirewallServiceName[] = u"MpsSvc";
inline constexpr DWORD kFirewallFeatureBit = 0x20;
// "EnabledWFwCategories" when the key cannot be opened for reading and writing or the value is
// missing: Windows 6.2 and later, and before.
inline constexpr DWORD kDefaultWFwCategories = 0xFB;
inline constexpr DWORD kDefaultWFwCategoriesBefore62 = 0xFA;
// The low bits that take no category.
inline constexpr unsigned kNoWFwCategory = 15;

// True when Windows is 6.`minor` service pack 0 or later.
bool IsWindows6OrLater(DWORD minor);

// The categories left to Windows: "EnabledWFwCategories" (4 bytes read over the default) AND 0xF.
unsigned GetEnabledWFwCategories();

class CWindowsFirewallRegHelper {
 public:
  static constexpr DWORD kFeaturePollPeriodMs = 10000;
  static constexpr DWORD kRegistrationPeriodMs = 20000;
  static constexpr DWORD kServiceMissingPeriodMs = 30000;

  // Both locks and both workers' init events; a failure is thrown as HRXEx (AtlThrow).
  CWindowsFirewallRegHelper();
  // Releases the registration before leaving COM.
  virtual ~CWindowsFirewallRegHelper();
  CWindowsFirewallRegHelper(const CWindowsFirewallRegHelper&) = delete;
  CWindowsFirewallRegHelper& operator=(const CWindowsFirewallRegHelper&) = delete;

  // Joins the multithreaded apartment (a failure thrown as HRXEx) and starts the feature poller;
  // a poller whose thread cannot start is dropped and the service goes on without it. From here
  // on service notices reach this object.
  virtual void Initialize();
  // Stops the feature poller, leaves the active state, releases the registration, leaves COM.
  virtual void Shutdown();

  // Under the feature lock. True: starts the registration worker (its first cycle at once) unless
  // the categories take none or Windows is older than 6.1. False: see the top of the file.
  void OnFeaturesAvailable(bool available);
  // One poll of "ActiveFeatures": a change of the feature bit calls OnFeaturesAvailable; a failed
  // read keeps the state.
  void CheckActiveFeatures();
  // Whether a registration is held and Windows Firewall still lists the product.
  bool IsRegistered();
  // One registration cycle: waits for "MpsSvc" to run (or for the shutdown event), registering
  // from the notice's callback.
  void WFwRegAction();
  // The notice's callback: registers when the service runs; signals the notice's event.
  void OnWFwSvcStatusChange(SERVICE_NOTIFYW* notify);
  // Registers the product with the categories it takes, keeping the new registration object.
  void WFwCategoryReg();
  // Releases the registration object.
  void WFwCategoryUnreg();

  // The registration worker's current period.
  DWORD RegistrationPeriod() const { return m_regWorker.m_period.load(); }

 private:
  // The notice's callback routine: forwards to the object that was initialized last.
  static VOID OnWFwSvcStatusChangeRoutine(PVOID parameter);

  CRITICAL_SECTION m_regLock;
  CRITICAL_SECTION m_featureLock;
  CDeferredAction<WPSkipFirstWait<WPSleep>, COINIT_MULTITHREADED> m_regWorker;
  CDeferredAction<WPSkipFirstWait<WPSleep>, 0xFFFFFFFF> m_featurePoller;
  HANDLE m_shutdownEvent = nullptr;
  IUnknown* m_registration = nullptr;
  std::unique_ptr<stdex::detail::scope_guard_base> m_comGuard;
  bool m_featureActive = false;
};
