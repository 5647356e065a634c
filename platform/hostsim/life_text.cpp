// The text of connection lives: a line-oriented format, one fault reported with its line.

#include "hostsim/life_text.h"

#include <charconv>
#include <map>

#include "base/text.h"

namespace hostsim {
namespace {

// Inclusive ceiling for syn-retries= in a life header.
constexpr size_t kMostSynRetries = 10;

// The line's words; a double-quoted word keeps its blanks and its escapes (\r \n \t \\ \" \xHH)
// are turned into bytes. `quoted` says which words were quoted.
struct Words {
  std::vector<std::string> words;
  // Parallel to `words`: entry i tells whether words[i] came from double quotes. This lets the
  // header and the "<n> bytes" form refuse quoted words.
  std::vector<bool> quoted;
};

// Returns 0..15 for a hexadecimal digit of either case and -1 for anything else.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads left to right, and `number` only labels errors. A '#' ends the line only where a word
// would begin, so "a#b" stays one word and a '#' inside quotes is kept.
Words split(std::string_view line, size_t number) {
  Words out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string word;
    // An unquoted word runs to the next blank and keeps any quotes or backslashes it contains.
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
      out.words.push_back(word);
      out.quoted.push_back(false);
      continue;
    }
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      // After the closing quote, the next character starts a new word even with no blank between,
      // so "a"b gives the words a and b.
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        word += c;
        continue;
      }
      // A backslash as the last character leaves `closed` false, so the line is reported as
      // unterminated.
      if (i >= line.size()) break;
      char e = line[i++];
      switch (e) {
        case 'r': word += '\r'; break;
        case 'n': word += '\n'; break;
        case 't': word += '\t'; break;
        case '\\': word += '\\'; break;
        case '"': word += '"'; break;
        case 'x': {
          int high = i < line.size() ? hex_digit(line[i]) : -1;
          int low = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
          if (high < 0 || low < 0) throw LifeTextError(number, "\\x needs two hex digits");
          // Two digits make one byte: "\x41" gives 65, the letter A.
          word += static_cast<char>(high * 16 + low);
          i += 2;
          break;
        }
        default:
          throw LifeTextError(number, std::string("unknown escape \\") + e);
      }
    }
    if (!closed) throw LifeTextError(number, "unterminated quoted text");
    out.words.push_back(word);
    // An empty pair of quotes still yields a word, an empty one.
    out.quoted.push_back(true);
  }
  return out;
}

// Succeeds only when the whole text is a number of type T. Empty text, a sign from_chars refuses,
// trailing characters and overflow all return false.
template <typename T>
bool parse_number(std::string_view text, T* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// "+5ms", "+2s", "+0".
platform::Time parse_delay(std::string_view text, size_t number) {
  // Callers pass only words starting with '+', which this drops. Without a unit the count is in
  // milliseconds, so "+0" is zero, and "+5min" fails because "5min" is not a number.
  text.remove_prefix(1);
  platform::Time unit = platform::kTimeUnitsPerMillisecond;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    unit = platform::kTimeUnitsPerSecond;
  }
  int64_t count = 0;
  // The ceiling applies to the count before the unit, so a count of 86400000 passes with either
  // "ms" or "s".
  if (!parse_number(text, &count) || count < 0 || count > 86'400'000) {
    throw LifeTextError(number, "a delay is +<n>ms or +<n>s");
  }
  return count * unit;
}

// A step line is an optional delay word, a verb and, for send and recv only, their data. Any other
// arrangement throws with `number`.
Step parse_step(const Words& line, size_t number) {
  static const std::map<std::string, Step::Kind, std::less<>> kVerbs{
      {"send", Step::Kind::kSend}, {"recv", Step::Kind::kReceive},    {"fin", Step::Kind::kFin},
      {"peer-fin", Step::Kind::kPeerFin}, {"rst", Step::Kind::kReset}, {"peer-rst", Step::Kind::kPeerReset}};
  Step step;
  size_t at = 0;
  // `at` is 0 here, so this tests the first word. A delay may precede any verb.
  if (line.words[0].starts_with("+")) step.delay = parse_delay(line.words[at++], number);
  if (at >= line.words.size()) throw LifeTextError(number, "a step needs a verb");
  auto verb = kVerbs.find(line.words[at]);
  if (verb == kVerbs.end()) throw LifeTextError(number, "unknown step \"" + line.words[at] + "\"");
  step.kind = verb->second;
  ++at;
  const bool carries_data = step.kind == Step::Kind::kSend || step.kind == Step::Kind::kReceive;
  const size_t rest = line.words.size() - at;
  if (!carries_data) {
    // fin, peer-fin, rst and peer-rst refuse any word after the verb.
    if (rest != 0) throw LifeTextError(number, line.words[at - 1] + " takes no data");
    return step;
  }
  // One quoted word is taken byte for byte, its escapes already turned into bytes by split.
  if (rest == 1 && line.quoted[at]) {
    step.bytes.assign(line.words[at].begin(), line.words[at].end());
  } else if (rest == 2 && !line.quoted[at] && line.words[at + 1] == "bytes") {
    size_t count = 0;
    // The count must be 1 to 16 << 20, that is 16777216 bytes.
    if (!parse_number(std::string_view(line.words[at]), &count) || count == 0 || count > (16u << 20)) {
      throw LifeTextError(number, "a byte count is 1 to 16777216");
    }
    step.bytes.resize(count);
    // Generated data cycles through the lowercase alphabet: "3 bytes" gives "abc", and the 27th
    // byte starts again at 'a'.
    for (size_t i = 0; i < count; ++i) step.bytes[i] = static_cast<UINT8>('a' + i % 26);
  } else {
    throw LifeTextError(number, line.words[at - 1] + " takes \"text\" or <n> bytes");
  }
  return step;
}

// Words 1 to 3 are positional: name, protocol and direction. The rest are unquoted key=value words
// in any order, and a repeated key overwrites the earlier value. peer= and syn-retries= may be
// left out, which keeps the values LifeScript starts with.
LifeScript parse_life_header(const Words& line, size_t number) {
  if (line.words.size() < 4) throw LifeTextError(number, "life <name> tcp|udp out|in key=value...");
  LifeScript life;
  life.name = line.words[1];
  if (line.words[2] == "tcp") {
    life.protocol = Protocol::kTcp;
  } else if (line.words[2] == "udp") {
    life.protocol = Protocol::kUdp;
  } else {
    throw LifeTextError(number, "the protocol is tcp or udp");
  }
  if (line.words[3] == "out") {
    life.direction = Direction::kOutbound;
  } else if (line.words[3] == "in") {
    life.direction = Direction::kInbound;
  } else {
    throw LifeTextError(number, "the direction is out or in");
  }
  bool has_process = false, has_local = false, has_remote = false;
  for (size_t i = 4; i < line.words.size(); ++i) {
    const std::string& word = line.words[i];
    size_t equals = word.find('=');
    // A quoted word is refused even when it holds '=', so values cannot carry blanks.
    if (equals == std::string::npos || line.quoted[i]) throw LifeTextError(number, "expected key=value: " + word);
    std::string_view key = std::string_view(word).substr(0, equals);
    std::string_view value = std::string_view(word).substr(equals + 1);
    if (key == "process") {
      if (!parse_number(value, &life.process_id) || life.process_id == 0) {
        throw LifeTextError(number, "process=<ID>");
      }
      has_process = true;
    } else if (key == "local" || key == "remote") {
      auto endpoint = Endpoint::parse(value);
      // Port 0 passes Endpoint::parse but is refused here for both ends.
      if (!endpoint || endpoint->port == 0) throw LifeTextError(number, "not an endpoint: " + std::string(value));
      (key == "local" ? life.local : life.remote) = *endpoint;
      (key == "local" ? has_local : has_remote) = true;
    } else if (key == "peer") {
      if (value == "accept") {
        life.peer = PeerAnswer::kAccept;
      } else if (value == "refuse") {
        life.peer = PeerAnswer::kRefuse;
      } else if (value == "silent") {
        life.peer = PeerAnswer::kSilent;
      } else {
        throw LifeTextError(number, "peer=accept|refuse|silent");
      }
    } else if (key == "syn-retries") {
      size_t retries = 0;
      if (!parse_number(value, &retries) || retries > kMostSynRetries) throw LifeTextError(number, "syn-retries=0..10");
      life.syn_retries = static_cast<UINT32>(retries);
    } else {
      throw LifeTextError(number, "unknown key " + std::string(key));
    }
  }
  // Checked after the loop so key order does not matter. syn-retries=0 is accepted on every kind
  // of life.
  if (life.syn_retries != 0 && (life.protocol != Protocol::kTcp || life.direction != Direction::kInbound)) {
    throw LifeTextError(number, "syn-retries= is for inbound TCP lives");
  }
  if (!has_process || !has_local || !has_remote) throw LifeTextError(number, "a life needs process=, local= and remote=");
  if (life.local.address.family != life.remote.address.family) {
    throw LifeTextError(number, "local and remote are of different families");
  }
  return life;
}

}  // namespace

// Reads the raw line rather than split words, so the image path keeps its inner blanks, quotes and
// backslashes, and a '#' stays in the path together with what follows it. The caller has checked
// that the first word is "process".
ProcessLine parse_process_line(std::string_view raw, size_t number) {
  auto skip_blanks = [&raw] {
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  };
  skip_blanks();
  // Drops exactly the letters of the keyword, which skip_blanks has just brought to the front.
  raw.remove_prefix(std::string_view("process").size());
  skip_blanks();
  size_t id_end = raw.find_first_of(" \t");
  ProcessLine process;
  // With no blank after the ID there is no path, which the check below refuses, as in "process 8".
  std::string_view path = id_end == std::string_view::npos ? std::string_view() : raw.substr(id_end);
  while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
  while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.remove_suffix(1);
  // The ID must be a nonzero multiple of 4, so 6 fails and 1200 passes.
  if (!parse_number(raw.substr(0, id_end), &process.process_id) || process.process_id == 0 ||
      process.process_id % 4 != 0 || path.empty()) {
    throw LifeTextError(number, "process <ID, a multiple of 4> <image path>");
  }
  process.image_file = platform::to_utf16(path);
  return process;
}

// At most one life is open at a time. `open_line` keeps its header line so that an unclosed life
// is reported there, not at the end of the text.
LifeFile parse_life_text(std::string_view text) {
  LifeFile file;
  std::optional<LifeScript> open;
  size_t open_line = 0;
  size_t number = 0;
  while (!text.empty()) {
    // Lines count from 1, blank and comment-only lines included, so errors name the line a reader
    // sees.
    ++number;
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // A final line without '\n' is still read, and text ending in '\n' gives no extra empty line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Dropping a trailing '\r' lets CRLF text parse like LF text.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    Words line = split(raw, number);
    if (line.words.empty()) continue;
    const std::string& first = line.words[0];
    if (open) {
      // Only a line whose sole word is "end" closes the life. Any other line inside it, "process"
      // and "life" lines included, is parsed as a step.
      if (first == "end" && line.words.size() == 1) {
        file.lives.push_back(std::move(*open));
        open.reset();
      } else {
        open->steps.push_back(parse_step(line, number));
      }
    } else if (first == "process") {
      // Process lines may come before, between or after lives, but a process line inside a life is
      // read as a step.
      file.processes.push_back(parse_process_line(raw, number));
    } else if (first == "life") {
      open = parse_life_header(line, number);
      open_line = number;
    } else {
      throw LifeTextError(number, "expected process or life, found \"" + first + "\"");
    }
  }
  if (open) throw LifeTextError(open_line, "life \"" + open->name + "\" has no end");
  return file;
}

}  // namespace hostsim
