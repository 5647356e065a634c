// The IDS signature bases in the JSON policy: their own container under "USN-IDSSIG", the round
// trip that keeps everything but the automata's bytes, the dump of each automaton's kind, case
// flag and node count, and the fields the compiler refuses.

#include "ids_bases_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "record_json.h"
#include "sd87/ids_base_writer.h"
#include "sd87/reader.h"
#include "sd87/stream_rule_writer.h"
#include "sd87c_test_support.h"
#include "content/compiled_patterns.h"
#include "fast_match/compiler.h"
#include "testing/sd87/samples.h"

namespace sd87c {
namespace {

// Reads the whole example policy file as text. If the file cannot be opened, the string is empty.
std::string read_ids_bases_example() {
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/ids_bases.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A base with every signature field written out and two automata.
Json full_bases() {
  // Every signature field is given, so the dump, which prints every field, can equal this policy
  // apart from the automata. The second content uses a negative distance and the text ends in
  // U+0000.
  return parse_policy(R"j({"bases": [{
    "signatures": [{
      "id": "{01234567-89AB-CDEF-0123-456789ABCDEF}", "flags": 2, "parser_kind": 1, "action": 2,
      "side0_mode": 3, "side0_unconditional": 0, "side1_mode": 0, "side1_unconditional": 1, "rule_directions": 0,
      "direction_bits": 40, "side0": ["10.0.0.0/8 tcp port 80"], "side1": [],
      "contents": [{"pattern": "USER ", "terminated": false, "options": 2, "placement": 0, "buffer_kind": 0,
                    "absolute_length": 0, "absolute_start": 0, "distance": 0, "relative_length": 0},
                   {"pattern": "PA?S", "terminated": true, "options": 60, "placement": 3, "buffer_kind": 2,
                    "absolute_length": 64, "absolute_start": 4, "distance": -1, "relative_length": 16}],
      "text": "two contents\u0000"
    }],
    "automata": [{"kind": 2, "case_insensitive": false, "patterns": [{"text": "USER", "signature": 0}]},
                 {"kind": 6, "case_insensitive": true, "patterns": [{"text": "pass", "signature": 0}]}],
    "slots": [{"slot": 255, "automaton": 0}, {"slot": 1, "automaton": 1}]
  }]})j");
}

// The policy with each automaton's patterns replaced by what dump shows of it.
Json as_dumped(Json bases) {
  // Builds the expected dump. Each automaton is compiled with the same fast-match compiler, its
  // node count is taken, and its patterns are dropped, since dump cannot recover them.
  for (Json& base : bases["bases"]) {
    for (Json& automaton : base["automata"]) {
      std::vector<fast_match_compiling::Pattern> patterns;
      for (const Json& pattern : automaton["patterns"]) {
        patterns.push_back({pattern["text"].get<std::string>(), pattern["signature"].get<uint32_t>()});
      }
      const auto description = fast_match_compiling::compile(
          {patterns, automaton["case_insensitive"].get<bool>(), automaton["kind"].get<uint32_t>()});
      automaton.erase("patterns");
      // The expected count comes from summarize, the same reader dump_automaton uses.
      automaton["nodes"] = fast_match_compiling::summarize(description).node_count;
    }
  }
  return bases;
}

// A dump compiled again: the same but for the automata, which have no patterns left to give their
// nodes back.
Json without_nodes(Json bases) {
  // Recompiling a dump builds automata with no patterns, whose node counts differ from the
  // originals, so "nodes" is removed before comparing.
  for (Json& base : bases["bases"]) {
    for (Json& automaton : base["automata"]) automaton.erase("nodes");
  }
  return plain(bases);
}

TEST(Sd87cIDSBases, ACompleteBaseComesBackButForItsPatterns) {
  const Json bases = full_bases();
  const Bytes blob = compile_ids_bases(bases, "/ids_bases");
  // The compiled container must be recognised by its first record.
  EXPECT_TRUE(is_ids_bases_blob(blob));
  const Json dumped = dump_ids_bases(blob);
  // The first dump must equal the policy with each automaton reduced to its kind, case flag and
  // node count.
  EXPECT_EQ(plain(dumped), plain(as_dumped(bases)));
  // A dump compiled and dumped again must print the same, apart from the automata's nodes.
  EXPECT_EQ(without_nodes(dump_ids_bases(compile_ids_bases(dumped, ""))), without_nodes(dumped));
}

TEST(Sd87cIDSBases, TheDumpShowsEachAutomatonsKindCaseAndNodes) {
  // Every kind from 1 to 6 is tried with both case flags. The patterns "ab" and "b" give four
  // nodes whichever kind or flag is used.
  for (uint32_t kind = 1; kind <= 6; ++kind) {
    for (const bool folded : {false, true}) {
      Json bases = parse_policy(R"({"bases": [{"automata": [{"patterns": [{"text": "ab", "signature": 0},
                                                                          {"text": "b", "signature": 0}]}]}]})");
      bases["bases"][0]["automata"][0]["kind"] = kind;
      bases["bases"][0]["automata"][0]["case_insensitive"] = folded;
      const Json automaton = dump_ids_bases(compile_ids_bases(bases, ""))["bases"][0]["automata"][0];
      EXPECT_EQ(automaton["kind"], kind);
      EXPECT_EQ(automaton["case_insensitive"], folded);
      EXPECT_EQ(automaton["nodes"], 4u) << "the root, a, ab and b";
    }
  }
}

TEST(Sd87cIDSBases, SamplesComeBackAndWhatNoFieldGivesComesBackAsBytes) {
  for (const auto& [name, sample] : sd87_testing::sample_ids_bases()) {
    // Each sample base is wrapped in a container with the information record first, as
    // compile_ids_bases lays it out.
    const Bytes blob = sd87::writer::ContainerBuilder()
                           .add(sd87::writer::IDSBaseInformationRecord())
                           .add(IDS_BASES_BASE, sample)
                           .build();
    const Json dumped = dump_ids_bases(blob);
    // What dump prints compiles, and prints the same again but for the automata's nodes.
    EXPECT_EQ(without_nodes(dump_ids_bases(compile_ids_bases(dumped, ""))), without_nodes(dumped)) << name;
  }
  // A signature whose text lies before its contents: no order of named fields writes that.
  const Bytes reordered =
      sd87::writer::IDSSignatureRecord().text("t").contents({sd87::writer::IDSSigContentRecord().pattern("p")}).build();
  const Json raw = Json{{"bytes", hex(reordered)}};
  const Bytes with_reordered =
      sd87::writer::ContainerBuilder().add(sd87::writer::IDSBaseRecord().signatures({reordered})).build();
  const Json dumped = dump_ids_bases(with_reordered);
  EXPECT_EQ(dumped["bases"][0]["signatures"][0], raw);
  // The raw form must compile to the same container as a policy that gives those bytes directly.
  EXPECT_EQ(compile_ids_bases(dumped, ""), compile_ids_bases(Json{{"bases", {{{"signatures", {raw}}}}}}, ""));
  // An assignment blob of three bytes does not split into whole items, so it must print as
  // "slot_bytes".
  const Bytes odd =
      sd87::writer::ContainerBuilder().add(sd87::writer::IDSBaseRecord().assignment_bytes(Bytes{1, 0, 2})).build();
  EXPECT_EQ(dump_ids_bases(odd)["bases"][0]["slot_bytes"], "010002");
}

// Each case must raise a PolicyError whose text is the path, a colon and the message. Compiling a
// case successfully is itself a failure.
TEST(Sd87cIDSBases, RefusedFields) {
  struct Case {
    const char* bases;
    const char* message;
  };
  // The two kind cases show the two checks: 7 fails json_integer's 0 to 6 range, while 0 passes it
  // and fails the separate 1 to 6 check.
  const Case cases[] = {
      {R"({"base": []})", "/ids_bases/base: unknown field of the IDS bases (known: bases)"},
      {R"({"bases": [{"automata": [{"patterns": []}]}]})",
       "/ids_bases/bases/0/automata/0: an automaton needs its kind (1 to 6)"},
      {R"({"bases": [{"automata": [{"kind": 0}]}]})",
       "/ids_bases/bases/0/automata/0/kind: an automaton's kind is 1 to 6"},
      {R"({"bases": [{"automata": [{"kind": 7}]}]})",
       "/ids_bases/bases/0/automata/0/kind: 7 is out of range for a kind field (0 to 6)"},
      {R"({"bases": [{"automata": [{"kind": 1, "patterns": [{"text": "", "signature": 0}]}]}]})",
       "/ids_bases/bases/0/automata/0/patterns/0/text: a pattern is not empty"},
      {R"({"bases": [{"slots": [], "slot_bytes": ""}]})",
       "/ids_bases/bases/0/slot_bytes: a base has either slots or slot_bytes"},
      {R"({"bases": [{"slots": [{"slot": 256, "automaton": 0}]}]})",
       "/ids_bases/bases/0/slots/0/slot: 256 is out of range for a u8 field (0 to 255)"},
      {R"({"bases": [{"signatures": [{"contents": [{"distance": 2147483648}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/distance: 2147483648 is out of range for an i32 field "
       "(-2147483648 to 2147483647)"},
      {R"({"bases": [{"signatures": [{"side0": [], "side0_bytes": ""}]}]})",
       "/ids_bases/bases/0/signatures/0/side0_bytes: a signature has either side0 or side0_bytes"},
      {R"({"bases": [{"signatures": [{"contents": [{"pattern": "a", "pattern_bytes": "61"}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/pattern_bytes: a content has either pattern or pattern_bytes"},
      {R"({"bases": [{"signatures": [{"contents": [{"pattern_bytes": "616"}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/pattern_bytes: an odd number of hex digits"},
      // Regular expressions PCRE refuses, with its message and the offset where it stopped.
      {R"({"bases": [{"signatures": [{"contents": [{"pattern": "(abc", "options": 64}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/pattern: PCRE refuses the regular expression at offset 4: "
       "missing )"},
      {R"({"bases": [{"signatures": [{"contents": [{"pattern": "*a", "options": 66}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/pattern: PCRE refuses the regular expression at offset 0: "
       "nothing to repeat"},
      {R"({"bases": [{"signatures": [{}, {"contents": [{}, {"pattern": "ab[c", "options": 64}]}]}]})",
       "/ids_bases/bases/0/signatures/1/contents/1/pattern: PCRE refuses the regular expression at offset 4: "
       "missing terminating ] for character class"},
      {R"({"bases": [{"signatures": [{"contents": [{"pattern": "a\\", "options": 64}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/pattern: PCRE refuses the regular expression at offset 2: "
       "\\ at end of pattern"},
      {R"({"bases": [{"signatures": [{"contents": [{"pattern": "a\u0000b", "options": 64}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/pattern: PCRE reads a regular expression up to its first U+0000 "
       "(\\x00 matches a zero byte)"},
      {R"({"bases": [{"signatures": [{"contents": [{"pattern": "\u0100", "options": 64}]}]}]})",
       "/ids_bases/bases/0/signatures/0/contents/0/pattern: a pattern holds characters U+0000 to U+00FF only"},
  };
  for (const Case& c : cases) {
    try {
      compile_ids_bases(parse_policy(c.bases), "/ids_bases");
      ADD_FAILURE() << c.bases << " compiled";
    } catch (const PolicyError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.bases;
    }
  }
}

// A content with the regular-expression option stores PCRE's compiled form of its text; dump
// prints those bytes (the compiled form keeps no source), and they compile back to the same blob.
// Without the option the same text is stored as it is.
TEST(Sd87cIDSBases, RegularExpressionContentsStoreTheirCompiledForm) {
  struct Case {
    const char* text;
    uint8_t options;
    bool terminated;
  };
  // Options 0x40 is the regex bit the test tests through kIDSSigContentOptionRegex. The last case
  // leaves it off, so "(abc" is stored as plain text instead of being refused.
  const Case cases[] = {
      {"(?i)union\\s+select", 0x40, false},
      {"^GET /(?<path>[a-z]+)\\b", 0x40 | 0x02, false},  // a name table inside the compiled form
      {"\\x00\\xff+", 0x40 | 0x80, true},
      {"", 0x40, false},      // the empty expression, which matches everywhere
      {"(abc", 0x00, false},  // not a regular expression: the text itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json bases = parse_policy(R"({"bases": [{"signatures": [{"contents": [{}]}]}]})");
    Json& content = bases["bases"][0]["signatures"][0]["contents"][0];
    content["pattern"] = c.text;
    content["options"] = c.options;
    content["terminated"] = c.terminated;
    const bool regex = (c.options & kIDSSigContentOptionRegex) != 0;
    // The expected stored bytes come from the same compile_pattern the compiler calls, or from the
    // raw text when the option is off.
    const Bytes stored = regex ? content_making::compile_pattern(c.text) : Bytes(c.text, c.text + strlen(c.text));
    if (regex) {
      // These checks examine the header of the compiled form the compiler is expected to store.
      ASSERT_GE(stored.size(), 64u);
      EXPECT_EQ(read_le32(stored.data()), 0x50435245u) << "PCRE's magic";
      EXPECT_EQ(read_le32(stored.data() + 4), stored.size()) << "the size field covers the whole form";
      EXPECT_EQ(Bytes(stored.begin() + 48, stored.begin() + 56), Bytes(8, 0)) << "no character tables";
    }
    const Bytes blob = compile_ids_bases(bases, "");
    // The expected container is built directly with the writer, storing the compiled bytes as the
    // pattern. The compiler's output must match it byte for byte.
    const Bytes expected =
        sd87::writer::ContainerBuilder()
            .add(sd87::writer::IDSBaseInformationRecord())
            .add(sd87::writer::IDSBaseRecord().signatures(
                {sd87::writer::IDSSignatureRecord()
                     .contents(
                         {sd87::writer::IDSSigContentRecord().pattern_bytes(stored, c.terminated).options(c.options)})
                     .build()}))
            .build();
    EXPECT_EQ(blob, expected);
    const Json dumped = dump_ids_bases(blob)["bases"][0]["signatures"][0]["contents"][0];
    // A regular expression dumps only as "pattern_bytes", with no "pattern". Plain text dumps only
    // as "pattern".
    if (regex) {
      EXPECT_FALSE(dumped.contains("pattern"));
      EXPECT_EQ(dumped["pattern_bytes"], hex(stored));
    } else {
      EXPECT_EQ(dumped["pattern"], c.text);
      EXPECT_FALSE(dumped.contains("pattern_bytes"));
    }
    // The dump compiles back to the same blob, because "pattern_bytes" is stored verbatim rather
    // than compiled again.
    EXPECT_EQ(compile_ids_bases(dump_ids_bases(blob), ""), blob);
  }
}

// The registry text carries the main configuration blob and the side container under
// kIDSBasesPointer. Both must be read back unchanged.
TEST(Sd87cIDSBases, TheRegistryFileCarriesBothContainers) {
  const Json policy = parse_policy(read_ids_bases_example());
  const Bytes blob = compile_policy(policy);
  const Bytes bases = compile_ids_bases(policy[std::string(kIDSBasesKey)], "/ids_bases");
  const std::string text = registry_text(blob, derive_guid(blob), compile_side_containers(policy));
  EXPECT_EQ(blob_from_registry_text(text, "x.reg", std::nullopt), blob);
  EXPECT_EQ(side_container_from_registry_text(text, "x.reg", kIDSBasesPointer), bases);
  // Registry text written without side containers yields no IDS bases container.
  EXPECT_EQ(side_container_from_registry_text(registry_text(blob, derive_guid(blob)), "x.reg", kIDSBasesPointer),
            std::nullopt);
  // The main configuration blob must not be taken for an IDS bases container.
  EXPECT_FALSE(is_ids_bases_blob(blob));
}

}  // namespace
}  // namespace sd87c
