// The causes of a run's set-up that bring the drivers error lines. See run_causes.h.

#include "run_causes.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "corbel/driver.h"
#include "output/audit_file.h"
#include "output/run_events.h"

namespace nphost {

namespace {

// A base by the end of the line its reload logs when a pointer value it reads is missing, and those values,
// each with the key a policy carries it under.
struct Base {
  SetUp missing;
  const char* turned_on;  // what the policy's switch turns on
  std::string_view reload_failed;
  struct Value {
    std::u16string_view pointer;
    const char* key;
  };
  std::vector<Value> values;
};

const Base kBases[] = {
    {SetUp::kNoPktSignatures, "the packet-signature base", "| PktSignatures_Reload failed: 0xC0000034",
     {{u"USN-PKTSIG", "PktSignatures"}}},
    {SetUp::kNoIdsBases, "the IDS signature bases", "| IDSSigBases_Reload failed: 0xC0000034",
     {{u"USN-IDSSIG", "ids_bases"}}},
    {SetUp::kNoUrlLists, "the URL lists", "| URLBlackWhiteLists_Reload failed: 0xC0000034",
     {{u"USN-ULB", "url_black"}, {u"USN-ULW", "url_white"}}},
    {SetUp::kNoBlockPage, "the block page", "| HTTPBlockedPageData_Reload failed: 0xC0000034",
     {{u"USN-HTTPBP", "block_page"}}},
    {SetUp::kNoIpLists, "the IP lists", "| IPBlackWhiteLists_Reload failed: 0xC0000034", {{u"USN-ILBW", "ip_lists"}}},
    {SetUp::kNoTelemetryBases, "the telemetry bases", "| WinTMBases_Reload failed: 0xC0000034",
     {{u"USN-WINTM", "telemetry"}}},
};

// A reload that failed for want of its pointer values: the policy turned the base on without it.
void note_missing_base(const Base& base) {
  std::string lacked;
  for (const Base::Value& value : base.values) {
    if (platform::registry().get_value(kCorbelParametersKey, value.pointer)) continue;
    lacked += (lacked.empty() ? "" : " or ") + std::string(value.key);
  }
  note_set_up(base.missing, "the policy turns on " + std::string(base.turned_on) + " but carries no " + lacked);
}

}  // namespace

void note_configuration_causes() {
  if (const std::optional<std::string> folder = missing_audit_folder()) {
    note_set_up(SetUp::kAuditFolderMissing,
                "the audit file's folder " + *folder + " does not exist in the sandbox: its audit lines are lost");
  }
}

void note_line_causes(std::string_view line) {
  for (const Base& base : kBases) {
    if (line.ends_with(base.reload_failed)) note_missing_base(base);
  }
  if (line.ends_with("| HttpProxyOnStreamDataItem failed: 0xE0010002")) {
    note_set_up(SetUp::kHttpHeaderWithoutEnd,
                "the HTTP gate dropped a connection whose request header has no end within 100000 bytes");
  }
}

void note_os_profile_causes(const wfp::control::OsProfile& profile) {
  std::string lacks;
  const auto lack = [&](bool has, const char* layers) {
    if (has) return;
    if (!lacks.empty()) lacks += ", ";
    lacks += layers;
  };
  lack(profile.resource_release, "resource-release");
  lack(profile.endpoint_closure, "endpoint-closure");
  lack(profile.mac_frame, "MAC-frame");
  if (!lacks.empty()) {
    note_set_up(SetUp::kOsProfileLacksLayers, "the OS profile " + profile.name + " has no " + lacks + " layers");
  }
}

}  // namespace nphost
