#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "narrow_text.h"
#include "tallyrin/report_builders.h"
#include "um/last_error.h"
#include "um/text.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"
#include "um_common/out_of_memory.h"

namespace {

// The path that marks the first server of an answer as the current one.
constexpr char kMarkCurrentServerPath[] = "Node:auth-mod-cfg/Node:servers/Node:<first>-->current";

constexpr std::string_view kParseErrorPrefix = "Error loading XML: detected XML error: ";

// The answer object of a request, released when the row is done, failed or not.
struct AnswerRelease {
  void operator()(IComponentDataSource* answer) const { answer->Release(answer); }
};
using AnswerHolder = std::unique_ptr<IComponentDataSource, AnswerRelease>;

// The answer's text, up to its first zero. Only UTF-16 texts (type 2) are read so far: any other
// type is E_NOTIMPL, as is a request that succeeded without an answer object.
std::u16string AnswerText(IComponentDataSource* answer) {
  if (answer == nullptr) AtlThrow(E_NOTIMPL);
  ComponentData data;
  std::memset(&data, 0, sizeof(data));
  AtlThrow(answer->GetData(answer, &data));
  if (data.type != 2) AtlThrow(E_NOTIMPL);
  if (data.data == nullptr) return {};
  return std::u16string(static_cast<const char16_t*>(data.data));
}

void RunRow(ReportRequestState& state, DataRequestResult& result) {
  const DataRequest& row = *result.row;
  IVEXAComponentProxyV2* proxy = (row.flags & kRequestFromNetProtection) != 0 ? state.context->netProtectionProxy
                                                                              : state.context->componentProxy;
  if (row.requestName != nullptr && row.requestName[0] != u'\0') {
    IComponentDataSource* obtained = nullptr;
    const uint32_t kind = row.flags & kRequestKindMask;
    if (kind == kRequestKindData) {
      AtlThrow(proxy->RequestData(proxy, row.requestName, &obtained));
    } else if (kind == kRequestKindDataEx) {
      const uint8_t parameters[rovan::kRequestParametersSize] = {};
      AtlThrow(proxy->RequestDataEx(proxy, row.requestName, parameters, &obtained));
    } else {
      AtlThrow(kReportingNotSupported);
    }
    const AnswerHolder answer(obtained);
    std::string text;
    um_common::OrOutOfMemory([&] { text = tallyrin::NarrowText(CP_UTF8, AnswerText(answer.get())); });
    if (!text.empty() && result.answer.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
      const char* error = result.answer.ErrorStr();
      if (error == nullptr) error = "<NULL>";
      UM_LOG_AS(1, LogSeverity::kError)
          .AppendUtf8(kParseErrorPrefix.data(), kParseErrorPrefix.size())
          .AppendUtf8(error, std::strlen(error));
      AtlThrow(E_INVALIDARG);
    }
    if ((row.flags & kRequestMarkCurrentServer) != 0 && kind == kRequestKindDataEx) {
      ResolveNodePath(result.answer.FirstChildElement(), kMarkCurrentServerPath);
    }
  }
  if (row.postProcessor != nullptr && row.postProcessor->onResult != nullptr) {
    row.postProcessor->onResult(&state, &result.answer);
  }
  result.code = S_OK;
}

}  // namespace

std::list<DataRequestResult> ExecuteDataRequests(CReportBuilderBase& builder, ReportRequestState& state) {
  const DataRequestTable& table = builder.GetRequestTable();
  IVEXAComponentProxyV2* component = state.context->componentProxy;
  component->QueryActive(component, &state.componentActive);
  std::list<DataRequestResult> results;
  for (size_t index = 0; index < table.count; ++index) {
    const DataRequest& row = table.rows[index];
    if ((row.flags & state.context->filterMask & kRequestCategoryMask) == 0) continue;
    const bool active = state.componentActive != 0;
    if (((row.flags & kRequestSkippedWhileInactive) != 0 && !active) ||
        ((row.flags & kRequestSkippedWhileActive) != 0 && active)) {
      continue;
    }
    DataRequestResult& result = results.emplace_back();
    result.row = &row;
    if ((row.flags & kRequestRefusedWhileInactive) != 0 && !active) {
      result.code = kComponentInactive;
      continue;
    }
    try {
      RunRow(state, result);
    } catch (const HRXEx& failure) {
      UM_LOG_AS(3, LogSeverity::kError) << u"Unable to process data source '"
                                        << (row.requestName != nullptr ? row.requestName : u"<NULL>") << u"' (type: "
                                        << static_cast<LONG>(row.flags) << u"): " << failure;
      result.code = failure.code;
    }
  }
  return results;
}

std::u16string SaveReportXml(const tinyxml2::XMLDocument& report) {
  tinyxml2::XMLPrinter printer(nullptr, false);
  report.Print(&printer);
  const std::string_view printed(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
  std::u16string text;
  if (printed.empty()) return text;
  const int bytes = static_cast<int>(printed.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, printed.data(), bytes, nullptr, 0);
  if (units <= 0) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  um_common::OrOutOfMemory([&] { text.assign(static_cast<size_t>(units), u'\0'); });
  if (MultiByteToWideChar(CP_UTF8, 0, printed.data(), bytes, text.data(), units) != units) {
    AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }
  return text;
}
