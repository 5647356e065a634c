// libFuzzer target of the reports' data requests: arbitrary answer bytes of each type through the
// engine and a builder into a printed report.
//
// The first byte chooses the answer's type (a byte buffer, a UTF-16 text, a file, an unsupported
// type) and the second the component and whether it is active; the rest is the answer, which every
// request of the builder's table gets. A text answer is the bytes as UTF-16 units with a zero
// added; a file answer names a file of the bytes in a sandbox of the target's own. Whatever the
// answer, the report is built (or fails as HRXEx when no request succeeds), printed, and every
// answer object is released.
//
// Links Tallyrin's code, but not Rovan's stand-in: the proxy here answers from the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/sandbox.h"
#include "tallyrin/report_builders.h"
#include "um_common/hrxex.h"

namespace {

constexpr char16_t kAnswerPath[] = u"C:\\answer.xml";
std::filesystem::path g_answerFile;

struct Input {
  uint32_t type;
  uint32_t active;
  std::string bytes;
  std::u16string text;
};

Input* g_input = nullptr;
int g_liveAnswers = 0;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

[[noreturn]] void Unserved(void* /*self*/) {
  std::fputs("report_answer_fuzz: a slot that is not served was called\n", stderr);
  std::abort();
}

struct Answer {
  IComponentDataSource row;
};

void ReleaseAnswer(IComponentDataSource* self) {
  delete reinterpret_cast<Answer*>(self);
  --g_liveAnswers;
}

HRESULT GetData(IComponentDataSource* /*self*/, ComponentData* data) {
  data->type = g_input->type;
  if (g_input->type == kAnswerText) {
    data->data = g_input->text.c_str();
  } else if (g_input->type == kAnswerFileName) {
    data->data = kAnswerPath;
  } else {
    data->data = g_input->bytes.data();
    data->size = static_cast<uint32_t>(g_input->bytes.size());
  }
  return S_OK;
}

HRESULT Answering(IComponentDataSource** answer) {
  ++g_liveAnswers;
  *answer = &(new Answer{IComponentDataSource{&ReleaseAnswer, &Unserved, &GetData}})->row;
  return S_OK;
}

void ReleaseProxy(IVEXAComponentProxyV2* /*self*/) {}

HRESULT QueryActive(IVEXAComponentProxyV2* /*self*/, uint32_t* active) {
  *active = g_input->active;
  return S_OK;
}

HRESULT RequestData(IVEXAComponentProxyV2* /*self*/, const WCHAR* /*request*/, IComponentDataSource** answer) {
  return Answering(answer);
}

HRESULT RequestDataEx(IVEXAComponentProxyV2* /*self*/, const WCHAR* /*request*/, const void* /*parameters*/,
                      IComponentDataSource** answer) {
  return Answering(answer);
}

IVEXAComponentProxyV2 g_proxy{&ReleaseProxy, &Unserved, &Unserved,    &Unserved, &Unserved,     &Unserved,
                              &QueryActive,  &Unserved, &RequestData, &Unserved, &RequestDataEx};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  char root[] = "/tmp/report_answer_fuzz.XXXXXX";
  require(mkdtemp(root) != nullptr, "no sandbox directory");
  platform::set_sandbox_root(root);
  std::atexit([] { std::filesystem::remove_all(platform::sandbox()->root()); });
  g_answerFile = *platform::sandbox()->map(kAnswerPath);
  std::filesystem::create_directories(g_answerFile.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr uint32_t kTypes[] = {kAnswerBytes, kAnswerText, kAnswerFileName, 7};
  Input input{kTypes[data[0] % 4],
              static_cast<uint32_t>(data[1] & 1),
              std::string(reinterpret_cast<const char*>(data) + 2, size - 2),
              {}};
  input.text.resize(input.bytes.size() / 2);
  if (!input.text.empty()) std::memcpy(input.text.data(), input.bytes.data(), input.text.size() * 2);
  if (input.type == kAnswerFileName) std::ofstream(g_answerFile, std::ios::binary | std::ios::trunc) << input.bytes;
  g_input = &input;

  CReportBuilderBase* builder = nullptr;
  static constexpr const char* kRoots[] = {"FW", "NIPS", "NETAUTH"};
  const unsigned component = (data[1] >> 1) % 3;
  if (component == 0) CreateReportBuilderFW(&builder);
  if (component == 1) CreateReportBuilderNIPS(&builder);
  if (component == 2) CreateReportBuilderNETAUTH(&builder);
  ReportBuildContext context;
  context.args = nullptr;
  context.componentProxy = &g_proxy;
  context.netProtectionProxy = &g_proxy;
  context.filterMask = kCategoriesAll;
  context.report.InsertEndChild(context.report.NewElement(kRoots[component]));
  try {
    builder->Build(&context);
    const std::u16string printed = SaveReportXml(context.report);
    require(!printed.empty(), "a built report prints its root at least");
  } catch (const HRXEx&) {
    // Every request failed: the report call would return the last failure's code.
  }
  delete builder;
  require(g_liveAnswers == 0, "every answer object is released");
  g_input = nullptr;
  return 0;
}
