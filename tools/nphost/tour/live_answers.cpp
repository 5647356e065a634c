// nphost's live answers. See live_answers.h.

#include "live_answers.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "base/registry.h"
#include "corbel/components.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/ids_signatures.h"
#include "km/status.h"
#include "policy.h"

namespace nphost {

namespace {

using Json = nlohmann::ordered_json;

// The element and attribute names are ours; only values need escaping.
std::string escaped(std::string_view text) {
  // Replaces the five XML special characters. For example, a<b "c" becomes a&lt;b &quot;c&quot;.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The leading space lets attributes be appended straight after an element name. The value is
// escaped; the name is not.
std::string attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + escaped(value) + "\"";
}

// Strings are emitted without quotes and null as empty. Other values go through dump, so true
// becomes "true" and 42 becomes "42".
std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// Declared ahead because append_members and append_named call each other.
void append_named(std::string_view name, const Json& value, std::string& xml);

// An object's members in order.
void append_members(const Json& object, std::string& xml) {
  // ordered_json keeps insertion order, so members are written in the order the policy holds them.
  for (const auto& [key, value] : object.items()) append_named(key, value, xml);
}

// An object is a <section path="name"> of its members, an array one of its elements named by their
// index, anything else <a name="name" value="..."/>.
void append_named(std::string_view name, const Json& value, std::string& xml) {
  // For example, {"a":{"b":[1]}} becomes <section path="a"><section path="b"><a name="0"
  // value="1"/></section></section>.
  if (value.is_object()) {
    xml += "<section" + attribute("path", name) + ">";
    append_members(value, xml);
    xml += "</section>";
  } else if (value.is_array()) {
    xml += "<section" + attribute("path", name) + ">";
    for (size_t i = 0; i < value.size(); ++i) append_named(std::to_string(i), value[i], xml);
    xml += "</section>";
  } else {
    xml += "<a" + attribute("name", name) + attribute("value", scalar_text(value)) + "/>";
  }
}

// The member of an object, or null.
const Json& member(const Json& object, std::string_view key) {
  // A static null is returned by reference, so lookups can be chained on missing members. Any
  // non-object also yields null, and iterating or sizing that null gives nothing and 0.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(std::string(key));
  return found == object.end() ? kNull : *found;
}

std::string source_attributes(const DriverFacts& facts) {
  return attribute("source", "policy") + attribute("sourceName", facts.policy_name);
}

// The firewall's audit settings: an event for each access rule with actions, named by the rule's
// identifier, holding its actions.
std::string fw_events(const DriverFacts& facts) {
  std::string xml;
  // A rule whose RuleActions is not an object is skipped. A missing rule_id gives an empty event
  // name.
  for (const Json& rule : member(facts.policy, sd87c::kAccessRulesName)) {
    const Json& actions = member(rule, "RuleActions");
    if (!actions.is_object()) continue;
    xml += "<event" + attribute("name", scalar_text(member(rule, "rule_id"))) + ">";
    append_members(actions, xml);
    xml += "</event>";
  }
  return xml;
}

// Network authentication's: an event for each authentication rule, named by its position.
std::string ipsec_events(const DriverFacts& facts) {
  std::string xml;
  size_t index = 0;
  // Events are named auth-rule-0, auth-rule-1 and so on, in list order.
  for (const Json& rule : member(facts.policy, "auth_rules")) {
    xml += "<event" + attribute("name", "auth-rule-" + std::to_string(index++)) + ">";
    append_members(rule, xml);
    xml += "</event>";
  }
  return xml;
}

// The policy as the components keep it: its records, then a server element per server
// authentication policy, each holding its fields and the event registrations.
std::string main_answer(const DriverFacts& facts) {
  // Built once and repeated inside every server element, so each server carries the same fw and
  // ipsec registrations.
  const std::string registrations = "<section path=\"event-registration\"><section path=\"fw\"" +
                                    source_attributes(facts) + ">" + fw_events(facts) +
                                    "</section><section path=\"ipsec\"" + source_attributes(facts) + ">" +
                                    ipsec_events(facts) + "</section></section>";
  std::string xml = "<main><section path=\"auth-mod-cfg\"" + source_attributes(facts) + ">";
  // Only these three keys are written, in this order. Absent ones are left out.
  for (const char* key : {"ConfigInformation", "CurrentServerPolicy", "auth_rules"}) {
    const Json& value = member(facts.policy, key);
    if (!value.is_null()) append_named(key, value, xml);
  }
  xml += "<section path=\"servers\">";
  for (const Json& server : member(facts.policy, "server_policies")) {
    // The server's path comes from its "server" member, which also appears again among its
    // members.
    xml += "<server" + attribute("path", scalar_text(member(server, "server"))) + ">";
    append_members(server, xml);
    xml += registrations + "</server>";
  }
  return xml + "</section></section></main>";
}

// The whole configuration, each top-level key a section.
std::string full_configuration(const DriverFacts& facts) {
  std::string xml = "<full>";
  append_members(facts.policy, xml);
  return xml + "</full>";
}

// Intrusion prevention's configuration: the IDS settings, and an event for each of their switches.
std::string nips_full(const DriverFacts& facts) {
  // Null when either CurrentServerPolicy or its IDSConfig is missing. The events-list section is
  // still written, just empty.
  const Json& ids = member(member(facts.policy, "CurrentServerPolicy"), "IDSConfig");
  std::string xml = "<full>";
  if (!ids.is_null()) append_named("IDSConfig", ids, xml);
  xml += "<section path=\"event-registration-settings\"" + source_attributes(facts) +
         "><section path=\"events-list\">";
  if (ids.is_object()) {
    for (const auto& [key, value] : ids.items()) {
      // Only boolean settings become events, with true written as "1" and false as "0". Other IDS
      // settings appear only in the IDSConfig section.
      if (!value.is_boolean()) continue;
      xml += "<event" + attribute("name", key) + "><a name=\"enabled\"" +
             attribute("value", value.get<bool>() ? "1" : "0") + "/></event>";
    }
  }
  return xml + "</section></section></full>";
}

const char* status_word(ULONG status) {
  switch (status) {
    case COMPONENT_UNLOADED: return "unloaded";
    case COMPONENT_LOADED: return "loaded";
    case COMPONENT_ACTIVATED: return "activated";
    case COMPONENT_DEACTIVATED: return "deactivated";
    // Any status outside the four known values reads "unknown".
    default: return "unknown";
  }
}

std::string component_element(const RegisteredComponent& component) {
  return "<Component" + attribute("number", std::to_string(component.number)) +
         attribute("instance", std::to_string(component.instance)) + attribute("status", status_word(component.status)) +
         "/>";
}

// Matches by component number alone, so any instance counts.
bool registered(const DriverFacts& facts, ULONG number) {
  for (const RegisteredComponent& component : facts.components) {
    if (component.number == number) return true;
  }
  return false;
}

std::string component_status(const DriverFacts& facts, ULONG number) {
  // Enabled is true when any instance of the number is registered. One Component element follows
  // for each such instance.
  std::string xml = std::string("<ComponentStatus><Enabled>") + (registered(facts, number) ? "true" : "false") +
                    "</Enabled>";
  for (const RegisteredComponent& component : facts.components) {
    if (component.number == number) xml += component_element(component);
  }
  return xml + "</ComponentStatus>";
}

// The counts of what the component works with, then every registered component.
std::string status_answer(std::u16string_view component, const DriverFacts& facts) {
  std::string xml = "<answer><section path=\"status\">";
  // FW counts access rules, NETAUTH counts authentication rules and server policies, and any other
  // component the IDS signatures. The list of every registered component follows in every case.
  if (component == u"FW") {
    xml += "<AccessRules>" + std::to_string(member(facts.policy, sd87c::kAccessRulesName).size()) + "</AccessRules>";
  } else if (component == u"NETAUTH") {
    xml += "<AuthRules>" + std::to_string(member(facts.policy, "auth_rules").size()) + "</AuthRules><ServerPolicies>" +
           std::to_string(member(facts.policy, "server_policies").size()) + "</ServerPolicies>";
  } else {
    xml += "<Signatures>" + std::to_string(facts.ids_signatures) + "</Signatures>";
  }
  for (const RegisteredComponent& registered_component : facts.components) xml += component_element(registered_component);
  return xml + "</section></answer>";
}

std::string knowledge_base_info(const DriverFacts& facts) {
  std::string xml = "<KnowledgeBaseInfo><Signatures>" + std::to_string(facts.ids_signatures) + "</Signatures>";
  // The Base element appears only when the registry gave a non-empty IDS base value.
  if (!facts.ids_base.empty()) xml += "<Base" + attribute("value", facts.ids_base) + "/>";
  return xml + "</KnowledgeBaseInfo>";
}

peers::rovan::Answer text_answer(std::string xml) {
  peers::rovan::Answer answer;
  answer.type = 2;
  answer.bytes = std::move(xml);
  return answer;
}

// Without a policy the configuration requests fail as a missing file would.
peers::rovan::Answer policy_answer(const DriverFacts& facts, std::string (*make)(const DriverFacts&)) {
  // The policy is null when the registry names no policy, holds no blob under that name, or the
  // blob does not dump.
  if (facts.policy.is_null()) {
    peers::rovan::Answer answer;
    answer.kind = peers::rovan::AnswerKind::fail;
    answer.code = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return answer;
  }
  return text_answer(make(facts));
}

NTSTATUS collect(const ComponentDescriptor* descriptor, PVOID context) {
  // Records number and instance from the enumeration. The status starts at 0 and is filled in by
  // read_driver_facts.
  static_cast<std::vector<RegisteredComponent>*>(context)->push_back({descriptor->number, descriptor->instance, 0});
  return STATUS_SUCCESS;
}

}  // namespace

// NETPROTECTION is not listed here. live_component handles it before calling this.
std::optional<ULONG> activity_component(std::u16string_view component) {
  if (component == u"FW") return COMPONENT_VCONN_HELPER;
  if (component == u"NETAUTH") return COMPONENT_AUTH_SVC_SERVICE;
  if (component == u"NIPS") return COMPONENT_NETPKTDRV_CONTROL;
  return std::nullopt;
}

// NETPROTECTION gets only "full" and leaves the activity as it is. FW and NETAUTH get
// ComponentStatus, status and main. NIPS gets ComponentStatus, status, KnowledgeBaseInfo and full.
// Any other name gets nullopt.
std::optional<peers::rovan::ComponentFixture> live_component(std::u16string_view component, const DriverFacts& facts) {
  peers::rovan::ComponentFixture fixture;
  if (component == u"NETPROTECTION") {
    fixture.answers.emplace(u"full", policy_answer(facts, full_configuration));
    return fixture;
  }
  const std::optional<ULONG> number = activity_component(component);
  if (!number) return std::nullopt;
  // Activity follows registration of the mapped number, not its loaded or activated status.
  fixture.activity = registered(facts, *number) ? peers::rovan::Activity::active : peers::rovan::Activity::inactive;
  fixture.answers.emplace(u"ComponentStatus", text_answer(component_status(facts, *number)));
  fixture.answers.emplace(u"status", text_answer(status_answer(component, facts)));
  if (component == u"NIPS") {
    fixture.answers.emplace(u"KnowledgeBaseInfo", text_answer(knowledge_base_info(facts)));
    fixture.answers.emplace(u"full", policy_answer(facts, nips_full));
  } else {
    fixture.answers.emplace(u"main", policy_answer(facts, main_answer));
  }
  return fixture;
}

DriverFacts read_driver_facts(const DriverImage& corbel) {
  DriverFacts facts;
  // Enumeration comes first, so the status loop below walks only components that were enumerated.
  corbel.routine<decltype(Component_Mgmt_Enum_Components)>("Component_Mgmt_Enum_Components")(&collect,
                                                                                             &facts.components);
  auto* get_status = corbel.routine<decltype(Component_Mgmt_Get_Status)>("Component_Mgmt_Get_Status");
  for (RegisteredComponent& component : facts.components) {
    const ComponentDescriptor descriptor = {component.number, 0, component.instance};
    ULONG status = COMPONENT_UNLOADED;
    // On a failed query the component keeps the 0 it was collected with.
    if (NT_SUCCESS(get_status(&descriptor, &status))) component.status = status;
  }

  AuthModCfg* cfg = nullptr;
  // When no snapshot can be had, the signature count keeps its default.
  if (NT_SUCCESS(corbel.routine<decltype(Config_Get_Active_Cfg)>("Config_Get_Active_Cfg")(&cfg))) {
    facts.ids_signatures = corbel.routine<decltype(SigIDS_GetSignatureCount)>("SigIDS_GetSignatureCount")(cfg);
    corbel.routine<decltype(Config_Release_Cfg)>("Config_Release_Cfg")(&cfg);
  }

  const platform::Registry& registry = platform::registry();
  // A missing registry value reads as an empty string.
  facts.ids_base = registry.get_sz(kCorbelParametersKeyUtf8, sd87c::kIDSBasesPointer).value_or("");
  facts.policy_name = registry.get_sz(kCorbelParametersKeyUtf8, sd87c::kPointerValue).value_or("");
  // With no policy name, the policy stays null, so every configuration request fails as a missing
  // file.
  if (facts.policy_name.empty()) return facts;
  const std::optional<std::vector<uint8_t>> blob = registry.get_binary(kCorbelParametersKeyUtf8, facts.policy_name);
  if (!blob) return facts;
  try {
    facts.policy = sd87c::dump_blob(*blob);
  } catch (const std::exception&) {
    facts.policy = nullptr;  // a blob Corbel may still hold, but that does not dump: no configuration
  }
  return facts;
}

}  // namespace nphost
