// nphost's name resolutions (--names): component 1 answers Corbel's name requests from the file's
// table, as the product's user-mode client would, and nphost resolves through Corbel's export a
// literal, the table's first name (its request printed as component 1 receives it), that name
// again (from Corbel's cache: no request) and a name the table does not hold.
//
// The file (see examples/names/base.txt) holds one name a line: "<name> | <IPv4 address>", the
// name in ASCII, compared as written (case included).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "component1.h"
#include "driver_image.h"
#include "km/types.h"
#include "quillon/quillon.h"

namespace nphost {

struct NameEntry {
  std::u16string name;
  ULONG address;  // first octet most significant
};

// "a.b.c.d" of an address whose first octet is the most significant.
std::string address_text(ULONG address);

// The file's names, at least one; std::runtime_error naming the file, the line and the fault.
std::vector<NameEntry> read_names(const std::filesystem::path& file);

// A line for a name request component 1 received: the name and the sizes the request gives.
void print_name_request(const peers::quillon::ReceivedMessage& request);

// With Corbel running and component 1 installed: the four resolutions, each printed with its
// outcome and the requests it made. False when one came out otherwise.
bool run_name_resolutions(const DriverImage& corbel, Component1& component1, const std::vector<NameEntry>& names);

}  // namespace nphost
