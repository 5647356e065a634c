// libFuzzer target of the HTTP header parsers (Gatrel's trafficflt/http): every input is parsed as
// a request header and as a response header.
//
// A parse either refuses the input (no line: STATUS_INVALID_PARAMETER, nothing handed out) or
// hands out a record that is a block of exactly its size, whose slots lie inside it, whose header
// text is the input's first bytes (at most kHttpHeaderTextLimit), whose method is upper-case, whose
// normalised host is lower-case and whose normalised path starts with '/' and holds no "//" or dot
// segment before its query. Nothing of "trHH" is held after the record is freed.
//
// Runs inside the stand-in kernel, started once; the seeds in fuzz/corpus/http_request/ are
// headers recorded from curl and nginx on the loopback and the parsers' own cases.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "http_fuzz_checks.h"
#include "km/status.h"

namespace {

using fuzz_kernel::require;

void check_request(const HTTPRequestHeader* header, std::string_view input) {
  const ULONG var_size = header->var_size;
  ULONG used = 0;
  for (const VarFieldRef slot : header->slots) {
    http_fuzz::check_slot(slot, var_size);
    used += slot.length;
  }
  require(used == var_size, "slots that do not fill the variable area");
  http_fuzz::check_block_size(header, sizeof(HTTPRequestHeader) + var_size);
  auto slot = [header](ULONG index) {
    const VarFieldRef ref = header->slots[index];
    return http_fuzz::view(HttpRequestArea(header) + ref.offset, ref.length);
  };
  require(slot(kHttpSlotHeaderText) == input.substr(0, kHttpHeaderTextLimit), "a header text unlike the input");
  for (char c : slot(kHttpSlotMethod)) {
    require(case_table_upper_a(&g_CaseTable1251, c) == c, "a method that is not upper-case");
  }
  require(!slot(kHttpSlotScheme).empty(), "no scheme");
  http_fuzz::check_normalized_host(slot(kHttpSlotNormalizedHost));
  http_fuzz::check_normalized_path(slot(kHttpSlotNormalizedPath));
}

void check_response(const HTTPResponseHeader* header, std::string_view input) {
  const ULONG var_size = header->var_size;
  const VarFieldRef text = header->header_text;
  http_fuzz::check_slot(text, var_size);
  require(text.length == var_size, "a header text that does not fill the variable area");
  http_fuzz::check_block_size(header, sizeof(HTTPResponseHeader) + var_size);
  require(http_fuzz::view(HttpResponseArea(header) + text.offset, text.length) ==
              input.substr(0, kHttpHeaderTextLimit),
          "a header text unlike the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kernel::start_kernel_once();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  HTTPRequestHeader* request = nullptr;
  NTSTATUS status = HttpParseRequestHeader(input.data(), input.size(), &request);
  if (NT_SUCCESS(status)) {
    check_request(request, input);
    HttpFreeBlock(request);
  } else {
    require(status == STATUS_INVALID_PARAMETER && request == nullptr, "a request refused otherwise");
  }

  HTTPResponseHeader* response = nullptr;
  status = HttpParseResponseHeader(input.data(), input.size(), &response);
  if (NT_SUCCESS(status)) {
    check_response(response, input);
    HttpFreeBlock(response);
  } else {
    require(status == STATUS_INVALID_PARAMETER && response == nullptr, "a response refused otherwise");
  }
  http_fuzz::require_nothing_held();
  return 0;
}
