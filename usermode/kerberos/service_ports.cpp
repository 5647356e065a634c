#include "kerberos/service_ports.h"

#include "um_common/product_key.h"

namespace kerberos {
namespace {

constexpr uint32_t kHighestPort = 65535;

// Touches the table while the library loads, so no look-up builds it.
[[maybe_unused]] const bool kTableBuiltAtLoad = !ServicePortTable().empty();

}  // namespace

void BuildServicePortTable(ServicePortMap& table) {
  table.emplace(kKdcPortKey, ServicePortEntry{u"KRB5Port", 42088});
  table.emplace(kAdminPortKey, ServicePortEntry{u"KAdminPort", 42749});
  table.emplace(kCaPortKey, ServicePortEntry{u"KCAPort", 42101});
  table.emplace(kPasswordPortKey, ServicePortEntry{u"KPasswdPort", 42464});
  table.emplace(kIsakmpPortKey, ServicePortEntry{u"ISAKMPPort", 42200});
  table.emplace(kConfigServerPortKey, ServicePortEntry{u"ConfigServerPort", 42100});
  // The same number as KCAPort, as the product has always had it.
  table.emplace(kConfigServerWinAuthPortKey, ServicePortEntry{u"ConfigServerWinAuthPort", 42101});
}

const ServicePortMap& ServicePortTable() {
  static const ServicePortMap table = [] {
    ServicePortMap built;
    BuildServicePortTable(built);
    return built;
  }();
  return table;
}

uint32_t GetServicePort(int key) {
  const ServicePortMap& table = ServicePortTable();
  const auto row = table.find(key);
  if (row == table.end()) return kNoServicePort;
  // A missing or unreadable value reads as 0, which is no port either.
  const uint32_t value = um_common::ReadProductNumber(row->second.valueName);
  if (value == 0 || value > kHighestPort) return static_cast<uint32_t>(row->second.defaultPort);
  return value;
}

}  // namespace kerberos
