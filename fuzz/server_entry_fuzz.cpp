// libFuzzer target of the [realms] server entries of our locator (kerberos/server_location.h):
// "host", "host:port", "[address]" and "[address]:port", over any bytes.
//
// A parsed entry has a host that is part of the text and a port from 1 to 65535; the default port
// when the text names none, else the number the text spells in decimal after its last ':'.
//
// The seeds in fuzz/corpus/server_entry/ are entries as plain text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "kerberos/server_location.h"

namespace {

constexpr uint16_t kDefaultPort = 42088;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "server_entry_fuzz: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<kerberos::ServerEntry> entry = kerberos::ParseServerEntry(text, kDefaultPort);
  if (!entry) return 0;
  require(!entry->host.empty(), "an empty host");
  require(text.find(entry->host) != std::string_view::npos, "the host is not part of the text");
  require(entry->port != 0, "port 0");
  const size_t colon = text.rfind(':');
  const std::string spelt = colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 1));
  if (entry->port != kDefaultPort) {
    const size_t digits = spelt.find_first_not_of('0');
    require(digits != std::string::npos && spelt.substr(digits) == std::to_string(entry->port),
            "a port the text does not spell");
  }
  return 0;
}
