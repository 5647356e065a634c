// The report entry points: BuildReport_FW, BuildReport_NIPS and BuildReport_NETAUTH each build one
// XML report on a component of the product and hand it to the caller's sink. A call runs wholly on
// the caller's thread and keeps nothing afterwards.
#pragma once

#include <tinyxml2.h>

#include <array>
#include <cstdint>

#include "rovan/component_proxy.h"
#include "um/types.h"

// The caller's output object. Only AppendData and AppendMessage are called, with the sink as the
// object and one zero-terminated text; their results are ignored, since their meaning is the
// caller's. Slots 0 to 2 are the caller's and never called. There is no virtual destructor: the
// sink is never deleted here, and one would take two slots of the table in this ABI.
class IReportSink {
 public:
  virtual void Slot0() = 0;
  virtual void Slot1() = 0;
  virtual void Slot2() = 0;
  // Slot 3: the finished report.
  virtual HRESULT AppendData(const WCHAR* text) = 0;
  // Slot 4: the text of the failure when the component is inactive.
  virtual HRESULT AppendMessage(const WCHAR* text) = 0;

 protected:
  ~IReportSink() = default;
};

class CReportBuilderBase;

// Makes a new builder of one class and stores it; BuildReport owns and frees it.
using ReportBuilderFactory = void (*)(CReportBuilderBase** builder);

// What each export passes to BuildReport.
struct BuildReportArgs {
  // "FW", "NIPS" or "NETAUTH".
  const WCHAR* componentName;
  ReportBuilderFactory createBuilder;
  IReportSink* sink;
  // May be null.
  const WCHAR* filter;
};

// The request categories of a filter word.
inline constexpr uint32_t kCategoryState = 0x10000;
inline constexpr uint32_t kCategoryAudit = 0x20000;
inline constexpr uint32_t kCategoryConfig = 0x40000;
inline constexpr uint32_t kCategoriesAll = kCategoryState | kCategoryAudit | kCategoryConfig;

struct ReportFilter {
  const WCHAR* word;
  uint32_t mask;
};

// The filter words, searched in order and compared exactly (letter case and blanks count); a null
// filter is the empty word.
inline constexpr std::array<ReportFilter, 6> kReportFilters = {{
    {u"", kCategoriesAll},
    {u"all", kCategoriesAll},
    {u"*", kCategoriesAll},
    {u"state", kCategoryState},
    {u"audit", kCategoryAudit},
    {u"config", kCategoryConfig},
}};

// A report call's state, which the builder fills.
struct ReportBuildContext {
  const BuildReportArgs* args;
  // Held by the call, which releases them when it ends.
  IVEXAComponentProxyV2* componentProxy;
  IVEXAComponentProxyV2* netProtectionProxy;
  // kReportFilters' mask of the filter.
  uint32_t filterMask;
  // Its only top-level node is the root element, named by the component.
  tinyxml2::XMLDocument report;
};

// Every selected request was refused because the component is inactive: the sink gets the
// message instead of a report.
inline constexpr HRESULT kComponentInactive = static_cast<HRESULT>(0x80040D03);
// A component offers no reporting (HRESULT of ERROR_NOT_SUPPORTED).
inline constexpr HRESULT kReportingNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

// Builds the report of args->componentName and hands it to the sink. S_OK when the sink got the
// report, or the message for kComponentInactive; otherwise the failure: E_INVALIDARG for a null
// sink or an unsupported filter, kReportingNotSupported when a proxy is missing, the last failing
// request's code when none succeeded, E_UNEXPECTED for any exception but an HRXEx. Every return
// is also recorded as the calling thread's error record; a failure's error object goes only
// there, the thread keeps none.
HRESULT BuildReport(const BuildReportArgs* args);

extern "C" {

__attribute__((visibility("default"))) HRESULT BuildReport_FW(IReportSink* sink, const WCHAR* filter);
__attribute__((visibility("default"))) HRESULT BuildReport_NIPS(IReportSink* sink, const WCHAR* filter);
__attribute__((visibility("default"))) HRESULT BuildReport_NETAUTH(IReportSink* sink, const WCHAR* filter);

}  // extern "C"
