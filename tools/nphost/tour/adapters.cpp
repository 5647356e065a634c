/*
 * Checks Corbel's WAN adapter bookkeeping through the host-authentication double and three exports
 * resolved by name. run_adapters drives one fixed order: first RAS list, WAN link registration,
 * lookup and print of each link, second RAS list, a second print to show the names it changed,
 * then unregistration. Each lookup hands back a referenced record that is printed and then
 * released. Every step is reported, and the steps go on after a failure while the result collects
 * it.
 */
#include "adapters.h"

#include <cstdio>

#include "base/text.h"
#include "corbel/access_tokens.h"
#include "corbel/adapter_connections.h"
#include "host/access_checks.h"
#include "hostauth/hostauth.h"
#include "km/rtl.h"
#include "output/report.h"
#include "records/ras_buffers.h"

namespace nphost {

namespace {

// Uppercase hex pairs joined by '-'. For example, bytes 00 1A 2B give "00-1A-2B". `pair` holds the
// "-XX" form plus its terminator.
std::string link_address_text(const UCHAR* bytes, size_t length) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : "-%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::string name_text(const UNICODE_STRING& name) {
  // UNICODE_STRING.Length counts bytes, so it is halved to get char16_t units. No terminator is
  // needed.
  return platform::to_utf8(std::u16string(name.Buffer, name.Length / sizeof(char16_t)));
}

// One buffer with the entries in list order, as the double pushes it in a single call.
std::vector<UCHAR> ras_buffer(const std::vector<RasEntry>& entries) {
  ras_records::BufferBuilder builder;
  for (const RasEntry& entry : entries) builder.entry(entry.guid, entry.name, entry.string);
  return builder.build();
}

class Adapters {
 public:
  // The double resolves the routines it calls through Corbel by name. The three exports used
  // directly are resolved once here.
  explicit Adapters(const DriverImage& corbel)
      : double_(peers::hostauth::CorbelRoutines::by_name(
            [&corbel](const char* name) { return corbel.routine<void>(name); })),
        lookup_(corbel.routine<decltype(AdapterConnInfo_LookupByAddresses)>("AdapterConnInfo_LookupByAddresses")),
        excluded_(corbel.routine<decltype(AdapterConnInfo_IsAdapterExcluded)>("AdapterConnInfo_IsAdapterExcluded")),
        release_(corbel.routine<decltype(ReleaseAccessTokenRef)>("ReleaseAccessTokenRef")) {}

  bool push(const std::vector<RasEntry>& list, const char* which) {
    return report_status(double_.push_ras_connections(ras_buffer(list)),
                         std::string(which) + " RAS list of " + std::to_string(list.size()) + " pushed");
  }

  bool register_wans(const std::vector<WanLink>& wans) {
    bool ok = true;
    // Every link is attempted even after a failure, and `ok` keeps the first failure.
    for (const WanLink& wan : wans) {
      ok &= report_status(double_.register_wan_link(wan.remote, wan.local, wan.name),
                          "WAN link \"" + platform::to_utf8(wan.name) + "\" " +
                              link_address_text(wan.remote.data(), wan.remote.size()) + " <- " +
                              link_address_text(wan.local.data(), wan.local.size()) + " registered");
    }
    return ok;
  }

  bool unregister_wans(const std::vector<WanLink>& wans) {
    bool ok = true;
    for (const WanLink& wan : wans) {
      ok &= report_status(double_.unregister_wan_link(wan.remote, wan.local),
                          "WAN link " + link_address_text(wan.remote.data(), wan.remote.size()) + " unregistered");
    }
    return ok;
  }

  bool print_wans(const std::vector<WanLink>& wans) const {
    bool ok = true;
    for (const WanLink& wan : wans) {
      AdapterConnInfo* info = nullptr;
      // The addresses are matched using the remote address's length for both. A failed or empty
      // lookup leaves `info` null and prints nothing.
      ok &= report_status(lookup_(wan.remote.data(), wan.local.data(), static_cast<ULONG>(wan.remote.size()), &info),
                          "WAN link " + link_address_text(wan.remote.data(), wan.remote.size()) + " looked up");
      if (info == nullptr) continue;
      print(*info);
      // The lookup returned a reference that this code holds, so it is given back after printing.
      release(info);
    }
    return ok;
  }

 private:
  void print(const AdapterConnInfo& info) const {
    std::printf("nphost:   WAN %s \"%s\" \"%s\", address %s, status %u, %s\n",
                platform::guid_text(info.connection_guid).c_str(), name_text(info.ConnectionName).c_str(),
                name_text(info.ConnectionString).c_str(),
                link_address_text(info.local_address, info.address_length).c_str(), info.status,
                excluded_(&info) ? "excluded" : "filtered");
  }

  void release(AdapterConnInfo* info) const { release_(reinterpret_cast<AccessToken*>(info)); }  // any object

  peers::hostauth::HostAuth double_;
  decltype(AdapterConnInfo_LookupByAddresses)* lookup_;
  decltype(AdapterConnInfo_IsAdapterExcluded)* excluded_;
  decltype(ReleaseAccessTokenRef)* release_;
};

}  // namespace

bool run_adapters(const DriverImage& corbel, const AdaptersFile& file) {
  Adapters adapters(corbel);
  bool ok = adapters.push(file.first_ras_list, "first");
  ok &= adapters.register_wans(file.wans);
  std::printf("nphost: WAN links (GUID, name, string, address, status, adapter lists):\n");
  ok &= adapters.print_wans(file.wans);
  ok &= adapters.push(file.second_ras_list, "second");
  std::printf("nphost: WAN links after the second RAS list:\n");
  ok &= adapters.print_wans(file.wans);
  ok &= adapters.unregister_wans(file.wans);
  return ok;
}

}  // namespace nphost
