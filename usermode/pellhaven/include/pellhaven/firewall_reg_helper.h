// The Windows Firewall product registration's component. For now its start and stop do nothing;
// the registration worker and the feature poller come with the registration itself.
#pragma once

class CWindowsFirewallRegHelper {
 public:
  virtual ~CWindowsFirewallRegHelper() = default;
  virtual void Initialize() {}
  virtual void Shutdown() {}
};
