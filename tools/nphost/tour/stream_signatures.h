// nphost's look at the stream filtration rules of the active configuration: how many signatures
// each parser kind and direction kind holds, and the raw-stream search run over an example
// conversation, each match printed as the stream handler would report it.
#pragma once

#include <filesystem>
#include <string>

#include "corbel/ids_signatures.h"
#include "host/driver_image.h"

namespace nphost {

// The parser kind whose signatures the raw-stream search runs.
constexpr ULONG kRawStreamParser = 1;

// The signature's identifier in GUID notation, as Corbel's log lines print it.
std::string signature_guid_text(const IDSSignature* signature);

// Prints the signature counts of the active configuration and, with a conversation file, runs
// SigIDS_SearchSignature over it. The file holds one chunk per line: "> " starts a chunk of
// stream direction 0 (client to server), "< " one of direction 1 (a lone ">" or "<" sends an empty
// line); each line is sent with "\r\n", other lines are skipped.
// False when a step failed or the file cannot be read.
bool report_stream_signatures(const DriverImage& corbel, const std::filesystem::path& conversation);

}  // namespace nphost
