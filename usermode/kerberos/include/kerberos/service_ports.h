// The default ports of the product's Kerberos servers: one process-wide table, built while the
// library loads, whose ports can be overridden by DWORD values under the product key of
// HKEY_LOCAL_MACHINE (um_common/product_key.h). An override is read at every look-up, so a changed
// value applies to the next one.
#pragma once

#include <cstdint>
#include <map>

#include "um/types.h"

namespace kerberos {

// The keys of the table's rows.
inline constexpr int kKdcPortKey = 0;
inline constexpr int kAdminPortKey = 1;
inline constexpr int kCaPortKey = 2;
inline constexpr int kPasswordPortKey = 3;
inline constexpr int kIsakmpPortKey = 4;
inline constexpr int kConfigServerPortKey = 5;
inline constexpr int kConfigServerWinAuthPortKey = 6;

// GetServicePort's answer for a key without a row.
inline constexpr uint32_t kNoServicePort = 0xFFFFFFFF;

struct ServicePortEntry {
  const WCHAR* valueName;  // the DWORD value under the product key
  int defaultPort;
};
using ServicePortMap = std::map<int, ServicePortEntry>;

// The table, built on the first call (thread-safe) and immutable afterwards.
const ServicePortMap& ServicePortTable();

// Inserts the seven rows into `table`.
void BuildServicePortTable(ServicePortMap& table);

// The port of the key's row: its registry value when that is a port (1 to 65535), else the row's
// default (a missing value, 0, 0xFFFFFFFF or any other number above 65535); kNoServicePort for a
// key without a row.
uint32_t GetServicePort(int key);

}  // namespace kerberos
