// nphost's live reports. See live_reports.h.

#include "live_reports.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "output/report.h"
#include "rovan/rovan.h"
#include "tallyrin/report.h"

namespace nphost {

namespace {

using ReportExport = HRESULT (*)(IReportSink* sink, const WCHAR* filter);

// Keeps what the library hands over.
class KeepingSink final : public IReportSink {
 public:
  // The three slot overrides do nothing; only the two append calls below keep text.
  void Slot0() override {}
  void Slot1() override {}
  void Slot2() override {}
  // Each call's wide text is converted to UTF-8 and appended, so a report handed over in several
  // pieces arrives joined in call order.
  HRESULT AppendData(const WCHAR* text) override {
    data += platform::to_utf8(text);
    return S_OK;
  }
  HRESULT AppendMessage(const WCHAR* text) override {
    message += platform::to_utf8(text);
    return S_OK;
  }
  std::string data;
  std::string message;
};

// Deleter for the unique_ptr in print_live_reports, so the library handle is closed on every way
// out of that function.
struct Dlclose {
  void operator()(void* handle) const { dlclose(handle); }
};

// The source stays set only while the reports are made.
class AnswerSourceScope {
 public:
  // The source is installed here and replaced with an empty one on destruction, so the lambda,
  // which refers to the caller's `facts`, is never called after print_live_reports returns;
  // copying is deleted so the reset runs once.
  explicit AnswerSourceScope(peers::rovan::AnswerSource source) { peers::rovan::set_answer_source(std::move(source)); }
  ~AnswerSourceScope() { peers::rovan::set_answer_source({}); }
  AnswerSourceScope(const AnswerSourceScope&) = delete;
  AnswerSourceScope& operator=(const AnswerSourceScope&) = delete;
};

}  // namespace

std::filesystem::path default_tallyrin_library() { return NPHOST_TALLYRIN_PATH; }

bool print_live_reports(const std::function<DriverFacts()>& facts, const std::filesystem::path& library) {
  // Installed before the library is loaded, so each proxy made during the report calls is answered
  // from a fresh facts() read.
  const AnswerSourceScope scope([&facts](std::u16string_view component) { return live_component(component, facts()); });
  // RTLD_NOW resolves all symbols at load, so an unresolvable dependency fails here with dlerror's
  // text rather than during a report call.
  const std::unique_ptr<void, Dlclose> loaded(dlopen(library.c_str(), RTLD_NOW));
  if (loaded == nullptr) return report(false, std::string("loading Tallyrin: ") + dlerror());
  bool ok = true;
  for (const char* component : {"FW", "NIPS", "NETAUTH"}) {
    const std::string name = std::string("BuildReport_") + component;
    const auto build = reinterpret_cast<ReportExport>(dlsym(loaded.get(), name.c_str()));
    // A missing export marks the run failed, but the remaining components are still tried.
    if (build == nullptr) {
      ok = report(false, library.string() + " exports no " + name);
      continue;
    }
    KeepingSink sink;
    const HRESULT result = build(&sink, u"all");
    // One call, so that no driver line printed meanwhile falls inside the report.
    std::printf("nphost: report %s: %s%s%s\n%s", component, status_text(result).c_str(),
                sink.message.empty() ? "" : ", message: ", sink.message.c_str(), sink.data.c_str());
    // `ok` is cleared by any failed report and never set back to true.
    ok &= report(result == S_OK, std::string("report ") + component);
  }
  return ok;
}

}  // namespace nphost
