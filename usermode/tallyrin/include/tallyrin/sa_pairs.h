// The product key's "SA" value: a list of key:value pairs, read once as the library loads.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Each key with the set of its values, both in the thread's ANSI code page (UTF-8 here).
using SAPairMap = std::map<std::string, std::set<std::string>>;

// "SA" (REG_SZ or REG_EXPAND_SZ, not expanded) split at ';' into pieces and each piece at ':'. A
// piece of exactly two parts adds its value to its key's set, so several values of one key
// accumulate and a repeated pair counts once; a piece of one part or of more than two is ignored.
// No value, or an unreadable one, gives the empty map. E_OUTOFMEMORY through AtlThrow when memory
// runs out.
SAPairMap LoadSAPairs();

// The library's pairs, loaded before any export can be called; empty when "SA" could not be read.
extern const SAPairMap g_saPairs;

// Replaces `pieces` with the non-empty pieces of `text` between the characters of `separators`,
// from left to right.
void SplitWideText(std::u16string_view text, std::u16string_view separators, std::vector<std::u16string>& pieces);
