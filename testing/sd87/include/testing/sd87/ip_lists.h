// The IP lists the stream handlers' and the intrusion detector's tests publish.
//
// Ordinary C++.
#pragma once

#include <string>
#include <vector>

#include "sd87/writer.h"

namespace sd87_testing {

// The "USN-ILBW" blob of a black list "blocked" (its text "black-list text") and a white list
// "trusted" of the addresses given; a list without addresses is left out.
sd87::writer::Bytes ip_lists_blob(const std::vector<std::string>& black, const std::vector<std::string>& white);

}  // namespace sd87_testing
