// What the fast-match tests share: signatures to hand FM_CreateObj, objects made from the test
// compiler's descriptions, and a collector of what FM_Match reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects.h"
#include "corbel/fast_match.h"
#include "policy/signatures/fastmatch/fast_match.h"
#include "km/status.h"
#include "fast_match/compiler.h"
#include "fast_match/signatures.h"

namespace fast_match_test {

using fast_match_compiling::CompileRequest;
using fast_match_compiling::Hit;
using fast_match_compiling::Pattern;

struct Release {
  void operator()(PVOID body) const { obj_release(body); }
};
using SignaturePtr = std::unique_ptr<IDSSignature, Release>;
using ObjectPtr = std::unique_ptr<FastMatchObject, Release>;

// Signatures that must all be there.
class Signatures : public fast_match_compiling::BaseSignatures {
 public:
  explicit Signatures(size_t count) : BaseSignatures(count) { EXPECT_TRUE(ok(count)); }
};

inline LONG reference_count(PVOID body) { return obj_header(body)->count; }

// An object of the description; null (with the status reported) when refused.
inline ObjectPtr make_object(std::span<const uint8_t> description, const Signatures& signatures,
                             NTSTATUS expected = STATUS_SUCCESS) {
  FastMatchObject* object = nullptr;
  EXPECT_EQ(FM_CreateObj(description.data(), description.size(), signatures.data(), signatures.count(), &object),
            expected);
  return ObjectPtr(object);
}

// Records every report: the output, its signature, and `end`, which the test moves along the data.
struct Collector {
  const FastMatchObject* object = nullptr;
  uint64_t end = 0;
  std::vector<Hit> hits;
  std::vector<IDSSignature*> signatures;
  // Reports left before the callback answers false (once); negative: never.
  int stop_after = -1;
  bool frame_held = true;

  static BOOLEAN callback(IDSSignature* signature, PVOID context, FastMatchCallbackFrame* frame, ULONG output) {
    auto* self = static_cast<Collector*>(context);
    self->frame_held = self->frame_held && frame != nullptr && frame->object == self->object &&
                       frame->context == context && frame->callback == &Collector::callback;
    self->hits.push_back({self->end, output});
    self->signatures.push_back(signature);
    if (self->stop_after < 0) return TRUE;
    return self->stop_after-- == 0 ? FALSE : TRUE;
  }
};

inline FastMatchChunk chunk_of(std::string_view text) {
  return {reinterpret_cast<const UCHAR*>(text.data()), static_cast<ULONG>(text.size())};
}

// The data fed one byte per call with one state, so each report's end is known.
inline std::vector<Hit> match_bytewise(const FastMatchObject* object, std::string_view data) {
  FastMatchState state;
  FM_MatchStateInit(&state);
  Collector collector;
  collector.object = object;
  for (size_t i = 0; i < data.size(); ++i) {
    collector.end = i + 1;
    const FastMatchChunk chunk = chunk_of(data.substr(i, 1));
    FM_Match(&state, object, &chunk, 1, &Collector::callback, &collector);
  }
  FM_MatchStateCleanup(&state);
  EXPECT_TRUE(collector.frame_held);
  std::sort(collector.hits.begin(), collector.hits.end());
  return collector.hits;
}

// The outputs alone, sorted: what a call over the data cut into pieces of `piece` bytes reports.
inline std::vector<uint32_t> match_outputs(const FastMatchObject* object, std::string_view data, size_t piece) {
  std::vector<FastMatchChunk> chunks;
  for (size_t at = 0; at < data.size(); at += piece) chunks.push_back(chunk_of(data.substr(at, piece)));
  FastMatchState state;
  FM_MatchStateInit(&state);
  Collector collector;
  collector.object = object;
  FM_Match(&state, object, chunks.data(), chunks.size(), &Collector::callback, &collector);
  std::vector<uint32_t> outputs;
  for (const Hit& hit : collector.hits) outputs.push_back(hit.output);
  std::sort(outputs.begin(), outputs.end());
  return outputs;
}

inline std::vector<uint32_t> outputs_of(const std::vector<Hit>& hits) {
  std::vector<uint32_t> outputs;
  for (const Hit& hit : hits) outputs.push_back(hit.output);
  std::sort(outputs.begin(), outputs.end());
  return outputs;
}

// Bytes that make folding count: letters of both cases, the bytes that fold next to them ('[' and
// '{'), bytes above 0x7F that look like letters in other code pages, and symbols of many high
// nibbles so the two-level maps have several blocks.
constexpr std::string_view kAlphabet("abAB[{`@\x00\x7F\xE1\xC1\xFF\xE5\x30", 15);

inline std::string random_text(std::mt19937& random, size_t length) {
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(kAlphabet[pick(random)]);
  return text;
}

// `count` patterns of 1 to 5 bytes, outputs 0 to count - 1, with the same seed every run.
inline std::vector<Pattern> random_patterns(std::mt19937& random, size_t count) {
  std::uniform_int_distribution<size_t> length(1, 5);
  std::vector<Pattern> patterns;
  for (uint32_t i = 0; i < count; ++i) patterns.push_back({random_text(random, length(random)), i});
  return patterns;
}

// The six kinds in both cases.
struct Encoding {
  uint32_t kind;
  bool case_insensitive;
};

inline std::vector<Encoding> all_encodings() {
  std::vector<Encoding> encodings;
  for (uint32_t kind = 1; kind <= 6; ++kind) {
    encodings.push_back({kind, false});
    encodings.push_back({kind, true});
  }
  return encodings;
}

inline std::string encoding_name(const Encoding& encoding) {
  return "Kind" + std::to_string(encoding.kind) + (encoding.case_insensitive ? "Folded" : "Exact");
}

}  // namespace fast_match_test
