// The name table nphost reads (--names), from which component 1 answers Corbel's name requests
// (name_resolution.h): one name a line, "<name> | <IPv4 address>" (see examples/names/base.txt),
// the name in ASCII, compared as written (case included).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "km/types.h"

namespace nphost {

struct NameEntry {
  std::u16string name;
  ULONG address;  // first octet most significant
};

// The file's names, at least one; std::runtime_error naming the file, the line and the fault.
std::vector<NameEntry> read_names(const std::filesystem::path& file);

}  // namespace nphost
