// nphost's name resolutions (--names): component 1 answers Corbel's name requests from the file's
// table, as the product's user-mode client would, and nphost resolves through Corbel's export a
// literal, the table's first name (its request printed as component 1 receives it), that name
// again (from Corbel's cache: no request) and a name the table does not hold. The table is read by
// names_file.h.
#pragma once

#include <string>
#include <vector>

#include "host/component1.h"
#include "host/driver_image.h"
#include "inputs/names_file.h"
#include "km/types.h"
#include "quillon/quillon.h"

namespace nphost {

// "a.b.c.d" of an address whose first octet is the most significant.
std::string address_text(ULONG address);

// A line for a name request component 1 received: the name and the sizes the request gives.
void print_name_request(const peers::quillon::ReceivedMessage& request);

// With Corbel running and component 1 installed: the four resolutions, each printed with its
// outcome and the requests it made. False when one came out otherwise.
bool run_name_resolutions(const DriverImage& corbel, Component1& component1, const std::vector<NameEntry>& names);

}  // namespace nphost
