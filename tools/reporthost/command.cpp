/*
 * Runs one reporthost command line. It checks the words and the fixture directory, points Rovan at
 * the fixtures, sets the product's install path in this process's registry, loads the library with
 * dlopen, looks up BuildReport_<component> and calls it with a sink that prints what it receives.
 * A refusal before anything is set up returns kUsageError. A library or export that cannot be
 * found, or a failing result, returns kReportFailed.
 */
#include "command.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/registry.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "rovan/rovan.h"
#include "tallyrin/report.h"
#include "um_common/message_text.h"
#include "um_common/product_key.h"

namespace reporthost {

namespace {

// Printed only after the export answers E_INVALIDARG, and kept the same as the filter list in
// kUsage.
constexpr char kFilters[] = "all, *, state, audit, config, or empty for all";
constexpr char kUsage[] =
    "usage: reporthost <FW|NIPS|NETAUTH> <filter> <fixture directory> -name <process name>\n"
    "       reporthost -h | --help | --version\n"
    "Prints the component's report (filter: all, *, state, audit, config, or empty for all),\n"
    "with Rovan answering from the fixture directory, then the result as 0x%08X, a failure with\n"
    "its message text.\n"
    "exit status: 0 the report was made; 1 it failed, or Tallyrin or its export was not found;\n"
    "2 a bad command line, or a fixture directory that is malformed or holds no folder of the component\n";

// Where an installed host has the product's files, Lustrel's message texts among them: the build
// puts them in its sandbox (peers/lustrel), under the folder examples/registry/base.reg names.
constexpr char kProductInstallPath[] = "C:\\Program Files\\Halvorn\\Tellmark\\Network Protection\\";

// The product key's "ProductInstallPath" in this process's registry, as the installation sets it,
// so that the library's messages come from Lustrel.
void install_product(const std::filesystem::path& installed) {
  platform::set_sandbox_root(installed);
  platform::registry().put_sz("HKLM\\" + platform::to_utf8(um_common::kProductKey), "ProductInstallPath",
                              kProductInstallPath);
}

// "0x%08X", followed for a failure by its message text.
std::string result_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(result));
  // Success prints only the code. A failure such as 0x80070057 is followed by ": " and its message
  // text. The 16-byte buffer holds "0x", eight digits and the NUL.
  if (result == S_OK) return code;
  return std::string(code) + ": " + MessageTextForOutput(result);
}

using ReportExport = HRESULT (*)(IReportSink* sink, const WCHAR* filter);

// Prints what the library hands over.
class PrintingSink final : public IReportSink {
 public:
  PrintingSink(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  // The sink gives these three slots no behavior.
  void Slot0() override {}
  void Slot1() override {}
  void Slot2() override {}
  // No line break is added, so the report's pieces are joined exactly as the library hands them
  // over. Each message, by contrast, ends with its own line break on the error output.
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
  // The deleter for the loaded handle, so the library is closed on every return after a successful
  // load, including after the export has run.
  void operator()(void* handle) const { dlclose(handle); }
};

int Usage(std::ostream& err, const std::string& problem) {
  err << "reporthost: " << problem << "\n" << kUsage;
  return kUsageError;
}

}  // namespace

int run(std::span<const std::string_view> arguments, const Installation& installation, std::ostream& out,
        std::ostream& err) {
  // Help and version are recognized only when they are the sole word.
  if (arguments.size() == 1 && (arguments[0] == "-h" || arguments[0] == "--help")) {
    out << kUsage;
    return kDone;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    out << "reporthost " << NP_VERSION << "\n";
    return kDone;
  }
  // At least five words, with "-name" as the fourth. Words after the fifth pass this check, so "FW
  // all dir reports -name" is refused, but a process name longer than one word is accepted.
  if (arguments.size() < 5 || arguments[3] != "-name") {
    return Usage(err, "give the component, the filter, the fixture directory, then -name and the process's name");
  }
  const std::string_view component = arguments[0];
  if (component != "FW" && component != "NIPS" && component != "NETAUTH") {
    return Usage(err, "the component is FW, NIPS or NETAUTH, not \"" + std::string(component) + "\"");
  }
  const std::filesystem::path fixtures(arguments[2]);
  try {
    // The fixtures are checked before the component's folder, so a malformed file is reported even
    // when that folder exists.
    peers::rovan::check_fixtures(fixtures);
  } catch (const peers::rovan::MalformedFixture& malformed) {
    err << "reporthost: " << malformed.what() << "\n";
    return kUsageError;
  }
  // Rovan takes a component without a folder for one that offers no reporting; here it is a
  // fixture directory that holds nothing for the component asked for.
  const std::filesystem::path answers = fixtures / std::string(component);
  // The error_code overload turns an unreadable path into "does not exist" rather than an
  // exception.
  if (std::error_code error; !std::filesystem::is_directory(answers, error)) {
    err << "reporthost: " << answers.string() << " does not exist: the fixture directory holds no answers of "
        << component << "\n";
    return kUsageError;
  }
  // Rovan and the registry are set up only after every check has passed, so a refused command line
  // loads nothing and makes no Rovan calls.
  peers::rovan::set_fixture_directory(fixtures);
  install_product(installation.sandbox);
  const std::unique_ptr<void, Dlclose> loaded(dlopen(installation.library, RTLD_NOW));
  if (loaded == nullptr) {
    err << "reporthost: " << dlerror() << "\n";
    return kReportFailed;
  }
  const std::string name = "BuildReport_" + std::string(component);
  // The export's name comes from the component, for example BuildReport_NIPS.
  const auto report = reinterpret_cast<ReportExport>(dlsym(loaded.get(), name.c_str()));
  if (report == nullptr) {
    err << "reporthost: " << installation.library << " exports no " << name << "\n";
    return kReportFailed;
  }
  PrintingSink sink(out, err);
  // The filter is passed as UTF-16; an empty argument becomes an empty string, which the filter
  // list lets stand for all.
  const std::u16string filter = platform::to_utf16(arguments[1]);
  const HRESULT result = report(&sink, filter.c_str());
  out << result_text(result) << "\n";
  if (result == E_INVALIDARG) err << "reporthost: the filters are " << kFilters << "\n";
  return result == S_OK ? kDone : kReportFailed;
}

}  // namespace reporthost
