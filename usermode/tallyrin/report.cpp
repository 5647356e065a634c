// BuildReport and the exports. Its log lines name this file.
#include "tallyrin/report.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "narrow_text.h"
#include "tallyrin/error_info.h"
#include "tallyrin/report_builders.h"
#include "um/text.h"
#include "um_common/bstr.h"
#include "um_common/error_text.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"

namespace {

constexpr const WCHAR* kNetProtectionComponent = u"NETPROTECTION";
// At this limit or above the whole report is logged: it copies whole configurations into the log,
// so it takes a level above every one the product's lines use.
constexpr LogLevel kReportTextLevel = 6;

struct ProxyRelease {
  void operator()(IVEXAComponentProxyV2* proxy) const {
    if (proxy != nullptr) proxy->Release(proxy);
  }
};
using ProxyOwner = std::shared_ptr<IVEXAComponentProxyV2>;

// The proxy under its owner, which releases it; null when the component offers no reporting.
ProxyOwner CreateProxy(const WCHAR* component) { return ProxyOwner(CreateComponentProxyV2(component, 0), ProxyRelease{}); }

// "%#x".
std::u16string AlternateHex(HRESULT code) {
  char digits[16];
  const int length = std::snprintf(digits, sizeof(digits), "%#x", static_cast<unsigned>(code));
  return std::u16string(digits, digits + length);
}

uint32_t FilterMask(const WCHAR* filter) {
  const std::u16string_view word = filter != nullptr ? filter : u"";
  for (const ReportFilter& row : kReportFilters) {
    if (word == row.word) return row.mask;
  }
  UM_LOG_AS(3, LogSeverity::kWarn) << u"Unsupported filter: '" << word << u"'";
  AtlThrow(E_INVALIDARG);
  return 0;
}

// Steps 2 to 10 of a report call; `step` names the one under way. The builder, then the
// "NETPROTECTION" proxy, then the component's and last the document are freed on every way out.
void BuildAndAppend(const BuildReportArgs& args, const WCHAR*& step) {
  step = u"validating arguments";
  if (args.sink == nullptr) AtlThrow(E_INVALIDARG);
  step = u"parsing filter";
  ReportBuildContext context;
  context.args = &args;
  context.filterMask = FilterMask(args.filter);
  step = u"creating component";
  const ProxyOwner component = CreateProxy(args.componentName);
  const ProxyOwner netProtection = CreateProxy(kNetProtectionComponent);
  if (component == nullptr || netProtection == nullptr) {
    UM_LOG_AS(3, LogSeverity::kError) << u"Component doesn't support reporting";
    HRXEx(S_OK).ThrowIfFailed(kReportingNotSupported, true);
  }
  context.componentProxy = component.get();
  context.netProtectionProxy = netProtection.get();
  step = u"creating builder";
  CReportBuilderBase* created = nullptr;
  args.createBuilder(&created);
  const std::unique_ptr<CReportBuilderBase> builder(created);
  step = u"building report";
  const std::string rootName =
      tallyrin::NarrowText(CP_UTF8, args.componentName != nullptr ? args.componentName : u"");
  context.report.InsertEndChild(context.report.NewElement(rootName.c_str()));
  builder->Build(&context);
  step = u"saving report";
  const std::u16string text = SaveReportXml(context.report);
  step = u"appending saved data";
  args.sink->AppendData(text.c_str());
  if (stdex::singleton<CBasicFileLogger>::Instance().IsEnabled(kReportTextLevel)) {
    UM_LOG_AS(1, LogSeverity::kDbg) << u"Report result: \n" << text;
  }
}

// A failed call's answer: the message for an inactive component, else the failure with its error
// object as the thread's record.
HRESULT ReportFailure(const BuildReportArgs& args, const WCHAR* step, const HRXEx& failure) {
  UM_LOG(3) << u"[Tallyrin] BuildReport (" << step << u") failed with code " << AlternateHex(failure.code);
  const um_common::UniqueBstr text(GetErrorText(failure.code, failure.errorInfo));
  if (failure.code == kComponentInactive) {
    args.sink->AppendMessage(text.get());
    return SetThreadErrorRecord(S_OK, nullptr);
  }
  return SetErrorFromHRXEx(failure);
}

}  // namespace

HRESULT BuildReport(const BuildReportArgs* args) {
  const WCHAR* step = u"";
  try {
    UM_LOG(3) << u"[Tallyrin] Entering BuildReport(sComponent='" << args->componentName << u"'; filter='"
              << (args->filter != nullptr ? args->filter : u"<empty>") << u"')";
    try {
      BuildAndAppend(*args, step);
    } catch (const HRXEx& failure) {
      return ReportFailure(*args, step, failure);
    }
    UM_LOG(3) << u"[Tallyrin] Exiting BuildReport";
    return SetThreadErrorRecord(S_OK, nullptr);
  } catch (...) {
    try {
      UM_LOG(3) << u"[Tallyrin] BuildReport (" << step << u") unexpected fail";
      return SetThreadErrorRecord(E_UNEXPECTED, nullptr);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }
}

extern "C" {

HRESULT BuildReport_FW(IReportSink* sink, const WCHAR* filter) {
  const BuildReportArgs args{u"FW", &CreateReportBuilderFW, sink, filter};
  return BuildReport(&args);
}

HRESULT BuildReport_NIPS(IReportSink* sink, const WCHAR* filter) {
  const BuildReportArgs args{u"NIPS", &CreateReportBuilderNIPS, sink, filter};
  return BuildReport(&args);
}

HRESULT BuildReport_NETAUTH(IReportSink* sink, const WCHAR* filter) {
  const BuildReportArgs args{u"NETAUTH", &CreateReportBuilderNETAUTH, sink, filter};
  return BuildReport(&args);
}

}  // extern "C"
