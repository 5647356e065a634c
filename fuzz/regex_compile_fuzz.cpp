// libFuzzer target of the stored regular expressions from pattern text on: the input's pattern
// compiled by pcre_compile (as the policy service compiles it), saved and loaded through the
// serialization helpers, and run with SRE_Match_Simple over the input's subject, in place and as
// loaded. The compiled program is never fuzzed itself: it stays trusted as PCRE's own output.
//
//   - a pattern that compiles saves into a buffer of its size, loads back byte for byte and passes
//     the in-place check;
//   - the stored and the loaded pattern answer alike, a match's span lies within the subject;
//   - after Corbel unloads, the pool holds what it held before the input (fuzz/corbel_run.h).
//
// Input layout: content_testing::read_regex_input; seeds in fuzz/corpus/regex_compile/ are
// content_testing::sample_regex_inputs.

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corbel/regex.h"
#include "corbel_run.h"
#include "testing/content/fuzz_samples.h"

namespace {

using fuzz_corbel::require;

void run(const content_testing::RegexFuzzInput& input) {
  const char* error = nullptr;
  int error_offset = 0;
  pcre* compiled = pcre_compile(input.pattern.c_str(), input.compile_options, &error, &error_offset, nullptr);
  if (compiled == nullptr) return;
  const ULONG size = pcre_re_get_serialization_size(compiled);
  std::vector<uint8_t> saved(size);
  require(pcre_re_save_to(compiled, size, saved.data()) == 0, "a compiled pattern saves into its size");
  require(size < 1 || pcre_re_save_to(compiled, size - 1, saved.data()) == -6, "one byte less is too small");
  pcre_call_free(compiled);

  require(pcre_validate_and_use_inmem_serialized(size, saved.data(), nullptr) == 0, "a saved pattern is valid");
  VOID* loaded = nullptr;
  require(pcre_re_load_from(size, saved.data(), &loaded) == 0, "a saved pattern loads");
  require(std::memcmp(loaded, saved.data(), size) == 0, "it loads byte for byte");

  const auto subject_length = static_cast<ULONG>(input.subject.size());
  SigMatchSpan stored_span{};
  SigMatchSpan loaded_span{};
  const BOOLEAN stored = SRE_Match_Simple(saved.data(), size, 0, input.subject.data(), subject_length, &stored_span);
  const BOOLEAN again = SRE_Match_Simple(loaded, size, 0, input.subject.data(), subject_length, &loaded_span);
  require(stored == again, "the stored and the loaded pattern answer alike");
  if (stored) {
    require(stored_span.start == loaded_span.start && stored_span.end == loaded_span.end, "with the same span");
    require(stored_span.start <= stored_span.end && stored_span.end <= subject_length, "inside the subject");
  }
  pcre_call_free(loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  run(content_testing::read_regex_input(data, size));
  return 0;
}
