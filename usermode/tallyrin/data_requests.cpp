/*
 * Fetches the data rows of a report from component proxies and turns each answer into an XML
 * document. ExecuteDataRequests asks the main component once whether it is active, then filters
 * the builder's table rows by category and activity flags. Each chosen row goes to RunRow, which
 * calls RequestData or RequestDataEx and reads the answer's bytes through ReadDataSourceText,
 * either from memory or from the file the answer names. RunRow then parses those bytes as UTF-16
 * text and hands the document to the row's post-processor. A failing row is logged and keeps its
 * HRESULT, and later rows still run; SaveReportXml prints a finished report as indented UTF-16.
 */
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "narrow_text.h"
#include "tallyrin/report_builders.h"
#include "um/file.h"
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
  // Release is called through the answer's own function table with the answer itself. unique_ptr
  // never calls the deleter for null, so a request that hands back no object releases nothing.
  void operator()(IComponentDataSource* answer) const { answer->Release(answer); }
};
using AnswerHolder = std::unique_ptr<IComponentDataSource, AnswerRelease>;

// The HRESULT of a failed file call: the thread's last Win32 error, else E_FAIL. It carries no
// error object.
[[noreturn]] void ThrowFileFailure() {
  // The error is read first, before any other call can change the thread's last error.
  const DWORD error = GetLastError();
  HRXEx failure(S_OK);
  // An error of 0 becomes E_FAIL. Both possible codes are failures, so ThrowIfFailed throws and
  // the unreachable mark below holds.
  failure.ThrowIfFailed(error > 0 ? HRESULT_FROM_WIN32(error) : E_FAIL, true);
  __builtin_unreachable();
}

// The answer's bytes taken as UTF-16 units up to the first U+0000 (an odd last byte is dropped),
// as UTF-8.
std::string AnswerText(IComponentDataSource* answer) {
  std::string bytes;
  ReadDataSourceText(answer, bytes);
  std::u16string units;
  // Dividing by 2 rounds down. For example, 9 bytes give 4 units and the odd last byte is dropped.
  um_common::OrOutOfMemory([&] { units.resize(bytes.size() / 2); });
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
  const size_t end = units.find(u'\0');
  // Cutting at the first zero also removes the terminator that text answers carry. For example,
  // the units "<a/>\0<b" become "<a/>".
  if (end != std::u16string::npos) units.resize(end);
  std::string text;
  um_common::OrOutOfMemory([&] { text = tallyrin::NarrowText(CP_UTF8, units); });
  return text;
}

void RunRow(ReportRequestState& state, DataRequestResult& result) {
  const DataRequest& row = *result.row;
  IVEXAComponentProxyV2* proxy =
      (row.flags & kRequestFromNetProtection) != 0 ? state.context->netProtectionProxy : state.context->componentProxy;
  // With a null or empty request name nothing is asked. The document stays empty, still reaches
  // the post-processor, and the row succeeds.
  if (row.requestName != nullptr && row.requestName[0] != u'\0') {
    IComponentDataSource* obtained = nullptr;
    const uint32_t kind = row.flags & kRequestKindMask;
    if (kind == kRequestKindData) {
      AtlThrow(proxy->RequestData(proxy, row.requestName, &obtained));
    } else if (kind == kRequestKindDataEx) {
      // RequestDataEx always receives a parameter block of all zero bytes.
      const uint8_t parameters[rovan::kRequestParametersSize] = {};
      AtlThrow(proxy->RequestDataEx(proxy, row.requestName, parameters, &obtained));
    } else {
      AtlThrow(kReportingNotSupported);
    }
    // The holder takes the object before anything is read, so any throw below still releases it. A
    // request call that fails throws before this line, and nothing is released for it.
    const AnswerHolder answer(obtained);
    const std::string text = AnswerText(answer.get());
    // Empty text skips parsing and leaves an empty document with S_OK. A parse failure logs the
    // parser's message and then fails the row with E_INVALIDARG.
    if (!text.empty() && result.answer.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
      const char* error = result.answer.ErrorStr();
      if (error == nullptr) error = "<NULL>";
      UM_LOG_AS(1, LogSeverity::kError)
          .AppendUtf8(kParseErrorPrefix.data(), kParseErrorPrefix.size())
          .AppendUtf8(error, std::strlen(error));
      AtlThrow(E_INVALIDARG);
    }
    // Only answers fetched by RequestDataEx are rewritten, even if a plain request carries the
    // flag.
    if ((row.flags & kRequestMarkCurrentServer) != 0 && kind == kRequestKindDataEx) {
      ResolveNodePath(result.answer.FirstChildElement(), kMarkCurrentServerPath);
    }
  }
  if (row.postProcessor != nullptr && row.postProcessor->onResult != nullptr) {
    row.postProcessor->onResult(&state, &result.answer);
  }
  // The code is set only after every step has passed, so any throw leaves the code to the caller's
  // catch.
  result.code = S_OK;
}

}  // namespace

AnswerFile::~AnswerFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

const void* GetDataSourceBuffer(IComponentDataSource* answer, uint32_t* size) {
  *size = 0;
  if (answer == nullptr) return nullptr;
  ComponentData data;
  std::memset(&data, 0, sizeof(data));
  AtlThrow(answer->GetData(answer, &data));
  switch (data.type) {
    case kAnswerBytes:
      *size = data.size;
      return data.data;
    case kAnswerText:
    case kAnswerFileName:
      // The size is given in bytes and includes the terminator. For example, u"ab" gives (2+1)*2 =
      // 6; null data keeps the size at 0.
      if (data.data != nullptr) {
        *size = static_cast<uint32_t>(
            (std::char_traits<char16_t>::length(static_cast<const char16_t*>(data.data)) + 1) * sizeof(char16_t));
      }
      return data.data;
    default:
      // Any other answer type throws E_NOTIMPL. The return after it only satisfies the compiler.
      AtlThrow(E_NOTIMPL);
      return nullptr;
  }
}

void ReadDataSourceText(IComponentDataSource* answer, std::string& stream) {
  // A request that succeeded without handing out an object ends here with E_NOTIMPL.
  if (answer == nullptr) AtlThrow(E_NOTIMPL);
  uint32_t length = 0;
  const void* data = GetDataSourceBuffer(answer, &length);
  ComponentData kind;
  std::memset(&kind, 0, sizeof(kind));
  // GetData is asked a second time, here for the type. Memory answers are appended as they are,
  // and text keeps its terminator, which AnswerText cuts off.
  AtlThrow(answer->GetData(answer, &kind));
  if (kind.type == kAnswerBytes || kind.type == kAnswerText) {
    if (length != 0) um_common::OrOutOfMemory([&] { stream.append(static_cast<const char*>(data), length); });
    return;
  }
  if (kind.type != kAnswerFileName) AtlThrow(E_NOTIMPL);
  const AnswerFile file = ReadDataSourceFile(answer);
  LARGE_INTEGER size{};
  // The size is taken once before reading. The loop reads pieces of at most kAnswerFileChunk bytes
  // and stops early if a read returns 0 bytes.
  if (!GetFileSizeEx(file.handle(), &size)) ThrowFileFailure();
  std::string chunk;
  um_common::OrOutOfMemory([&] { chunk.resize(kAnswerFileChunk); });
  uint64_t left = static_cast<uint64_t>(size.QuadPart);
  while (left != 0) {
    DWORD read = 0;
    const DWORD wanted = static_cast<DWORD>(left < kAnswerFileChunk ? left : kAnswerFileChunk);
    if (!ReadFile(file.handle(), chunk.data(), wanted, &read, nullptr)) ThrowFileFailure();
    if (read == 0) break;
    um_common::OrOutOfMemory([&] { stream.append(chunk.data(), read); });
    left -= read;
  }
}

AnswerFile ReadDataSourceFile(IComponentDataSource* answer) {
  uint32_t length = 0;
  const auto* path = static_cast<const char16_t*>(GetDataSourceBuffer(answer, &length));
  // The last error is cleared first, so a failed open that sets no error gives E_FAIL rather than
  // an older code.
  SetLastError(ERROR_SUCCESS);
  const HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowFileFailure();
  // AnswerFile owns the handle and closes it in its destructor.
  return AnswerFile(handle);
}

std::list<DataRequestResult> ExecuteDataRequests(CReportBuilderBase& builder, ReportRequestState& state) {
  const DataRequestTable& table = builder.GetRequestTable();
  IVEXAComponentProxyV2* component = state.context->componentProxy;
  // The returned HRESULT is not examined. Rows are chosen from whatever state.componentActive
  // holds afterwards, and this happens even when no row is selected.
  component->QueryActive(component, &state.componentActive);
  std::list<DataRequestResult> results;
  for (size_t index = 0; index < table.count; ++index) {
    const DataRequest& row = table.rows[index];
    // The row's flags, the context's filterMask and kRequestCategoryMask must all share a bit.
    if ((row.flags & state.context->filterMask & kRequestCategoryMask) == 0) continue;
    const bool active = state.componentActive != 0;
    // A skipped row leaves no result at all. Because this check runs before the refusal check, a
    // row that is both skipped and refused while inactive is skipped.
    if (((row.flags & kRequestSkippedWhileInactive) != 0 && !active) ||
        ((row.flags & kRequestSkippedWhileActive) != 0 && active)) {
      continue;
    }
    DataRequestResult& result = results.emplace_back();
    result.row = &row;
    if ((row.flags & kRequestRefusedWhileInactive) != 0 && !active) {
      // A refused row keeps a result with kComponentInactive and makes no request.
      result.code = kComponentInactive;
      continue;
    }
    try {
      RunRow(state, result);
    } catch (const HRXEx& failure) {
      // The flags are printed in decimal. For example, 0x40301 appears as 262913.
      UM_LOG_AS(3, LogSeverity::kError) << u"Unable to process data source '"
                                        << (row.requestName != nullptr ? row.requestName : u"<NULL>") << u"' (type: "
                                        << static_cast<LONG>(row.flags) << u"): " << failure;
      result.code = failure.code;
    }
  }
  return results;
}

std::u16string SaveReportXml(const tinyxml2::XMLDocument& report) {
  // A false compact argument gives indented output, one element per line.
  tinyxml2::XMLPrinter printer(nullptr, false);
  report.Print(&printer);
  // CStrSize counts the terminator, so 1 is subtracted; a size of 0 gives an empty view.
  const std::string_view printed(printer.CStr(),
                                 static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
  std::u16string text;
  // An empty print returns an empty string rather than going through the conversion, where a count
  // of 0 is thrown as a failure.
  if (printed.empty()) return text;
  const int bytes = static_cast<int>(printed.size());
  // The first call only measures the units needed; the second call converts into a buffer of
  // exactly that size.
  const int units = MultiByteToWideChar(CP_UTF8, 0, printed.data(), bytes, nullptr, 0);
  if (units <= 0) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  um_common::OrOutOfMemory([&] { text.assign(static_cast<size_t>(units), u'\0'); });
  if (MultiByteToWideChar(CP_UTF8, 0, printed.data(), bytes, text.data(), units) != units) {
    AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }
  return text;
}
