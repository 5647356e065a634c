#include "command.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/text.h"
#include "rovan/rovan.h"
#include "tallyrin/report.h"

namespace reporthost {

namespace {

constexpr char kUsage[] =
    "usage: reporthost <FW|NIPS|NETAUTH> <filter> <fixture directory> -name <process name>\n"
    "       reporthost -h | --help | --version\n"
    "Prints the component's report (filter: all, *, state, audit, config, or empty for all),\n"
    "with Rovan answering from the fixture directory, then the result as 0x%08X.\n";

using ReportExport = HRESULT (*)(IReportSink* sink, const WCHAR* filter);

// Prints what the library hands over.
class PrintingSink final : public IReportSink {
 public:
  PrintingSink(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void Slot0() override {}
  void Slot1() override {}
  void Slot2() override {}
  HRESULT AppendData(const WCHAR* text) override {
    out_ << platform::to_utf8(text);
    return S_OK;
  }
  HRESULT AppendMessage(const WCHAR* text) override {
    err_ << platform::to_utf8(text) << "\n";
    return S_OK;
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
};

struct Dlclose {
  void operator()(void* handle) const { dlclose(handle); }
};

int Usage(std::ostream& err, const std::string& problem) {
  err << "reporthost: " << problem << "\n" << kUsage;
  return kUsageError;
}

}  // namespace

int run(std::span<const std::string_view> arguments, const char* library, std::ostream& out, std::ostream& err) {
  if (arguments.size() == 1 && (arguments[0] == "-h" || arguments[0] == "--help")) {
    out << kUsage;
    return kDone;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    out << "reporthost " << NP_VERSION << "\n";
    return kDone;
  }
  if (arguments.size() < 5 || arguments[3] != "-name") {
    return Usage(err, "give the component, the filter, the fixture directory, then -name and the process's name");
  }
  const std::string_view component = arguments[0];
  if (component != "FW" && component != "NIPS" && component != "NETAUTH") {
    return Usage(err, "the component is FW, NIPS or NETAUTH, not \"" + std::string(component) + "\"");
  }
  const std::filesystem::path fixtures(arguments[2]);
  try {
    peers::rovan::check_fixtures(fixtures);
  } catch (const peers::rovan::MalformedFixture& malformed) {
    err << "reporthost: " << malformed.what() << "\n";
    return kInputFailed;
  }
  peers::rovan::set_fixture_directory(fixtures);
  const std::unique_ptr<void, Dlclose> loaded(dlopen(library, RTLD_NOW));
  if (loaded == nullptr) {
    err << "reporthost: " << dlerror() << "\n";
    return kInputFailed;
  }
  const std::string name = "BuildReport_" + std::string(component);
  const auto report = reinterpret_cast<ReportExport>(dlsym(loaded.get(), name.c_str()));
  if (report == nullptr) {
    err << "reporthost: " << library << " exports no " << name << "\n";
    return kInputFailed;
  }
  PrintingSink sink(out, err);
  const std::u16string filter = platform::to_utf16(arguments[1]);
  const HRESULT result = report(&sink, filter.c_str());
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(result));
  out << code << "\n";
  return result == S_OK ? kDone : kReportFailed;
}

}  // namespace reporthost
