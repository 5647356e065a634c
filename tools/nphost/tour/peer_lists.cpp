// nphost's IP lists and telemetry answers. See peer_lists.h.

#include "peer_lists.h"

#include <cstdio>
#include <string>

#include "corbel/config.h"
#include "corbel/ip_black_white_lists.h"
#include "corbel/telemetry_bases.h"
#include "km/status.h"
#include "record_text/utf16_text.h"
#include "sd87/net_addr_text.h"

namespace nphost {
namespace {

// Length is the UNICODE_STRING's byte count, and it is passed on unchanged as the number of bytes
// to decode.
std::string utf16_text_of(const UNICODE_STRING& text) {
  return utf16_text(reinterpret_cast<const UCHAR*>(text.Buffer), text.Length);
}

// An answer outside the three known values prints as its number. The black list's name and text
// are added only when the check filled in the entry pointer.
std::string ip_list_text(ULONG answer, const IPBlackWhiteListEntry* black) {
  std::string text = answer == kIPListBlackListed   ? "black-listed"
                     : answer == kIPListWhiteListed ? "white-listed"
                     : answer == kIPListNotListed   ? "not listed"
                                                    : "answer " + std::to_string(answer);
  if (black != nullptr) {
    text += " (black list \"" + utf16_text_of(black->name) + "\", \"" + utf16_text_of(black->text) + "\")";
  }
  return text;
}

// allowed is the telemetry check's BOOLEAN, where true means not listed. Otherwise the entry names
// the list; a null name prints as empty because %.*s is given a length of 0.
std::string telemetry_text(BOOLEAN allowed, ULONG action, ULONG64 entry) {
  if (allowed) return "not listed";
  const ANSI_STRING* list = WinTMBases_EntryName(entry);
  char text[160];
  std::snprintf(text, sizeof text, "listed in \"%.*s\", action 0x%X", list != nullptr ? list->Length : 0,
                list != nullptr ? list->Buffer : "", static_cast<unsigned>(action));
  return text;
}

}  // namespace

bool report_peer_lists(const DriverImage& corbel, const PeerListsQuery& query) {
  auto* get_cfg = corbel.routine<decltype(Config_Get_Active_Cfg)>("Config_Get_Active_Cfg");
  auto* release_cfg = corbel.routine<decltype(Config_Release_Cfg)>("Config_Release_Cfg");
  auto* lists_of = corbel.routine<decltype(IPBlackWhiteLists_OfConfig)>("IPBlackWhiteLists_OfConfig");
  auto* check_ex = corbel.routine<decltype(IPBlackWhiteLists_CheckAddrEx)>("IPBlackWhiteLists_CheckAddrEx");
  auto* check = corbel.routine<decltype(IPBlackWhiteLists_CheckAddr)>("IPBlackWhiteLists_CheckAddr");
  auto* telemetry_address = corbel.routine<decltype(WinTMBases_CheckAddrEx)>("WinTMBases_CheckAddrEx");
  auto* telemetry_name = corbel.routine<decltype(WinTMBases_CheckDNSName)>("WinTMBases_CheckDNSName");

  AuthModCfg* cfg = nullptr;
  // Without the active configuration nothing is asked and false is returned. Every later call uses
  // cfg, which is released at the end.
  if (!NT_SUCCESS(get_cfg(&cfg))) return false;
  const IPBlackWhiteLists* base = lists_of(cfg);
  for (const std::string& peer : query.peers) {
    const NetAddr address = sd87::writer::parse_net_addr(peer);
    const IPBlackWhiteListEntry* black = nullptr;
    // The same address is asked twice. The extended check gives the detailed answer and the black
    // entry, and the plain check gives the yes or no printed as allowed or refused.
    const ULONG answer = check_ex(base, address.family, &address, nullptr, &black);
    const BOOLEAN allowed = check(base, address.family, &address);
    ULONG action = 0;
    ULONG64 entry = 0;
    const BOOLEAN not_telemetry = telemetry_address(cfg, address.family, &address, &action, &entry);
    std::printf("nphost: peer %s: IP lists: %s, %s; telemetry: %s\n", peer.c_str(), ip_list_text(answer, black).c_str(),
                allowed ? "allowed" : "refused", telemetry_text(not_telemetry, action, entry).c_str());
  }
  for (const std::string& name : query.names) {
    ULONG action = 0;
    ULONG64 entry = 0;
    // The name goes in as raw bytes with its length, without a terminating byte.
    const BOOLEAN not_telemetry =
        telemetry_name(cfg, reinterpret_cast<const UCHAR*>(name.data()), name.size(), &action, &entry);
    std::printf("nphost: name %s: telemetry: %s\n", name.c_str(), telemetry_text(not_telemetry, action, entry).c_str());
  }
  // The answers are only printed, so once the configuration was obtained the result is always
  // true.
  release_cfg(&cfg);
  return true;
}

}  // namespace nphost
