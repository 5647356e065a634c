// libFuzzer target of the host-name handling of our Kerberos service principals
// (kerberos/host_names.h): the split of "host[:port]" and the clean-up of the name, over any bytes.
//
// The split gives back views of the name that spell it again: a port follows the only ':' of the
// name or "[host]:", is never empty and holds no ':' in the first form; without a port the host is
// the name, the name without its brackets, or the name without an empty port. The clean-up only
// lower-cases ASCII letters and drops at most one trailing dot.
//
// The seeds in fuzz/corpus/host_name/ are host names as plain text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "kerberos/host_names.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "host_name_fuzz: %s\n", what);
    __builtin_trap();
  }
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_split(std::string_view name) {
  const kerberos::HostAndPort parts = kerberos::SplitHostPort(name);
  const std::string host(parts.host);
  const size_t colons = static_cast<size_t>(std::count(name.begin(), name.end(), ':'));
  require(within(parts.host, name), "the host is not part of the name");
  if (parts.port) {
    const std::string port(*parts.port);
    require(within(*parts.port, name), "the port is not part of the name");
    require(!port.empty(), "an empty port");
    const bool plain = colons == 1 && std::string(name) == host + ":" + port;
    const bool bracketed = std::string(name) == "[" + host + "]:" + port;
    require(plain || bracketed, "host and port do not spell the name");
    return;
  }
  const bool whole = parts.host == name;
  const bool unbracketed = std::string(name) == "[" + host + "]";
  const bool emptyPort = std::string(name) == host + ":" || std::string(name) == "[" + host + "]:";
  require(whole || unbracketed || emptyPort, "a host without a port is not the name");
  require(!whole || colons != 1 || name.ends_with(':'), "the only colon split nothing off");
}

void check_clean(std::string_view name) {
  const std::string clean = kerberos::CleanHostName(name);
  const bool dropped = clean.size() + 1 == name.size();
  require(clean.size() == name.size() || (dropped && name.ends_with('.')), "more than one dot dropped");
  for (size_t i = 0; i < clean.size(); ++i) {
    const char given = name[i];
    const char expected = given >= 'A' && given <= 'Z' ? static_cast<char>(given - 'A' + 'a') : given;
    require(clean[i] == expected, "something else than an ASCII letter changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  check_split(name);
  check_clean(name);
  return 0;
}
