// nphost: the IDS base's automata in the active configuration and the fast-match candidates of an
// example request, through Corbel's exports.

#include "ids_base.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corbel/config.h"
#include "corbel/fast_match.h"
#include "corbel/ids_signatures.h"
#include "km/status.h"
#include "stream_signatures.h"

namespace nphost {
namespace {

// The four direction kinds map to the two flags passed to the list call. Kind 0 gives (false,
// false), 1 gives (true, false), 2 gives (true, true) and 3 gives (false, true).
constexpr ULONG kDirectionKinds = 4;

// The client's request of a conversation file: one piece per "> " line, up to the first lone ">".
std::vector<std::string> first_request(std::ifstream& file) {
  // Reading stops at the first lone ">" or at the end of the file. A line needs more than the "> "
  // prefix to count. For example, "> GET / HTTP/1.1" yields "GET / HTTP/1.1\r\n", while a bare ">
  // " is skipped.
  std::vector<std::string> pieces;
  for (std::string line; std::getline(file, line);) {
    if (line == ">") break;
    if (line.size() > 2 && line.starts_with("> ")) pieces.push_back(line.substr(2) + "\r\n");
  }
  return pieces;
}

// Prints each candidate with its index, counts it in the ULONG behind context, and returns TRUE
// for every candidate.
BOOLEAN print_candidate(IDSSignature* signature, PVOID context, FastMatchCallbackFrame*, ULONG index) {
  std::printf("nphost: fast-match candidate: signature %u %s\n", index, signature_guid_text(signature).c_str());
  ++*static_cast<ULONG*>(context);
  return TRUE;
}

}  // namespace

bool report_ids_base(const DriverImage& corbel, const std::filesystem::path& conversation) {
  auto* get_cfg = corbel.routine<decltype(Config_Get_Active_Cfg)>("Config_Get_Active_Cfg");
  auto* release_cfg = corbel.routine<decltype(Config_Release_Cfg)>("Config_Release_Cfg");
  auto* list = corbel.routine<decltype(SigIDS_GetSignataturesForParser)>("SigIDS_GetSignataturesForParser");
  auto* init = corbel.routine<decltype(FM_MatchStateInit)>("FM_MatchStateInit");
  auto* match = corbel.routine<decltype(FM_Match)>("FM_Match");
  auto* cleanup = corbel.routine<decltype(FM_MatchStateCleanup)>("FM_MatchStateCleanup");

  AuthModCfg* cfg = nullptr;
  if (!NT_SUCCESS(get_cfg(&cfg))) return false;
  // Slots may share one object: each distinct object gets its letter.
  std::vector<PVOID> objects;
  PVOID automata[kDirectionKinds] = {};
  std::string slots;
  for (ULONG kind = 0; kind < kDirectionKinds; ++kind) {
    ULONG64 count = 0;
    IDSSignature** signatures = nullptr;
    // Only the automaton out-parameter is used afterwards; the count and the signature array are
    // ignored.
    list(cfg, kRawStreamParser, kind == 1 || kind == 2, kind >= 2, 0, &count, &signatures, &automata[kind]);
    if (kind != 0) slots += '/';
    if (automata[kind] == nullptr) {
      slots += '-';
      continue;
    }
    size_t letter = 0;
    while (letter < objects.size() && objects[letter] != automata[kind]) ++letter;
    if (letter == objects.size()) objects.push_back(automata[kind]);
    slots += static_cast<char>('A' + letter);
  }
  std::printf("nphost: IDS base automata by direction kind: %s\n", slots.c_str());

  bool ok = true;
  // The match runs only when a conversation was given and kind 0 has an automaton. Otherwise only
  // the slot line is printed.
  if (!conversation.empty() && automata[0] != nullptr) {
    std::ifstream file(conversation, std::ios::binary);
    // When the file cannot be opened, the match still runs over zero chunks, and the summary line
    // ends with "-- FAILED".
    ok = file.good();
    const std::vector<std::string> pieces = ok ? first_request(file) : std::vector<std::string>{};
    // The chunks point into pieces, which outlives the match.
    std::vector<FastMatchChunk> chunks;
    for (const std::string& piece : pieces) {
      chunks.push_back({reinterpret_cast<const UCHAR*>(piece.data()), static_cast<ULONG>(piece.size())});
    }
    FastMatchState state;
    init(&state);
    ULONG candidates = 0;
    match(&state, static_cast<const FastMatchObject*>(automata[0]), chunks.data(), chunks.size(), print_candidate,
          &candidates);
    cleanup(&state);
    std::printf("nphost: fast-match over the request of %s: %u candidate(s)%s\n", conversation.string().c_str(),
                candidates, ok ? "" : " -- FAILED");
  }
  // Released only after the match, since automata[0] was obtained from this snapshot.
  release_cfg(&cfg);
  return ok;
}

}  // namespace nphost
