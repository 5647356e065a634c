// tshark -T fields over a capture, its rows split back into fields.

#include "testing/captures/tshark_fields.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "captures/capture_file.h"
#include "testing/captures/tshark.h"

namespace capture_builders {

// Timestamps start at 2000 and grow by 1000 per frame, so the frames' times are distinct and in
// order.
void write_frames(const std::filesystem::path& capture, const std::vector<std::vector<uint8_t>>& frames) {
  captures::CaptureWriter writer(capture);
  UINT64 time = 1000;
  for (const std::vector<uint8_t>& frame : frames) writer.write(time += 1000, frame);
  writer.close();
}

std::optional<std::vector<std::vector<std::string>>> tshark_fields(const std::filesystem::path& capture,
                                                                   const std::vector<std::string>& fields) {
  if (!tshark_installed()) return std::nullopt;
  // Output is tab-separated, with only the first occurrence of each field. tshark's standard error
  // is discarded, so the output holds only rows, and a failure's message carries only what reached
  // standard output.
  std::string command = "tshark -n -r '" + capture.string() +
                        "' -o tcp.relative_sequence_numbers:FALSE -T fields -E separator=/t -E occurrence=f";
  for (const std::string& field : fields) command += " -e " + field;
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("tshark could not be started");
  std::string output;
  char buffer[4096];
  for (size_t read; (read = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, read);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("tshark failed: " + output);
  std::vector<std::vector<std::string>> rows;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    std::stringstream cells(line);
    // getline yields no last cell when a line ends in a tab, so "a\t\t" gives two cells; resizing
    // restores the trailing empty fields, so each row holds one text per field asked for.
    for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
    row.resize(fields.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace capture_builders
