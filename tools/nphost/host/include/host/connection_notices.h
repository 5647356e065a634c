// The notices Gatrel's virtual-connection manager sends to the product's user-mode client through
// component 1 (request code 1), read as that client reads them: the connection's protocol,
// direction, addresses, process and cookie, whether the kernel waits, and for a new connection that
// asks for a reply whether authentication is required.
#pragma once

#include <string>

#include "gatrel/vconn_notices.h"
#include "host/component1.h"
#include "km/types.h"
#include "quillon/quillon.h"

namespace nphost {

bool is_connection_notice(ULONG type);

// The notice's cookie (the connection's serial); 0 for a notice shorter than its fields.
ULONG64 notice_cookie(const peers::quillon::ReceivedMessage& message);

// "0x02000001 (new connection) number 7: protocol 6, outbound, 10.0.0.5 tcp 49152 -> 192.0.2.7
// tcp 80, PID 2200, cookie #3, wait 0", the cookie counted from `first_cookie` (#1); a notice
// shorter than its fields says so.
std::string connection_notice_text(const peers::quillon::ReceivedMessage& message, ULONG64 first_cookie);

// Prints the virtual-connection manager's notices component 1 got from the `first` message on, in
// the order it numbered them ("  user mode got <notice>"), each new connection that asked for a
// reply with the reply it got. Their cookies count from the first one printed (*first_cookie, set
// by the first notice): the serials' start depends on what the drivers did before. Answers how
// many messages component 1 has got: where the next print starts.
size_t print_connection_notices(const Component1& component1, size_t first, ULONG64* first_cookie);

}  // namespace nphost
