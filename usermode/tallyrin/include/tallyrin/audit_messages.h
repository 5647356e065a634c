// The product's audit messages: for each message identifier its symbolic name and the bits that
// group it. The library carries the table as constant data and turns it into a map as it loads;
// nothing looks a message up yet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "um/types.h"

// One audit message. Identifiers have the layout of message-table identifiers: severity in the top
// two bits, the customer bit, the facility in bits 16 to 27 and the code in the low 16 bits.
// Mask bits: 0x1, 0x2 and 0x4 in the low byte (every message has one of them); 0x100 the
// firewall, 0x200 intrusion prevention, 0x400 network authentication (all three: 0x700); 0x10000,
// 0x20000 and 0x40000 on a few messages.
struct _SAuditMsgTableItem {
  uint32_t messageId;
  // "MSG_..."
  const WCHAR* name;
  uint32_t mask;
};

inline constexpr size_t kAuditMsgCount = 99;

// The table: a pointer to each message, in the product's order; no identifier occurs twice.
extern const std::array<const _SAuditMsgTableItem*, kAuditMsgCount> g_auditMsgTable;

// From message identifier to its item in the table.
using AuditMsgMap = std::map<uint32_t, const _SAuditMsgTableItem*>;

// The map of the whole table, walked from its first item to its last; a later item with an
// identifier already there would take its place.
AuditMsgMap BuildAuditMsgMap();

// The library's map, built as it loads (under the guard of static initialisation) and freed as it
// unloads.
extern const AuditMsgMap g_auditMsgMap;
