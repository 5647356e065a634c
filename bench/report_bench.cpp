// Tallyrin's reports of large answers, the Rovan stand-in answering from memory:
//   - a firewall configuration report of a 5 MB (or 64 KB) configuration answer, and an intrusion-prevention
//     audit report of a 10000-event answer: the builder's Build (the request, the answer read and
//     parsed, its part grafted) and SaveReportXml (printed and turned into UTF-16), against tinyxml2
//     parsing and printing the same text alone (ratio_to_tinyxml2);
//   - a 50 MB (or 1 MB) answer naming a file: ReadDataSourceText copying it through the stand-in's file calls,
//     against a plain read of the file (ratio_to_plain_read).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "base/sandbox.h"
#include "base/text.h"
#include "batch_compare.h"
#include "rovan/component_proxy.h"
#include "rovan/rovan.h"
#include "sandbox_run.h"
#include "tallyrin/report.h"
#include "tallyrin/report_builders.h"

namespace {

constexpr size_t kAuditEvents = 10000;
constexpr char16_t kAnswerFile[] = u"C:\\answers\\large.xml";

// Every component the stand-in is asked for is active and answers "full" with `answer`.
void AnswerFullWith(peers::rovan::Answer answer) {
  peers::rovan::set_answer_source([answer = std::move(answer)](std::u16string_view) {
    peers::rovan::ComponentFixture fixture;
    fixture.answers.emplace(u"full", answer);
    return std::optional<peers::rovan::ComponentFixture>(std::move(fixture));
  });
}

peers::rovan::Answer TextAnswer(std::string text) {
  peers::rovan::Answer answer;
  answer.type = kAnswerText;
  answer.bytes = std::move(text);
  return answer;
}

// One report call's builder work on the stand-in's proxies: the printed report's length in units.
size_t BuildAndSave(CReportBuilderBase& builder, const char* component, uint32_t filterMask) {
  ReportBuildContext context;
  context.args = nullptr;
  context.componentProxy = CreateComponentProxyV2(platform::to_utf16(component).c_str(), 0);
  context.netProtectionProxy = CreateComponentProxyV2(u"NETPROTECTION", 0);
  context.filterMask = filterMask;
  context.report.InsertEndChild(context.report.NewElement(component));
  size_t printed = 0;
  try {
    builder.Build(&context);
    printed = SaveReportXml(context.report).size();
  } catch (...) {
    printed = 0;
  }
  context.componentProxy->Release(context.componentProxy);
  context.netProtectionProxy->Release(context.netProtectionProxy);
  return printed;
}

// tinyxml2 alone over the same text: parsed, then printed as the report is.
size_t ParseAndPrint(const std::string& text) {
  tinyxml2::XMLDocument document;
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return 0;
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return static_cast<size_t>(printer.CStrSize());
}

void CompareReport(benchmark::State& state, CReportBuilderBase& builder, const char* component, uint32_t filterMask,
                   const std::string& text) {
  AnswerFullWith(TextAnswer(text));
  size_t ours = 0;
  size_t reference = 0;
  bench_support::compare_batches(
      state, 1, "report", "tinyxml2", [&] { ours = BuildAndSave(builder, component, filterMask); },
      [&] { reference = ParseAndPrint(text); });
  peers::rovan::set_answer_source({});
  // The report holds the answer's part: about as long as tinyxml2's print of the whole answer.
  if (ours == 0 || reference == 0 || ours < reference / 2) state.SkipWithError("the report lacks the answer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ConfigurationReport(benchmark::State& state) {
  CReportBuilderFW builder;
  CompareReport(state, builder, "FW", kCategoryConfig,
                peers::rovan::generated_configuration(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ConfigurationReport)
    ->ArgName("bytes")
    ->Arg(64 << 10)
    ->Arg(5 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AuditReport(benchmark::State& state) {
  CReportBuilderNIPS builder;
  CompareReport(state, builder, "NIPS", kCategoryAudit, peers::rovan::generated_events(kAuditEvents));
}
BENCHMARK(BM_AuditReport)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FileAnswer(benchmark::State& state) {
  const std::filesystem::path file = *platform::sandbox()->map(kAnswerFile);
  std::filesystem::create_directories(file.parent_path());
  {
    std::string content = peers::rovan::generated_configuration(static_cast<size_t>(state.range(0)));
    std::ofstream(file, std::ios::binary) << content;
  }
  peers::rovan::Answer answer;
  answer.type = kAnswerFileName;
  answer.windowsPath = kAnswerFile;
  AnswerFullWith(std::move(answer));
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"NIPS", 0);
  size_t ours = 0;
  size_t reference = 0;
  bench_support::compare_batches(
      state, 1, "answer_file", "plain_read",
      [&] {
        IComponentDataSource* source = nullptr;
        if (proxy->RequestData(proxy, u"full", &source) != S_OK) return;
        std::string stream;
        try {
          ReadDataSourceText(source, stream);
        } catch (...) {
          stream.clear();
        }
        source->Release(source);
        ours = stream.size();
      },
      [&] {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        std::string content(static_cast<size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(content.data(), static_cast<std::streamsize>(content.size()));
        reference = static_cast<size_t>(in.gcount());
      });
  proxy->Release(proxy);
  peers::rovan::set_answer_source({});
  std::filesystem::remove(file);
  if (ours == 0 || ours != reference) state.SkipWithError("the answer was not copied whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reference));
}
BENCHMARK(BM_FileAnswer)->ArgName("bytes")->Arg(1 << 20)->Arg(50 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path sandbox;
  return bench_support::run_in_sandbox(argc, argv, "report_bench", sandbox);
}
