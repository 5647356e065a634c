// nphost: the signature counts of the active configuration and the stream search over a
// conversation, through Corbel's exports.

#include "stream_signatures.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "corbel/config.h"
#include "corbel/ids_signatures.h"
#include "host/access_checks.h"
#include "km/status.h"

namespace nphost {
namespace {

// Parser kinds 0 to 8 are the ones whose signature lists are counted.
constexpr ULONG kParserKinds = 9;

// Passed to the search as its context, so the match callback can print the direction of the chunk
// being searched.
struct Conversation {
  UCHAR direction = 0;
};

// Answers TRUE for every signature and range it is given.
BOOLEAN first_part(PVOID, IDSSignature*, ULONG64, ULONG64) { return TRUE; }

// Prints each match with the direction that was set just before the search call that reported it.
VOID matched(PVOID context, IDSSignature* signature, ULONG64 start, ULONG64 end) {
  std::printf("nphost: stream match of signature %s in direction %u at %llu-%llu\n",
              signature_guid_text(signature).c_str(), static_cast<Conversation*>(context)->direction,
              static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

}  // namespace

std::string signature_guid_text(const IDSSignature* signature) { return guid_text(IDSSignature_Record(signature)); }

bool report_stream_signatures(const DriverImage& corbel, const std::filesystem::path& conversation) {
  auto* get_cfg = corbel.routine<decltype(Config_Get_Active_Cfg)>("Config_Get_Active_Cfg");
  auto* release_cfg = corbel.routine<decltype(Config_Release_Cfg)>("Config_Release_Cfg");
  auto* list = corbel.routine<decltype(SigIDS_GetSignataturesForParser)>("SigIDS_GetSignataturesForParser");
  auto* create = corbel.routine<decltype(SigIDS_CreateStreamSearchCtx)>("SigIDS_CreateStreamSearchCtx");
  auto* search = corbel.routine<decltype(SigIDS_SearchSignature)>("SigIDS_SearchSignature");
  auto* release = corbel.routine<decltype(SigIDS_ReleaseStreamSearchCtx)>("SigIDS_ReleaseStreamSearchCtx");

  AuthModCfg* cfg = nullptr;
  // Without the active configuration nothing is counted and false is returned.
  if (!NT_SUCCESS(get_cfg(&cfg))) return false;
  // A signature is listed once per direction kind it applies to: count each once.
  std::set<const IDSSignature*> all;
  std::set<const IDSSignature*> from_rules;
  for (ULONG parser = 0; parser < kParserKinds; ++parser) {
    std::string counts;
    // The four direction kinds map to the two flags as follows: 0 gives FALSE,FALSE; 1 gives
    // TRUE,FALSE; 2 gives TRUE,TRUE; 3 gives FALSE,TRUE.
    for (ULONG kind = 0; kind < 4; ++kind) {
      ULONG64 count = 0;
      IDSSignature** signatures = nullptr;
      list(cfg, parser, kind == 1 || kind == 2, kind >= 2, 0, &count, &signatures, nullptr);
      for (ULONG64 i = 0; i < count; ++i) {
        all.insert(signatures[i]);
        if (signatures[i]->origin == IDS_SIGNATURE_FROM_RULE) from_rules.insert(signatures[i]);
      }
      if (kind != 0) counts += '/';
      counts += std::to_string(count);
    }
    // A parser kind with no signature in any direction prints nothing; otherwise counts reads, for
    // example, 3/0/2/0.
    if (counts != "0/0/0/0")
      std::printf("nphost: parser kind %u signatures by direction kind: %s\n", parser, counts.c_str());
  }
  std::printf("nphost: %zu signatures, %zu of them from stream filtration rules\n", all.size(), from_rules.size());

  bool ok = true;
  // An empty path skips the search and leaves the result true.
  if (!conversation.empty()) {
    std::ifstream file(conversation, std::ios::binary);
    ok = file.good();
    SigStreamSearchCtx* ctx = nullptr;
    // Because ok short-circuits, a file that did not open never creates a context.
    ok = ok && NT_SUCCESS(create(kRawStreamParser, 0, &ctx));
    Conversation state;
    // The loop stops at the first search that fails, and that failure becomes the result.
    for (std::string line; ok && std::getline(file, line);) {
      // Only lines that start with > or < followed by a space, or by nothing, are searched; all
      // others are skipped. > is direction 0 and < is direction 1.
      if (line.empty() || (line[0] != '>' && line[0] != '<') || (line.size() > 1 && line[1] != ' ')) continue;
      state.direction = line[0] == '>' ? 0 : 1;
      // The two-character prefix is cut and CRLF is appended, so "> GET /" searches "GET /\r\n"
      // and a bare ">" searches only "\r\n".
      const std::string chunk = (line.size() > 2 ? line.substr(2) : "") + "\r\n";
      ok = NT_SUCCESS(search(cfg, ctx, state.direction, reinterpret_cast<const UCHAR*>(chunk.data()), chunk.size(),
                             &state, matched, first_part));
    }
    // Called whether or not the context was created.
    release(&ctx);
    std::printf("nphost: searched %s%s\n", conversation.string().c_str(), ok ? "" : " -- FAILED");
  }
  release_cfg(&cfg);
  return ok;
}

}  // namespace nphost
