// The notes of a policy that switches on what never acts. See policy_notes.h.
//
// The conditions are the drivers' own: the HTTP gate (Gatrel's http_proxy.cpp) starts with
// signature detection, inspection bit 0 and bit 3 or 4, and selects a connection by its direction
// bit and port; the URL lists and the telemetry name check judge only the requests of the
// connections this host opens; the IP black-list stream handler checks with inspection bit 0; the
// intrusion analyzer with intrusion detection on. Each content base of Corbel loads when its
// switches say so (the bases' snapshot_enables).

#include "policy_notes.h"

#include <optional>

#include "block_page_json.h"
#include "corbel/ip_black_white_lists.h"
#include "ip_lists_json.h"
#include "pkt_signatures_json.h"
#include "policy.h"
#include "telemetry_json.h"
#include "url_lists_json.h"

namespace sd87c {

namespace {

// inspection_flags
constexpr unsigned kInspectionOn = 0x01;
// inspection_flags bits as the notes name them: 0x04 is bit 2 (the connections this host opens),
// 0x08 bit 3 (HTTP signatures) and 0x10 bit 4 (URL lists). The gate starts with bit 3 or bit 4,
// and the URL lists are loaded only with bit 4 together with bit 0.
constexpr unsigned kInspectClients = 0x04;
constexpr unsigned kInspectSignatures = 0x08;
constexpr unsigned kInspectURLLists = 0x10;
// url_list_flags
constexpr unsigned kURLListsOn = 0x01;
// url_list_flags bit 1 (0x02) is the white list and bit 2 (0x04) the black list. Each list is
// loaded only together with bit 0, so 3 turns on the white list and 5 the black list.
constexpr unsigned kURLWhiteList = 0x02;
constexpr unsigned kURLBlackList = 0x04;
// packet_signature_actions: either bit blocks, and only a blocking base is loaded.
constexpr unsigned kPktSignaturesBlock = 0x06;

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  // The separator depends on the index. With three names, i=0 adds "", i=1 adds ", " and i=2 (the
  // last) adds " and ", giving "a, b and c". With two names, i=1 is already the last, giving "a
  // and b". An empty list gives "".
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

// Gathers every note about one IDSConfig, as dump_blob prints it. It holds references to the JSON
// and the registry, so both must outlive it. Call take() only once, because it moves the collected
// notes out.
class Notes {
 public:
  Notes(const Json& ids, const platform::Registry& registry, std::string_view origin)
      : ids_(ids), registry_(registry), origin_(origin) {}

  // The notes come in a fixed order: first the gate's causes, then the IP lists, then the missing
  // bases. A policy can trigger notes from all three groups at once.
  std::vector<std::string> take() {
    gate_causes();
    ip_list_causes();
    missing_bases();
    return std::move(notes_);
  }

 private:
  // A key that is absent reads as 0 or false. The dump prints every table field, so in practice
  // this default only covers a key the dump left out.
  unsigned number(std::string_view name) const { return ids_.value(std::string(name), 0u); }
  bool flag(std::string_view name) const { return ids_.value(std::string(name), false); }
  // Looks up the pointer value across the whole loaded registry. A container carried by another
  // file loaded into the same registry therefore counts as carried.
  bool carries(std::string_view pointer) const {
    return side_container_from_registry(registry_, origin_, pointer).has_value();
  }
  void note(std::string text) { notes_.push_back(std::move(text)); }

  // What needs the HTTP gate to hand it the requests of this host's connections.
  void gate_causes() {
    // Collects the consumers that depend on the HTTP gate. When none is on, the function returns
    // before any gate condition is checked, so a closed gate with nothing behind it yields no
    // note.
    const unsigned inspection = number("inspection_flags");
    const bool url_lists = (number("url_list_flags") & kURLListsOn) != 0;
    const bool block_page = carries(kBlockPagePointerValue);
    std::vector<std::string> served;
    if (url_lists) served.push_back("the URL lists");
    if (block_page) served.push_back("the block page");
    if (flag("telemetry_bases_on") && flag("telemetry_name_check")) served.push_back("the telemetry name check");
    if (served.empty()) return;
    // "the URL lists" is plural on its own, so it forces the plural verb. For example, {"the block
    // page"} reads "the block page never acts", while {"the URL lists"} reads "the URL lists never
    // act".
    const bool plural = served.size() > 1 || url_lists;
    const std::string what = listed(served) + (plural ? " never act" : " never acts");
    // This note stands apart from the gate conditions: a block page is shown only for a URL
    // black-list block, so it needs the URL lists on even when the gate would open.
    if (block_page && !url_lists) {
      note("the policy carries a block_page, which is shown only for a request the URL black list blocks, but "
           "url_list_flags bit 0 (1, the URL lists on) is clear; set url_list_flags to 5 (on, the black list)");
    }
    if (!flag("signature_intrusion_detection_on")) {
      note("signature_intrusion_detection_on is off and the HTTP gate starts only with it, so " + what +
           "; set \"signature_intrusion_detection_on\": true");
    }
    if ((inspection & kInspectionOn) == 0) {
      note("inspection_flags bit 0 (1, stream inspection on) is clear, so the HTTP gate selects no connection and " +
           what + "; add 1 to inspection_flags");
    }
    // With neither bit set, the suggestion is 16 whenever the URL lists or the block page are
    // involved, since only bit 4 serves them. With only the telemetry name check, either bit opens
    // the gate. The else branch covers a gate opened by bit 3 alone: inspection_flags 9 (bits 0
    // and 3) with the URL lists on skips the first note but gets the second.
    if ((inspection & (kInspectSignatures | kInspectURLLists)) == 0) {
      note("inspection_flags has neither bit 3 (8, HTTP signatures) nor bit 4 (16, URL lists) and the HTTP gate "
           "starts only with one of them, so " +
           what + "; add " + (url_lists || block_page ? "16" : "8 or 16") + " to inspection_flags");
    } else if ((url_lists || block_page) && (inspection & kInspectURLLists) == 0) {
      note("inspection_flags bit 4 (16, URL lists) is clear, so no request is judged by the URL lists and no block "
           "page is shown; add 16 to inspection_flags");
    }
    // Without bit 2, only the connections this host serves are selected, and the note's own text
    // says their requests are not judged.
    if ((inspection & kInspectClients) == 0) {
      note("inspection_flags bit 2 (4, the connections this host opens) is clear and only the requests this host "
           "sends are judged, so " +
           what + "; add 4 to inspection_flags (bit 1, 2, selects the connections this host serves, whose requests "
           "are not judged)");
    }
    // The dump leaves http_port_ranges out when the list is empty, so an absent key here means no
    // range.
    if (!ids_.contains("http_port_ranges")) {
      note("http_port_ranges is empty, so the HTTP gate selects no connection by its port and " + what +
           "; give the web servers' ports, as \"http_port_ranges\": [\"80-80\"]");
    }
  }

  void ip_list_causes() {
    // Both bits must be set: bit 0 and the black-list bit. A group turned on only for its white
    // list does not trigger this note.
    if ((number("second_ip_list_group_flags") & (kIPListCheckOn | kIPListCheckBlack)) == (kIPListCheckOn | kIPListCheckBlack) &&
        (number("inspection_flags") & kInspectionOn) == 0) {
      note("second_ip_list_group_flags turns on the IP black lists of the connections, but inspection_flags bit 0 "
           "(1, stream inspection on) is clear, so no connection is checked against them; add 1 to "
           "inspection_flags");
    }
    // These are the analyzer's IP lists. They are checked only while intrusion detection is on,
    // whatever inspection_flags holds.
    if (lists_on(number("ip_list_group_flags")) && !flag("intrusion_detection_on")) {
      note("ip_list_group_flags turns on the intrusion analyzer's IP lists, but intrusion_detection_on is off, so no "
           "packet is checked against them; set \"intrusion_detection_on\": true");
    }
  }

  // Bit 0 together with bit 1 or bit 2. For example, 3 and 5 are on, while 1 (no list chosen) and
  // 4 (bit 0 clear) are off.
  static bool lists_on(unsigned flags) {
    return (flags & kIPListCheckOn) != 0 && (flags & (kIPListCheckBlack | kIPListCheckWhite)) != 0;
  }

  // Corbel loads each of these when its switches say so and fails without the container.
  void missing_bases() {
    // These reads mirror the switches the loading driver tests for each content base below.
    const bool signatures = flag("signature_intrusion_detection_on");
    const unsigned inspection = number("inspection_flags");
    const unsigned url_lists = number("url_list_flags");
    // Corbel loads the URL lists, and the block page with them, only while the gate may judge URLs.
    const bool url_lists_loaded = (url_lists & kURLListsOn) != 0 &&
                                  (inspection & (kInspectionOn | kInspectURLLists)) == (kInspectionOn | kInspectURLLists);
    // One content base: `on` is its switch condition; `pointer` and `key` name its container and
    // its JSON key; `switches` and `fix` are the two halves of the note's text.
    struct Base {
      bool on;
      std::string_view pointer;
      std::string_view key;
      std::string switches;
      std::string fix;
    };
    // Each `on` expression repeats what its `switches` text describes. Change the two together, or
    // the note will name switches other than the ones tested.
    const Base bases[] = {
        {signatures && flag("packet_signatures_on") && (number("packet_signature_actions") & kPktSignaturesBlock) != 0,
         kPktSignaturesPointerValue, kPktSignaturesName,
         "signature_intrusion_detection_on, packet_signatures_on (true unless the policy sets it false) and a "
         "blocking packet_signature_actions (2 or 4 in it) turn on the packet-signature base",
         "give PktSignatures, or set \"packet_signatures_on\": false"},
        {signatures && (inspection & kInspectionOn) != 0, kIDSBasesPointer, kIDSBasesKey,
         "signature_intrusion_detection_on with inspection_flags bit 0 (1) turns on the IDS signature bases",
         "give ids_bases ({\"bases\": []} holds none)"},
        {url_lists_loaded && (url_lists & kURLBlackList) != 0, kURLBlackPointerValue, kURLBlackName,
         "url_list_flags bits 0 and 2 (5) with inspection_flags bits 0 and 4 (17) turn on the URL black list",
         "give url_black, or clear bit 2 of url_list_flags"},
        {url_lists_loaded && (url_lists & kURLWhiteList) != 0, kURLWhitePointerValue, kURLWhiteName,
         "url_list_flags bits 0 and 1 (3) with inspection_flags bits 0 and 4 (17) turn on the URL white list",
         "give url_white, or clear bit 1 of url_list_flags"},
        {url_lists_loaded, kBlockPagePointerValue, kBlockPageName,
         "url_list_flags bit 0 (1) with inspection_flags bits 0 and 4 (17) turns on the URL lists and with them the "
         "block page base",
         "give block_page ({\"page\": []} shows the built-in page)"},
        {lists_on(number("second_ip_list_group_flags")) || lists_on(number("ip_list_group_flags")),
         kIPListsPointerValue, kIPListsName,
         "second_ip_list_group_flags or ip_list_group_flags (bit 0 with bit 1 or 2) turns on the IP lists",
         "give ip_lists, or clear bit 0 of those flags"},
        {flag("telemetry_bases_on"), kTelemetryPointerValue, kTelemetryName,
         "telemetry_bases_on turns on the telemetry bases", "give telemetry, or set \"telemetry_bases_on\": false"},
    };
    // A base whose switches are off, or whose container some loaded file carries, gives no note.
    // Otherwise each base gives exactly one note.
    for (const Base& base : bases) {
      if (!base.on || carries(base.pointer)) continue;
      note(base.switches + ", but the policy carries no " + std::string(base.key) + ", so Corbel fails to load it; " +
           base.fix);
    }
  }

  // These are references and a view, so the registry, the IDSConfig JSON and the origin text must
  // stay alive while the Notes object exists.
  const Json& ids_;
  const platform::Registry& registry_;
  std::string_view origin_;
  std::vector<std::string> notes_;
};

}  // namespace

// Dumps the blob that "USN" names, with no explicit value name. A blob the dump cannot show throws
// DumpError from here, before any note is made.
std::vector<std::string> policy_notes(const platform::Registry& registry, std::string_view origin) {
  const Json policy = dump_blob(blob_from_registry(registry, origin, std::nullopt));
  // The dump omits IDSConfig when its reference is empty. With no IDSConfig, the driver uses its
  // defaults and there is no note to make.
  const auto server = policy.find("CurrentServerPolicy");
  if (server == policy.end() || !server->contains("IDSConfig")) return {};
  // The temporary Notes refers into `policy`, which outlives the call, so take() reads valid JSON.
  return Notes((*server)["IDSConfig"], registry, origin).take();
}

}  // namespace sd87c
