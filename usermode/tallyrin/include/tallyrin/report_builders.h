// Report builders: one class per component, differing only in their request tables. The shared
// Build runs the selected requests (ExecuteDataRequests) and grafts each answer into the report
// under the row's target path.
#pragma once

#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "tallyrin/report.h"
#include "um/types.h"

// Bits of DataRequest::flags; the categories are those of report.h (kCategoryState and its kin).
enum DataRequestFlags : uint32_t {
  // Kind 0: RequestData; kind 1: RequestDataEx with an all-zero parameter block; any other kind
  // fails with kReportingNotSupported without a call.
  kRequestKindMask = 0xFF,
  kRequestKindData = 0,
  kRequestKindDataEx = 1,
  // Kind 1 only: the first server element of the answer is marked "current" before use.
  kRequestMarkCurrentServer = 0x100,
  // Asks the "NETPROTECTION" proxy instead of the component's.
  kRequestFromNetProtection = 0x200,
  // While the component is inactive the request is refused with kComponentInactive.
  kRequestRefusedWhileInactive = 0x400,
  // While the component is inactive, or active, the row is skipped (no result); both win over
  // kRequestRefusedWhileInactive.
  kRequestSkippedWhileInactive = 0x800,
  kRequestSkippedWhileActive = 0x1000,
  // A row is selected when its flags and the filter mask share a bit of these.
  kRequestCategoryMask = 0xF0000,
};

struct ReportPostProcessor;

// One row of a request table.
struct DataRequest {
  // DataRequestFlags.
  uint32_t flags;
  // Null or empty: no request is sent and the answer is an empty document.
  const WCHAR* requestName;
  // '/'-separated element names under the report's root where the answer goes.
  const char* targetPath;
  // A ResolveNodePath path in the answer whose element's children are taken; null: the answer's
  // root element.
  const char* sourcePath;
  // Null for none.
  const ReportPostProcessor* postProcessor;
};

struct DataRequestTable {
  const DataRequest* rows;
  size_t count;
};

// What one build hands to the engine and the callbacks.
struct ReportRequestState {
  ReportBuildContext* context;
  // Set by the engine from the component proxy's QueryActive; 0 when it fails.
  uint32_t componentActive;
};

struct ReportPostProcessor {
  // Right after the answer was parsed (no table row sets it).
  void (*onResult)(ReportRequestState* state, tinyxml2::XMLDocument* answer);
  // After the answer was grafted; source may be null.
  void (*onGrafted)(ReportRequestState* state, tinyxml2::XMLElement* target, tinyxml2::XMLElement* source);
};

class CReportBuilderBase {
 public:
  // Slot 0: the class's table, filled on first use (thread-safe) and never changed.
  virtual const DataRequestTable& GetRequestTable() = 0;
  // Slot 1: grafts the answers into the context's report under its root element; an HRXEx with
  // the last failure's code when requests failed and none succeeded.
  virtual void Build(ReportBuildContext* context);
  // After the two slots, so nothing visible moves: BuildReport frees builders through it.
  virtual ~CReportBuilderBase() = default;
};

class CReportBuilderFW final : public CReportBuilderBase {
 public:
  const DataRequestTable& GetRequestTable() override;
};

class CReportBuilderNIPS final : public CReportBuilderBase {
 public:
  const DataRequestTable& GetRequestTable() override;
};

class CReportBuilderNETAUTH final : public CReportBuilderBase {
 public:
  const DataRequestTable& GetRequestTable() override;
};

// The factories of the three classes (ReportBuilderFactory).
void CreateReportBuilderFW(CReportBuilderBase** builder);
void CreateReportBuilderNIPS(CReportBuilderBase** builder);
void CreateReportBuilderNETAUTH(CReportBuilderBase** builder);

// Walks down from start (may be null), one path component per level, and returns the element
// reached or null. A component "Node:<text>" matches a child by its "path" attribute, any other by
// its element name, exactly; "<first>" also matches the first child element (in attribute mode
// only when it has a "path" attribute). "<match>--><new name>" renames the child it matches (its
// "path" attribute in attribute mode, the element otherwise). A null path, or one without
// components, returns start.
tinyxml2::XMLElement* ResolveNodePath(tinyxml2::XMLElement* start, const char* path);

// Replaces parts with the non-empty texts between '/' characters of the path.
void SplitRequestPath(const char* path, std::vector<std::string>& parts);

// The intrusion-prevention table's callbacks: an "Enabled" element holding "false" for the
// inactive component; the audit element's "source" and "sourceName" from the source's parent and,
// while the component is inactive, every event's value "#NaN#".
void NipsInactiveOnGrafted(ReportRequestState* state, tinyxml2::XMLElement* target, tinyxml2::XMLElement* source);
void NipsAuditOnGrafted(ReportRequestState* state, tinyxml2::XMLElement* target, tinyxml2::XMLElement* source);

// The outcome of one selected row that was not skipped.
struct DataRequestResult {
  const DataRequest* row;
  // Empty when nothing was parsed.
  tinyxml2::XMLDocument answer;
  // 0 on success.
  HRESULT code = kReportingNotSupported;
};

// Runs the builder's table for the report call of state.context: asks the component proxy once
// whether it is active, then selects, skips, refuses and sends each row and parses its answer. A
// failing row is logged and keeps its code; the others go on. Results come in table order.
// Whatever its type, an answer's bytes are UTF-16 XML text, read up to the first U+0000; an empty
// answer is an empty document and a success.
std::list<DataRequestResult> ExecuteDataRequests(CReportBuilderBase& builder, ReportRequestState& state);

// The types of answer (ComponentData::type): a byte buffer with its size, a UTF-16 text, the UTF-16
// path of a file.
enum : uint32_t { kAnswerBytes = 1, kAnswerText = 2, kAnswerFileName = 3 };

// A file answer is copied in pieces of at most this many bytes.
inline constexpr uint32_t kAnswerFileChunk = 65536;

// The answer's data and its length in bytes (`*size`): a byte buffer its given size, a text or a
// file name its units with the terminating zero, 0 when the data is null. A null answer gives null
// and 0. GetData failing is thrown with its code, any other type as E_NOTIMPL.
const void* GetDataSourceBuffer(IComponentDataSource* answer, uint32_t* size);

// Appends the answer's bytes to `stream`: a buffer's or a text's bytes (the text's zero included), a
// file's whole content (ReadDataSourceFile). A null answer and any other type are E_NOTIMPL; a file
// that cannot be read fails with its Win32 error as an HRESULT, or E_FAIL.
void ReadDataSourceText(IComponentDataSource* answer, std::string& stream);

// The open file that a file answer names, closed when the object goes.
class AnswerFile {
 public:
  explicit AnswerFile(HANDLE handle) : handle_(handle) {}
  ~AnswerFile();
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens the file an answer names (its data as a UTF-16 path) for reading, denying others nothing.
// A failed open is thrown, without an error object, as the HRESULT of the thread's last Win32
// error, or E_FAIL when there is none.
AnswerFile ReadDataSourceFile(IComponentDataSource* answer);

// The report printed as UTF-16 text, one element a line, nested elements indented.
std::u16string SaveReportXml(const tinyxml2::XMLDocument& report);
