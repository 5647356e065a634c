/*
 * Reads the adapters file and runs it against Corbel's adapter-connection exports and the
 * host-authentication double. read_adapters turns each "lan", "wan" and "ras" line into an
 * AdaptersFile. run_adapters hands that file to an Adapters object, which resolves the exports
 * once and keeps every LAN connection it registers. The run pushes RAS lists, registers, prints
 * and unregisters WAN links. The LAN connections stay registered until the object's destructor
 * takes them out.
 */
#include "adapters.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "access_checks.h"
#include "base/text.h"
#include "corbel/access_tokens.h"
#include "corbel/adapter_connections.h"
#include "hostauth/hostauth.h"
#include "km/rtl.h"
#include "list_lines.h"
#include "report.h"
#include "testing/ras/buffers.h"

namespace nphost {

namespace {

// The UNICODE_STRING counts bytes, not characters, and needs no NUL, so a 38-character braced GUID
// gives Length 76; any failure of RtlGUIDFromString becomes a runtime_error naming the text.
GUID guid_of(const std::string& text) {
  const std::u16string wide_text = wide(text);
  const auto bytes = static_cast<USHORT>(wide_text.size() * sizeof(char16_t));
  const UNICODE_STRING counted = {bytes, bytes, const_cast<PWCH>(wide_text.data())};
  GUID guid;
  if (!NT_SUCCESS(RtlGUIDFromString(&counted, &guid))) throw std::runtime_error("not a braced GUID: " + text);
  return guid;
}

// Two hex digits a byte, separated by "-" or ":".
std::vector<UCHAR> hardware_address_of(const std::string& text) {
  const auto refuse = [&text] { return std::runtime_error("not a hardware address of 1 to 32 bytes: " + text); };
  std::vector<UCHAR> address;
  // Each pass reads one byte at at, with its separator at at+2. "00-1a:FF" reads 00 at 0, 1a at 3
  // and FF at 6, then stops because 6 + 2 equals the length, giving 3 bytes. An empty text or a
  // trailing separator fails the first test.
  for (size_t at = 0;; at += 3) {
    if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
      throw refuse();
    }
    address.push_back(static_cast<UCHAR>(std::stoul(text.substr(at, 2), nullptr, 16)));
    if (at + 2 == text.size()) break;
    if (text[at + 2] != '-' && text[at + 2] != ':') throw refuse();
  }
  // The length limit is checked only after the whole text is parsed.
  if (address.size() > kAdapterAddressMaxLength) throw refuse();
  return address;
}

std::string link_address_text(const UCHAR* bytes, size_t length) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < length; ++i) {
    // Bytes {0x00, 0x1A} give "00-1A" and length zero gives an empty text; pair fits "-XX" and its
    // terminator.
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : "-%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::string name_text(const UNICODE_STRING& name) {
  // Length is in bytes, so halving it gives the count of UTF-16 units; the buffer need not end in
  // NUL.
  return platform::to_utf8(std::u16string(name.Buffer, name.Length / sizeof(char16_t)));
}

std::vector<UCHAR> ras_buffer(const std::vector<RasEntry>& entries) {
  ras_testing::BufferBuilder builder;
  for (const RasEntry& entry : entries) builder.entry(entry.guid, entry.name, entry.string);
  return builder.build();
}

class Adapters {
 public:
  // Every routine kept here is resolved by name when the object is built; the double gets its
  // routines through the same lookup.
  explicit Adapters(const DriverImage& corbel)
      : corbel_(corbel),
        double_(peers::hostauth::CorbelRoutines::by_name(
            [&corbel](const char* name) { return corbel.routine<void>(name); })),
        lookup_(corbel.routine<decltype(AdapterConnInfo_LookupByAddresses)>("AdapterConnInfo_LookupByAddresses")),
        excluded_(corbel.routine<decltype(AdapterConnInfo_IsAdapterExcluded)>("AdapterConnInfo_IsAdapterExcluded")),
        release_(corbel.routine<decltype(ReleaseAccessTokenRef)>("ReleaseAccessTokenRef")) {}

  // Each LAN connection that register_lans kept is unregistered, then the reference its
  // registration returned is released.
  ~Adapters() {
    auto* unregister = corbel_.routine<decltype(AdapterConnInfo_UnregisterNormalConnection)>(
        "AdapterConnInfo_UnregisterNormalConnection");
    for (AdapterConnInfo* lan : lans_) {
      unregister(lan);
      release(lan);
    }
  }
  // Copying is refused because a copy's destructor would unregister and release the same
  // connections again.
  Adapters(const Adapters&) = delete;
  Adapters& operator=(const Adapters&) = delete;

  bool push(const std::vector<RasEntry>& list, const char* which) {
    return report_status(double_.push_ras_connections(ras_buffer(list)),
                         std::string(which) + " RAS list of " + std::to_string(list.size()) + " pushed");
  }

  bool register_wans(const std::vector<WanLink>& wans) {
    // ok &= lets every link be tried and reported after a failure; the result is false if any step
    // failed.
    bool ok = true;
    for (const WanLink& wan : wans) {
      ok &= report_status(double_.register_wan_link(wan.remote, wan.local, wan.name),
                          "WAN link \"" + platform::to_utf8(wan.name) + "\" " +
                              link_address_text(wan.remote.data(), wan.remote.size()) + " <- " +
                              link_address_text(wan.local.data(), wan.local.size()) + " registered");
    }
    return ok;
  }

  // A link is unregistered by its address pair alone; its name is not passed.
  bool unregister_wans(const std::vector<WanLink>& wans) {
    bool ok = true;
    for (const WanLink& wan : wans) {
      ok &= report_status(double_.unregister_wan_link(wan.remote, wan.local),
                          "WAN link " + link_address_text(wan.remote.data(), wan.remote.size()) + " unregistered");
    }
    return ok;
  }

  // As Gatrel's adapter list will: the name from the Network class key, then the media status.
  bool register_lans(const std::vector<LanAdapter>& lans) {
    auto* register_lan =
        corbel_.routine<decltype(AdapterConnInfo_RegisterNormalConnection)>("AdapterConnInfo_RegisterNormalConnection");
    auto* notify =
        corbel_.routine<decltype(AdapterConnInfo_NotifyStatusChanged)>("AdapterConnInfo_NotifyStatusChanged");
    bool ok = true;
    for (const LanAdapter& lan : lans) {
      AdapterConnInfo* info = nullptr;
      const NTSTATUS status = register_lan(&lan.guid, &kMediumMarkerEthernet, nullptr, lan.address.data(),
                                           static_cast<ULONG>(lan.address.size()), &info);
      ok &= report_status(status, "LAN connection " + platform::guid_text(lan.guid) + " registered");
      // A registration that returned no record is reported, but the record is neither notified nor
      // kept, so the destructor never touches it.
      if (info == nullptr) continue;
      notify(info, lan.status);
      lans_.push_back(info);
    }
    return ok;
  }

  void print_lans() const {
    for (const AdapterConnInfo* lan : lans_) print(*lan, "LAN");
  }

  bool print_wans(const std::vector<WanLink>& wans) const {
    bool ok = true;
    for (const WanLink& wan : wans) {
      AdapterConnInfo* info = nullptr;
      // One length serves both addresses; read_adapters refuses links whose addresses differ in
      // length.
      ok &= report_status(lookup_(wan.remote.data(), wan.local.data(), static_cast<ULONG>(wan.remote.size()), &info),
                          "WAN link " + link_address_text(wan.remote.data(), wan.remote.size()) + " looked up");
      if (info == nullptr) continue;
      print(*info, "WAN");
      release(info);
    }
    return ok;
  }

 private:
  // excluded_ asks Corbel whether the adapter lists exclude this connection; otherwise it prints
  // as filtered.
  void print(const AdapterConnInfo& info, const char* kind) const {
    std::printf("nphost:   %s %s \"%s\" \"%s\", address %s, status %u, %s\n", kind,
                platform::guid_text(info.connection_guid).c_str(), name_text(info.ConnectionName).c_str(),
                name_text(info.ConnectionString).c_str(),
                link_address_text(info.local_address, info.address_length).c_str(), info.status,
                excluded_(&info) ? "excluded" : "filtered");
  }

  void release(AdapterConnInfo* info) const { release_(reinterpret_cast<AccessToken*>(info)); }  // any object

  const DriverImage& corbel_;
  peers::hostauth::HostAuth double_;
  decltype(AdapterConnInfo_LookupByAddresses)* lookup_;
  decltype(AdapterConnInfo_IsAdapterExcluded)* excluded_;
  decltype(ReleaseAccessTokenRef)* release_;
  std::vector<AdapterConnInfo*> lans_;
};

}  // namespace

AdaptersFile read_adapters(const std::filesystem::path& file) {
  AdaptersFile adapters;
  read_list_file(file, [&adapters](const std::vector<std::string>& fields) {
    // The first field picks the kind of entry. A wrong field count, a bad GUID or address, or an
    // unknown kind throws and stops reading.
    if (fields[0] == "lan") {
      if (fields.size() != 4) throw std::runtime_error("a LAN connection needs a GUID, an address and a status");
      adapters.lans.push_back(
          {guid_of(fields[1]), hardware_address_of(fields[2]), static_cast<UCHAR>(number_of(fields[3], 0xFF))});
    } else if (fields[0] == "wan") {
      if (fields.size() != 4) throw std::runtime_error("a WAN link needs two addresses and a name");
      WanLink wan{hardware_address_of(fields[1]), hardware_address_of(fields[2]), wide(fields[3])};
      if (wan.remote.size() != wan.local.size()) throw std::runtime_error("a WAN link's addresses differ in length");
      if (wan.name.empty()) throw std::runtime_error("a WAN link needs a name");
      adapters.wans.push_back(std::move(wan));
    } else if (fields[0] == "ras") {
      if (fields.size() != 5) throw std::runtime_error("a RAS entry needs a push, a GUID, a name and a string");
      const uint64_t push = number_of(fields[1], 2);
      // Push 0 is refused; 1 fills the first list and any other accepted number fills the second.
      if (push == 0) throw std::runtime_error("a RAS entry goes in push 1 or 2");
      RasEntry entry{guid_of(fields[2]), wide(fields[3]), wide(fields[4])};
      (push == 1 ? adapters.first_ras_list : adapters.second_ras_list).push_back(std::move(entry));
    } else {
      throw std::runtime_error("unknown entry " + fields[0] + " (lan, wan or ras)");
    }
  });
  return adapters;
}

bool run_adapters(const DriverImage& corbel, const AdaptersFile& file) {
  // Every step runs even after an earlier one fails. The second print_wans shows the WAN names
  // after the second RAS list. The LAN connections leave when adapters goes out of scope.
  Adapters adapters(corbel);
  bool ok = adapters.push(file.first_ras_list, "first");
  ok &= adapters.register_wans(file.wans);
  ok &= adapters.register_lans(file.lans);
  std::printf("nphost: adapter connections (GUID, name, string, address, status, adapter lists):\n");
  adapters.print_lans();
  ok &= adapters.print_wans(file.wans);
  ok &= adapters.push(file.second_ras_list, "second");
  std::printf("nphost: WAN links after the second RAS list:\n");
  ok &= adapters.print_wans(file.wans);
  ok &= adapters.unregister_wans(file.wans);
  return ok;
}

}  // namespace nphost
