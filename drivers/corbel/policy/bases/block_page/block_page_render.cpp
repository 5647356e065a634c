// The rendering of the block page: the fragments of the base's page list in order, literals as
// they are or inflated, the blocked URL escaped for a URL or for HTML.
//
// Kernel mode, up to DISPATCH_LEVEL: a private non-paged work block, no locks.

#include <cstring>

#include "policy/bases/block_page/block_page.h"
#include "common/auto_init.h"
#include "common/memory.h"
#include "corbel/decompress.h"
#include "km/status.h"

namespace {

constexpr char kBuiltInPage[] = "<html><body>URL BLOCKED</body></html>";

// The output block, and where the URL text is cut: the escaping of the byte that reaches the cut
// completes, and the longest escaping (6 bytes) still fits.
constexpr ULONG kOutputSize = 16384;
constexpr ULONG kUrlCut = 16374;

struct WorkBlock {
  UCHAR output[kOutputSize];
  DecompressCtx inflater;
};

FixedAlloc work_blocks = {NonPagedPool, sizeof(WorkBlock), km::pool_tag("tbpu"), 0};

// The writer and the status of its last call.
struct PageWriter {
  PVOID context;
  BlockPageWriter write;
  NTSTATUS last;
};

NTSTATUS write(PageWriter* writer, const VOID* data, ULONG64 length) {
  writer->last = writer->write(writer->context, data, length);
  return writer->last;
}

NTSTATUS write_inflated(PVOID context, PVOID data, ULONG64 length) {
  return write(static_cast<PageWriter*>(context), data, length);
}

// Inflates a raw deflate literal, each full output block and the rest to the writer. A stream
// that cannot start writes nothing; an inflate error ends only this fragment.
NTSTATUS write_compressed(WorkBlock* work, PageWriter* writer, const BlockPageFragment& fragment) {
  Decompress_InitContext(kDecompressRawDeflate, work->output, kOutputSize, &work->inflater);
  // A literal's data lies in one record, whose size stays below 2^30.
  NTSTATUS status = Decompress_ProcessChunk(&work->inflater, fragment.data, static_cast<ULONG>(fragment.length),
                                            kDecompressFinish, write_inflated, writer);
  Decompress_ClearContext(&work->inflater);
  return status;
}

// What a byte becomes in a URL of `kind`, written at `out`; its length.
ULONG escape(UCHAR kind, UCHAR byte, UCHAR* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* reference = nullptr;
  if (kind == kHTTPBlockPageUrlPercent) {
    const bool escaped = byte > 127 || byte == ' ' || byte == '"' || byte == '%' || byte == '\'' || byte == '+' ||
                         byte == '<' || byte == '>';
    if (escaped) {
      out[0] = '%';
      out[1] = kHex[byte >> 4];
      out[2] = kHex[byte & 15];
      return 3;
    }
  } else {
    switch (byte) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&quot;";
        break;
      case '\'':
        reference = "&#x27;";
        break;
      case '/':
        reference = "&#x2F;";
        break;
      default:
        break;
    }
  }
  if (reference == nullptr) {
    out[0] = byte;
    return 1;
  }
  const ULONG length = static_cast<ULONG>(std::strlen(reference));
  std::memcpy(out, reference, length);
  return length;
}

// Appends `part` (or `fallback` when it is empty) escaped by `kind`, up to the cut.
void append_escaped(UCHAR kind, const BlockedUrlPart& part, const char* fallback, UCHAR* out, ULONG* used) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(part.length != 0 ? part.data : fallback);
  const ULONG64 length = part.length != 0 ? part.length : std::strlen(fallback);
  for (ULONG64 n = 0; n < length && *used < kUrlCut; ++n) *used += escape(kind, bytes[n], out + *used);
}

// The URL text in the work block, with one writer call.
NTSTATUS write_url(WorkBlock* work, PageWriter* writer, UCHAR kind, const BlockedUrl& url) {
  ULONG used = 0;
  append_escaped(kind, url.scheme, "http", work->output, &used);
  for (const char c : {':', '/', '/'}) {
    if (used < kUrlCut) work->output[used++] = static_cast<UCHAR>(c);
  }
  append_escaped(kind, url.host, "n/a", work->output, &used);
  append_escaped(kind, url.path, "", work->output, &used);
  return write(writer, work->output, used);
}

bool part_sound(const BlockedUrlPart& part) { return part.length == 0 || part.data != nullptr; }

}  // namespace

GVI_FIXED_ALLOC("tbpu", work_blocks);

extern "C" {

BOOLEAN HTTPBlockedPageData_IsEmpty(const HTTPBlockedPageData* base) {
  return base == nullptr || base->lists[0].count == 0;
}

NTSTATUS HTTPBlockedPageData_RenderPage(const HTTPBlockedPageData* base, const BlockedUrl* url, PVOID context,
                                        BlockPageWriter writer) {
  if (url == nullptr || writer == nullptr || !part_sound(url->scheme) || !part_sound(url->host) ||
      !part_sound(url->path)) {
    return STATUS_INVALID_PARAMETER;
  }
  PageWriter page = {context, writer, STATUS_SUCCESS};
  if (HTTPBlockedPageData_IsEmpty(base)) return write(&page, kBuiltInPage, sizeof kBuiltInPage - 1);
  auto* work = static_cast<WorkBlock*>(fixed_alloc(&work_blocks));
  if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const BlockPageFragments& fragments = base->lists[0];
  for (ULONG64 n = 0; n < fragments.count; ++n) {
    const BlockPageFragment& fragment = fragments.items[n];
    const UCHAR kind = fragment.flags & kHTTPBlockPageKindMask;
    NTSTATUS status = STATUS_SUCCESS;
    if (kind == kHTTPBlockPageLiteral && (fragment.flags & kHTTPBlockPageCompressed) != 0) {
      status = write_compressed(work, &page, fragment);
    } else if (kind == kHTTPBlockPageLiteral) {
      status = write(&page, fragment.data, fragment.length);
    } else if (kind == kHTTPBlockPageUrlPercent || kind == kHTTPBlockPageUrlHtml) {
      // A URL the writer refuses does not end the page.
      write_url(work, &page, kind, *url);
    }
    if (!NT_SUCCESS(status)) break;
  }
  fixed_free(&work_blocks, work);
  return page.last;
}

}  // extern "C"
