// nphost's look at the IDS signature base of the active configuration: which fast-match automaton
// each direction kind has, and the candidates the automaton of direction kind 0 proposes for the
// client's request of an example conversation.
#pragma once

#include <filesystem>

#include "host/driver_image.h"

namespace nphost {

// Prints the automaton of each direction kind ("-" for none, one letter per distinct object) and,
// with a conversation file (see report_stream_signatures), runs FM_Match over its first client
// request (the "> " lines up to the first lone ">", each sent with "\r\n") with a state of its own,
// printing each candidate signature. False when the snapshot cannot be had or the file read.
bool report_ids_base(const DriverImage& corbel, const std::filesystem::path& conversation);

}  // namespace nphost
