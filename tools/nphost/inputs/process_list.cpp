/*
 * Reads a process list file into ProcessEntry values in file order. A process line is either a
 * name followed by running, or eight fields that start the process before or after, with session,
 * token source, user SID, logon, image and command line. stop and logoff lines mark entries of
 * that name read above them, and every matching one, so they must come after the process they
 * name.
 */
#include "inputs/process_list.h"

#include <stdexcept>

#include "inputs/list_lines.h"
#include "km/security.h"

namespace nphost {

namespace {

ProcessEntry parse_entry(const std::vector<std::string>& fields) {
  ProcessEntry entry;
  entry.name = fields[0];
  // "name running" keeps every other member at its default.
  if (fields.size() == 2 && fields[1] == "running") return entry;
  if (fields.size() != 8) throw std::runtime_error("8 fields expected");
  if (fields[1] == "before") {
    entry.when = ProcessEntry::When::before;
  } else if (fields[1] == "after") {
    entry.when = ProcessEntry::When::after;
  } else {
    throw std::runtime_error("unknown time " + fields[1]);
  }
  // std::stoul throws on a field that does not start with a number.
  entry.session = static_cast<ULONG>(std::stoul(fields[2]));
  entry.token_source = fields[3];
  if (entry.token_source.size() > TOKEN_SOURCE_LENGTH) throw std::runtime_error("token source too long");
  // A short source is padded with spaces to exactly TOKEN_SOURCE_LENGTH characters; a longer one
  // was refused just above.
  entry.token_source.resize(TOKEN_SOURCE_LENGTH, ' ');
  entry.user_sid = fields[4];
  if (fields[5].starts_with("interactive ")) {
    entry.interactive = true;
    // 12 is the length of "interactive ", so the rest, trimmed, is the logon user.
    entry.logon_user = wide(trimmed(fields[5].substr(12)));
  } else if (fields[5] != "system") {
    throw std::runtime_error("unknown logon " + fields[5]);
  }
  entry.image_file = wide(fields[6]);
  entry.command_line = wide(fields[7]);
  return entry;
}

}  // namespace

std::vector<ProcessEntry> read_process_list(const std::filesystem::path& file) {
  std::vector<ProcessEntry> entries;
  read_list_file(file, [&entries](const std::vector<std::string>& fields) {
    if (fields.size() == 2 && fields[0] == "stop") {
      bool found = false;
      for (ProcessEntry& entry : entries) {
        // Marks every started entry with that name; running entries never count, so stopping only
        // those fails.
        if (entry.name == fields[1] && entry.when != ProcessEntry::When::running) entry.stop = found = true;
      }
      if (!found) throw std::runtime_error("no started process " + fields[1]);
    } else if (fields.size() == 2 && fields[0] == "logoff") {
      bool found = false;
      for (ProcessEntry& entry : entries) {
        // Only entries with an interactive logon can be logged off.
        if (entry.name == fields[1] && entry.interactive) entry.logoff = found = true;
      }
      if (!found) throw std::runtime_error("no interactive process " + fields[1]);
    } else {
      entries.push_back(parse_entry(fields));
    }
  });
  return entries;
}

}  // namespace nphost
