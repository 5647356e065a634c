// What nphost's own lines in a lives file share: their words, and the virtual times they name.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "km/types.h"

namespace nphost {

// Longer than any life waits for a held connection (the host simulator gives up after 120 s).
constexpr ULONG kLongestLineTimeMs = 3'600'000;

// The blank-separated words of a line, up to a comment. nphost's lines quote nothing, and for the
// rest only the first word matters: whether the line opens or closes a life.
std::vector<std::string_view> words_of(std::string_view line);

// "30s", "250ms", "0s", at most kLongestLineTimeMs.
std::optional<ULONG> time_ms(std::string_view text);

}  // namespace nphost
