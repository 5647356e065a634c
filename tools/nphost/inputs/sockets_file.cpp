/*
 * Reads a sockets file made of process, bind and end lines. bind and end lines are parsed here.
 * The text, with those lines blanked, goes to hostsim::parse_life_text, which reads the process
 * lines. Process IDs must then be unique, and every bind's and end's process must be among them.
 * Errors carry a line number, and read_sockets adds the file's path in front.
 */
#include "inputs/sockets_file.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "inputs/line_words.h"

namespace nphost {
namespace {

class SocketsTextError : public std::runtime_error {
 public:
  SocketsTextError(size_t line, const std::string& reason)
      : std::runtime_error("line " + std::to_string(line) + ": " + reason) {}
};

ULONG_PTR process_id_of(const std::string& word, size_t line) {
  ULONG_PTR id = 0;
  // from_chars must use the whole word, so "12x" and "-1" are refused. A number too large for
  // ULONG_PTR sets an error and is refused too.
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), id);
  if (error != std::errc() || end != word.data() + word.size()) {
    throw SocketsTextError(line, "not a process ID: \"" + word + "\"");
  }
  return id;
}

SocketLine bind_line(const std::vector<std::string>& words, size_t line) {
  // Exactly five words, e.g. bind before 7 udp followed by an endpoint.
  if (words.size() != 5) throw SocketsTextError(line, "bind before|after <process ID> udp|tcp-listen <endpoint>");
  SocketLine bind;
  if (words[1] != "before" && words[1] != "after") throw SocketsTextError(line, "bind before or after Gatrel loads");
  // Any word other than before or after was refused just above, so after gives false.
  bind.before_gatrel = words[1] == "before";
  bind.process_id = process_id_of(words[2], line);
  if (words[3] == "udp") {
    bind.protocol = hostsim::Protocol::kUdp;
  } else if (words[3] == "tcp-listen") {
    bind.protocol = hostsim::Protocol::kTcp;
    bind.listening = true;
  } else {
    throw SocketsTextError(line, "a socket is udp or tcp-listen");
  }
  const std::optional<hostsim::Endpoint> local = hostsim::Endpoint::parse(words[4]);
  if (!local) throw SocketsTextError(line, "not an endpoint: \"" + words[4] + "\"");
  // Port 0 is refused for both UDP and listening TCP sockets.
  if (local->port == 0) throw SocketsTextError(line, "a bound socket has a port");
  bind.local = *local;
  return bind;
}

// The lines of the file that are not nphost's own go to the lives' reader, which knows processes;
// nphost's lines are blanked there, so the others keep their numbers.
SocketsFile parse_sockets(const std::string& text) {
  SocketsFile file;
  // Each process may end at most once; the order of ends is kept in file.ends.
  std::set<ULONG_PTR> ended;
  std::string processes_text;
  std::istringstream in(text);
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const std::vector<std::string_view> line_words = words_of(line);
    const std::vector<std::string> words(line_words.begin(), line_words.end());
    if (!words.empty() && words[0] == "bind") {
      file.binds.push_back(bind_line(words, number));
      // Blanking keeps the line's break in processes_text, so the simulator's line numbers still
      // match this file's.
      line.clear();
    } else if (!words.empty() && words[0] == "end") {
      if (words.size() != 2) throw SocketsTextError(number, "end <process ID>");
      const ULONG_PTR id = process_id_of(words[1], number);
      if (!ended.insert(id).second) throw SocketsTextError(number, "process " + words[1] + " ends twice");
      file.ends.push_back(id);
      line.clear();
    } else if (!words.empty() && words[0] != "process") {
      throw SocketsTextError(number, "unknown line \"" + words[0] + "\" (process, bind or end)");
    }
    processes_text += line + "\n";
  }
  // Only the processes are kept from the simulator's reading of the blanked text.
  file.processes = hostsim::parse_life_text(processes_text).processes;
  std::set<ULONG_PTR> declared;
  for (const hostsim::ProcessLine& process : file.processes) {
    if (!declared.insert(process.process_id).second) {
      throw std::runtime_error("process " + std::to_string(process.process_id) + " twice");
    }
  }
  // Checks run only after every process line is read, so a bind may come before its process line.
  auto check_declared = [&](ULONG_PTR id) {
    if (!declared.contains(id)) throw std::runtime_error("process " + std::to_string(id) + " is not declared");
  };
  for (const SocketLine& bind : file.binds) check_declared(bind.process_id);
  for (ULONG_PTR id : file.ends) check_declared(id);
  return file;
}

}  // namespace

SocketsFile read_sockets(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot read the file");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  try {
    return parse_sockets(text);
  } catch (const std::exception& error) {
    // Any std::exception from parsing, line-numbered or not, is rethrown with the file's path
    // first.
    throw std::runtime_error(file.string() + ": " + error.what());
  }
}

}  // namespace nphost
