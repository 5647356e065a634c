/*
 * Turns a component's data-request answers into its report document. Build runs the builder's
 * table through ExecuteDataRequests and throws the last failure's code when no result succeeded.
 * Otherwise it grafts every successful result in list order: the element the row's source path
 * names in the answer gives its child elements and its "source" and "sourceName" attributes to the
 * element the target path names under the report's root, and then the row's post-processor runs.
 * The component builders differ only in their static tables.
 */
#include "tallyrin/report_builders.h"

#include <string>

#include "um_common/hrxex.h"
#include "um_common/log.h"
#include "um_common/out_of_memory.h"

namespace {

constexpr ReportPostProcessor kNipsInactive = {nullptr, &NipsInactiveOnGrafted};
constexpr ReportPostProcessor kNipsAudit = {nullptr, &NipsAuditOnGrafted};

constexpr char kAttributeSource[] = "source";
constexpr char kAttributeSourceName[] = "sourceName";

// The element a target path names under the root, made (and appended last) where missing.
tinyxml2::XMLElement* TargetElement(tinyxml2::XMLDocument& report, const char* targetPath) {
  // Expects the report's root element to exist already; BuildAndAppend inserts it before Build
  // runs.
  tinyxml2::XMLElement* target = report.FirstChildElement();
  std::vector<std::string> components;
  SplitRequestPath(targetPath, components);
  for (const std::string& component : components) {
    // Matching by name and taking the first such child, then appending new ones last, lets rows
    // share prefixes: "b/x", "a/y", "b/z" give one b holding x and z, followed by a.
    tinyxml2::XMLElement* child = target->FirstChildElement(component.c_str());
    if (child == nullptr) child = target->InsertNewChildElement(component.c_str());
    target = child;
  }
  return target;
}

void Graft(ReportRequestState& state, DataRequestResult& result) {
  tinyxml2::XMLDocument& report = state.context->report;
  tinyxml2::XMLElement* target = TargetElement(report, result.row->targetPath);
  // A null or empty source path gives no components, so the answer's root element becomes the
  // source.
  tinyxml2::XMLElement* source = ResolveNodePath(result.answer.FirstChildElement(), result.row->sourcePath);
  if (source != nullptr) {
    // Only child elements are cloned. Text and comments directly under the source are dropped,
    // while DeepClone keeps those inside each copied element.
    for (const tinyxml2::XMLElement* child = source->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
      target->InsertEndChild(child->DeepClone(&report));
    }
    for (const tinyxml2::XMLAttribute* attribute = source->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
      const std::string_view name = attribute->Name();
      if (name == kAttributeSource || name == kAttributeSourceName) target->SetAttribute(attribute->Name(), attribute->Value());
    }
  }
  // Runs after the target is made, even when the source did not resolve, passing a null source.
  if (result.row->postProcessor != nullptr && result.row->postProcessor->onGrafted != nullptr) {
    result.row->postProcessor->onGrafted(&state, target, source);
  }
}

template <size_t Count>
constexpr DataRequestTable TableOf(const DataRequest (&rows)[Count]) {
  return {rows, Count};
}

}  // namespace

void CReportBuilderBase::Build(ReportBuildContext* context) {
  ReportRequestState state{context, 0};
  std::list<DataRequestResult> results = ExecuteDataRequests(*this, state);
  // Later failures replace earlier ones, so a list failing with E_FAIL then E_OUTOFMEMORY throws
  // E_OUTOFMEMORY. List nodes don't move, so the pointer stays valid.
  const DataRequestResult* lastFailure = nullptr;
  bool anySucceeded = false;
  for (const DataRequestResult& result : results) {
    if (FAILED(result.code)) {
      lastFailure = &result;
    } else {
      anySucceeded = true;
    }
  }
  // An empty result list throws nothing and leaves the root empty.
  if (!anySucceeded && lastFailure != nullptr) {
    UM_LOG(3) << u"There is no successful data requests. Returning error: " << static_cast<LONG>(lastFailure->code);
    AtlThrow(lastFailure->code);
  }
  for (DataRequestResult& result : results) {
    if (SUCCEEDED(result.code)) Graft(state, result);
  }
}

const DataRequestTable& CReportBuilderFW::GetRequestTable() {
  // Function-local statics, built once and shared by every builder of this type.
  static constexpr DataRequest kRows[] = {
      {0x10000, u"ComponentStatus", "state/ComponentStatus", nullptr, nullptr},
      {0x10100, u"status", "state/status", "Node:status", nullptr},
      {0x40301, u"full", "config/full", nullptr, nullptr},
      {0x20101, u"main", "audit", "Node:auth-mod-cfg/Node:servers/Node:current/Node:event-registration/Node:fw", nullptr},
  };
  static const DataRequestTable kTable = TableOf(kRows);
  return kTable;
}

const DataRequestTable& CReportBuilderNETAUTH::GetRequestTable() {
  static constexpr DataRequest kRows[] = {
      {0x10000, u"ComponentStatus", "state/ComponentStatus", nullptr, nullptr},
      {0x10100, u"status", "state/status", "Node:status", nullptr},
      {0x40101, u"main", "config/main", nullptr, nullptr},
      {0x20101, u"main", "audit", "Node:auth-mod-cfg/Node:servers/Node:current/Node:event-registration/Node:ipsec",
       nullptr},
  };
  static const DataRequestTable kTable = TableOf(kRows);
  return kTable;
}

const DataRequestTable& CReportBuilderNIPS::GetRequestTable() {
  static constexpr DataRequest kRows[] = {
      {0x10800, u"ComponentStatus", "state/ComponentStatus", nullptr, nullptr},
      {0x11000, u"", "state/ComponentStatus", "", &kNipsInactive},
      {0x10800, u"KnowledgeBaseInfo", "state/KnowledgeBaseInfo", nullptr, nullptr},
      {0x10900, u"status", "state/status", "Node:status", nullptr},
      {0x40401, u"full", "config/full", nullptr, nullptr},
      {0x20001, u"full", "audit", "Node:event-registration-settings/Node:events-list", &kNipsAudit},
  };
  static const DataRequestTable kTable = TableOf(kRows);
  return kTable;
}

void CreateReportBuilderFW(CReportBuilderBase** builder) {
  um_common::OrOutOfMemory([builder] { *builder = new CReportBuilderFW; });
}

void CreateReportBuilderNIPS(CReportBuilderBase** builder) {
  um_common::OrOutOfMemory([builder] { *builder = new CReportBuilderNIPS; });
}

void CreateReportBuilderNETAUTH(CReportBuilderBase** builder) {
  um_common::OrOutOfMemory([builder] { *builder = new CReportBuilderNETAUTH; });
}

void NipsInactiveOnGrafted(ReportRequestState* /*state*/, tinyxml2::XMLElement* target,
                           tinyxml2::XMLElement* /*source*/) {
  target->InsertNewChildElement("Enabled")->SetText("false");
}

void NipsAuditOnGrafted(ReportRequestState* state, tinyxml2::XMLElement* target, tinyxml2::XMLElement* source) {
  // The source's parent supplies the attributes. When the source is the answer's root, its parent
  // is the document, ToElement gives null, and both attributes come out empty.
  const tinyxml2::XMLElement* parent = source != nullptr && source->Parent() != nullptr ? source->Parent()->ToElement() : nullptr;
  const char* sourceValue = parent != nullptr ? parent->Attribute(kAttributeSource) : nullptr;
  const char* sourceName = parent != nullptr ? parent->Attribute(kAttributeSourceName) : nullptr;
  // These overwrite the values Graft copied from the source itself.
  target->SetAttribute(kAttributeSource, sourceValue != nullptr ? sourceValue : "");
  target->SetAttribute(kAttributeSourceName, sourceName != nullptr ? sourceName : "");
  // Zero marks the component inactive; only then are event values replaced.
  if (state->componentActive != 0) return;
  for (tinyxml2::XMLElement* event = target->FirstChildElement(); event != nullptr; event = event->NextSiblingElement()) {
    // An event with children gets "#NaN#" as its first child's value; a childless one gets a new
    // disabled entry holding it.
    if (tinyxml2::XMLElement* first = event->FirstChildElement(); first != nullptr) {
      first->SetAttribute("value", "#NaN#");
    } else {
      tinyxml2::XMLElement* disabled = event->InsertNewChildElement("a");
      disabled->SetAttribute("name", "disabled");
      disabled->SetAttribute("value", "#NaN#");
    }
  }
}
