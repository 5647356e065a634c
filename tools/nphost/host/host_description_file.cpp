// The host description. See host_description_file.h.

#include "host/host_description_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "inputs/adapters_file.h"
#include "inputs/line_words.h"
#include "inputs/list_lines.h"
#include "inputs/user_mode_answers.h"

namespace nphost {

namespace {

using hostsim::LifeTextError;
using hostsim::Protocol;
using Words = std::vector<std::string_view>;

// Every address row that description_nics builds gets these fixed prefix lengths, whatever the
// description says: a /24 for each IPv4 address and a /64 for each IPv6 address.
constexpr UINT8 kIpv4PrefixLength = 24;
constexpr UINT8 kIpv6PrefixLength = 64;

// Wraps a word in double quotes for error messages, without escaping anything inside it.
std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

// Matches only the exact lowercase words; "TCP" or "Tcp" is refused with the line number.
Protocol protocol_of(std::string_view word, size_t number) {
  if (word == "tcp") return Protocol::kTcp;
  if (word == "udp") return Protocol::kUdp;
  throw LifeTextError(number, "a protocol is tcp or udp, not " + quoted(word));
}

// Any protocol other than kTcp is printed as "udp", which covers the two values protocol_of can
// yield.
const char* protocol_text(Protocol protocol) { return protocol == Protocol::kTcp ? "tcp" : "udp"; }

// The whole word must parse as an unsigned decimal, so "80x" fails because the end stops at 'x',
// and "-1" or "+1" fail in from_chars. Values 0 and above 65535 are refused too, so a port from
// here is never 0. check_relay relies on that when it looks up port 0.
USHORT port_of(std::string_view word, size_t number) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || error != std::errc() || end != word.data() + word.size() || value == 0 || value > 0xFFFF) {
    throw LifeTextError(number, "not a port from 1 to 65535: " + quoted(word));
  }
  return static_cast<USHORT>(value);
}

// A port, or `*` for none.
std::optional<USHORT> port_or_any(std::string_view word, size_t number) {
  // The nullopt for `*` is the fallback key that process_of and inspection_of use when no exact
  // port matches.
  if (word == "*") return std::nullopt;
  return port_of(word, number);
}

// Accepts any IPv4 or IPv6 text that hostsim::Address::parse takes, loopback and multicast
// included; recorded addresses go through here unfiltered.
hostsim::Address address_of(std::string_view word, size_t number) {
  const std::optional<hostsim::Address> address = hostsim::Address::parse(word);
  if (!address) throw LifeTextError(number, "not an IPv4 or IPv6 address: " + quoted(word));
  return *address;
}

// The host's and the peers' new addresses: neither loopback (the replay takes traffic off it),
// nor unspecified, nor multicast.
hostsim::Address unicast_address_of(std::string_view word, size_t number) {
  // Parses first, so a malformed word gets address_of's message before the unicast rule is
  // applied.
  const hostsim::Address address = address_of(word, number);
  const bool unspecified = std::all_of(address.bytes.begin(), address.bytes.end(), [](UINT8 b) { return b == 0; });
  const bool multicast =
      address.family == hostsim::kFamilyV4 ? (address.bytes[0] & 0xF0) == 0xE0 : address.bytes[0] == 0xFF;
  if (address.is_loopback() || unspecified || multicast) {
    throw LifeTextError(number, "not a unicast address off loopback: " + quoted(word));
  }
  return address;
}

// Any runtime_error from hardware_address_of leaves `bytes` empty. That fails the size test, so
// every bad MAC gets one MAC-worded message.
netio::control::Mac mac_of(std::string_view word, size_t number) {
  std::vector<UCHAR> bytes;
  try {
    bytes = hardware_address_of(std::string(word));
  } catch (const std::runtime_error&) {
    // refused below, worded for a MAC
  }
  netio::control::Mac mac{};
  // The size test comes first and short-circuits, so bytes[0] is read only when there are exactly
  // six bytes. A set low bit in the first byte is a group address (01-00-5e-00-00-01 is refused),
  // and all-zero is refused as well.
  if (bytes.size() != mac.size() || (bytes[0] & 1) != 0 ||
      std::all_of(bytes.begin(), bytes.end(), [](UCHAR b) { return b == 0; })) {
    throw LifeTextError(number, "not a unicast MAC of 6 bytes (aa-bb-cc-dd-ee-ff): " + quoted(word));
  }
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return mac;
}

// Any family other than kFamilyV4 is named "IPv6".
std::string family_text(USHORT family) { return family == hostsim::kFamilyV4 ? "IPv4" : "IPv6"; }

// Refuses a line whose words are not `shape` (its words, variable ones in <>), the given count.
void expect(const Words& words, size_t count, size_t number, std::string_view shape) {
  // Checks only the word count; each caller checks its own keywords and values after this.
  if (words.size() != count) throw LifeTextError(number, "expected " + std::string(shape));
}

// The description as it is read, with the lines that the checks at the end name.
class Reader {
 public:
  // Takes one line at a time and refuses at once what a single line can show wrong. Cross-line
  // rules wait for finish, so items may come in any order.
  void line(std::string_view raw, size_t number);
  // Runs the checks that need the whole file, then moves the description out. Call it once, after
  // the last line.
  HostDescription finish();

 private:
  void nic(const Words& words, size_t number);
  void peer(const Words& words, size_t number);
  void serve(const Words& words, size_t number);
  void map(const Words& words, size_t number);
  void endpoint(const Words& words, size_t number);
  void udp_idle(const Words& words, size_t number);
  void conversation(const Words& words, size_t number);
  void relay(const Words& words, size_t number);
  void stream_handler(const Words& words, size_t number);
  void association(const Words& words, size_t number);
  void transform(const Words& words, size_t number);
  void check_relay(const RelayLine& relay) const;

  // What has been read so far; the checks run on it and finish returns it.
  HostDescription read_;
  // Indexed like read_.peers, so finish can name the line of the i-th peer. The endpoint,
  // association and transform line vectors below do the same for their lists.
  std::vector<size_t> peer_lines_;
  // The line of each map, keyed by recorded protocol and port, so finish can name the map line
  // behind a collision of served ports.
  std::map<HostPort, size_t> map_lines_;
  std::vector<size_t> endpoint_lines_;
  std::vector<size_t> association_lines_;
  std::vector<size_t> transform_lines_;
  // Kept apart from read_.udp_idle_ms so that a second udp-idle line is caught whatever value the
  // first one set.
  bool udp_idle_given_ = false;
  // The conversation block currently open. It joins read_.scripts only at its end line, after its
  // inspection script passes check_inspection_script.
  std::optional<ConversationScript> open_;
  // The line where the open block began, named by finish when the file ends before the block's end
  // line.
  size_t open_line_ = 0;
};

void Reader::line(std::string_view raw, size_t number) {
  const Words words = words_of(raw);
  // A line with no words is skipped, but it still uses up a line number.
  if (words.empty()) return;
  const std::string_view item = words[0];
  // While a block is open, every line belongs to it. A nic or a second conversation line inside it
  // is therefore refused, and blocks cannot nest.
  if (open_) {
    // The end line must be a single word; "end x" falls to the refusal below.
    if (item == "end" && words.size() == 1) {
      check_inspection_script(open_->inspection);
      read_.scripts.push_back(std::move(*open_));
      open_.reset();
    } else if (is_inspection_line(item)) {
      add_inspection_line(open_->inspection, words, number);
    } else if (item == "user-mode") {
      // A block holds at most one user-mode answer.
      if (open_->user_mode) throw LifeTextError(number, "the conversation block has a user-mode answer already");
      open_->user_mode = parse_user_mode_answer(words, number);
    } else {
      throw LifeTextError(number,
                          "a conversation block holds user-mode, inspect, give-back and consumer lines up to its "
                          "end, not " +
                              quoted(item));
    }
    return;
  }
  if (item == "nic") {
    nic(words, number);
  } else if (item == "peer") {
    peer(words, number);
  } else if (item == "serve") {
    serve(words, number);
  } else if (item == "map") {
    map(words, number);
  } else if (item == "process") {
    // A process line is parsed from the raw text by hostsim, not from the split words. The only
    // rule checked here is a unique process ID.
    const hostsim::ProcessLine process = hostsim::parse_process_line(raw, number);
    for (const hostsim::ProcessLine& other : read_.processes) {
      if (other.process_id == process.process_id) {
        throw LifeTextError(number, "process " + std::to_string(process.process_id) + " twice");
      }
    }
    read_.processes.push_back(process);
  } else if (item == "endpoint") {
    endpoint(words, number);
  } else if (item == "udp-idle") {
    udp_idle(words, number);
  } else if (item == "conversation") {
    conversation(words, number);
  } else if (item == "relay") {
    relay(words, number);
  } else if (item == "stream-handler") {
    stream_handler(words, number);
  } else if (item == "association") {
    association(words, number);
  } else if (item == "transform") {
    transform(words, number);
  } else if (is_inspection_line(item)) {
    throw LifeTextError(number, std::string(item) + " lines go inside a conversation block");
  } else if (item == "end") {
    throw LifeTextError(number, "end without a conversation block");
  } else {
    throw LifeTextError(number, "unknown item " + quoted(item));
  }
}

// nic <index> mac <MAC> address <address> [address <address>]
void Reader::nic(const Words& words, size_t number) {
  constexpr std::string_view kShape = "nic <interface index> mac <MAC> address <address> [address <address>]";
  if ((words.size() != 6 && words.size() != 8) || words[2] != "mac" || words[4] != "address" ||
      (words.size() == 8 && words[6] != "address")) {
    throw LifeTextError(number, "expected " + std::string(kShape));
  }
  HostNic nic;
  // The index must be a whole decimal number and not 0.
  auto [end, error] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), nic.index);
  if (error != std::errc() || end != words[1].data() + words[1].size() || nic.index == 0) {
    throw LifeTextError(number, "not an interface index from 1: " + quoted(words[1]));
  }
  nic.mac = mac_of(words[3], number);
  // The addresses sit at words 5 and 7. Each one fills the slot for its family, so two IPv4
  // addresses on one nic are refused, while one IPv4 and one IPv6 address are accepted.
  for (size_t at = 5; at < words.size(); at += 2) {
    const hostsim::Address address = unicast_address_of(words[at], number);
    std::optional<hostsim::Address>& slot = address.family == hostsim::kFamilyV4 ? nic.ipv4 : nic.ipv6;
    if (slot) throw LifeTextError(number, "a nic has one " + family_text(address.family) + " address at most");
    slot = address;
  }
  // A new nic must differ from each earlier one in index and MAC. For each family where it has an
  // address, that address must differ from the earlier nic's address of the same family.
  for (const HostNic& other : read_.nics) {
    if (other.index == nic.index) throw LifeTextError(number, "nic " + std::to_string(nic.index) + " twice");
    if (other.mac == nic.mac) throw LifeTextError(number, "the MAC of nic " + std::to_string(other.index) + " again");
    for (USHORT family : {hostsim::kFamilyV4, hostsim::kFamilyV6}) {
      if (nic.address(family) && other.address(family) == nic.address(family)) {
        throw LifeTextError(number, "the address of nic " + std::to_string(other.index) + " again");
      }
    }
  }
  read_.nics.push_back(nic);
}

// peer <recorded address> as <address> mac <MAC>
void Reader::peer(const Words& words, size_t number) {
  if (words.size() != 6 || words[2] != "as" || words[4] != "mac") {
    throw LifeTextError(number, "expected peer <recorded address> as <address> mac <MAC>");
  }
  // The recorded address may be any address, such as one seen in a capture. The address it becomes
  // must be unicast and off loopback.
  HostPeer peer{address_of(words[1], number), unicast_address_of(words[3], number), mac_of(words[5], number)};
  // A recorded IPv4 peer cannot become IPv6, or the other way round.
  if (peer.recorded.family != peer.address.family) {
    throw LifeTextError(number, "a peer keeps its family: " + family_text(peer.recorded.family) + " " +
                                    quoted(words[1]) + " as " + family_text(peer.address.family) + " " +
                                    quoted(words[3]));
  }
  // Recorded and new addresses are each unique across peers. Clashes with nic MACs and addresses
  // are checked in finish, because nic lines may come later in the file.
  for (const HostPeer& other : read_.peers) {
    if (other.recorded == peer.recorded) throw LifeTextError(number, "peer " + quoted(words[1]) + " twice");
    if (other.address == peer.address) throw LifeTextError(number, "two peers as " + quoted(words[3]));
  }
  read_.peers.push_back(peer);
  peer_lines_.push_back(number);
}

// serve tcp|udp <port>
void Reader::serve(const Words& words, size_t number) {
  expect(words, 3, number, "serve tcp|udp <recorded port>");
  // The port is the recorded one, before any map is applied. The same number may be served once
  // under tcp and once under udp.
  const HostPort port{protocol_of(words[1], number), port_of(words[2], number)};
  if (std::find(read_.served.begin(), read_.served.end(), port) != read_.served.end()) {
    throw LifeTextError(number, "serve " + std::string(words[1]) + " " + std::string(words[2]) + " twice");
  }
  read_.served.push_back(port);
}

// map tcp|udp <port> to <port>
void Reader::map(const Words& words, size_t number) {
  if (words.size() != 5 || words[3] != "to")
    throw LifeTextError(number, "expected map tcp|udp <recorded port> to <port>");
  const HostPort port{protocol_of(words[1], number), port_of(words[2], number)};
  // The target port is parsed while the emplace arguments are built, so a bad target fails even on
  // a duplicate line. A map of a port that is never served is accepted.
  if (!read_.port_map.emplace(port, port_of(words[4], number)).second) {
    throw LifeTextError(number, "map " + std::string(words[1]) + " " + std::string(words[2]) + " twice");
  }
  // Recorded for finish, which names the latest map line when two served ports map onto one
  // number.
  map_lines_[port] = number;
}

// endpoint tcp|udp <port>|* process <ID>
void Reader::endpoint(const Words& words, size_t number) {
  if (words.size() != 5 || words[3] != "process") {
    throw LifeTextError(number, "expected endpoint tcp|udp <local port after mapping>|* process <ID>");
  }
  // The port is the local one after mapping, or `*` for the process that owns every other port of
  // that protocol.
  HostEndpoint endpoint{protocol_of(words[1], number), port_or_any(words[2], number), 0};
  auto [end, error] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), endpoint.process_id);
  // The process is only parsed here; finish checks that a process line declares it.
  if (error != std::errc() || end != words[4].data() + words[4].size()) {
    throw LifeTextError(number, "not a process ID: " + quoted(words[4]));
  }
  // Two `*` lines of one protocol are also duplicates, because two nullopt ports compare equal.
  for (const HostEndpoint& other : read_.endpoints) {
    if (other.protocol == endpoint.protocol && other.port == endpoint.port) {
      throw LifeTextError(number, "endpoint " + std::string(words[1]) + " " + std::string(words[2]) + " twice");
    }
  }
  read_.endpoints.push_back(endpoint);
  endpoint_lines_.push_back(number);
}

// udp-idle <time>
void Reader::udp_idle(const Words& words, size_t number) {
  expect(words, 2, number, "udp-idle <n>ms|<n>s");
  // The value is checked before the duplicate rule, so a bad second udp-idle line reports its
  // value first.
  const std::optional<ULONG> idle = time_ms(words[1]);
  if (!idle || *idle == 0) throw LifeTextError(number, "a UDP idle time is <n>ms or <n>s, more than 0, at most 3600s");
  if (udp_idle_given_) throw LifeTextError(number, "udp-idle twice");
  udp_idle_given_ = true;
  read_.udp_idle_ms = *idle;
}

// conversation tcp <port>|*
void Reader::conversation(const Words& words, size_t number) {
  expect(words, 3, number, "conversation tcp <host port after mapping>|*");
  // Only tcp blocks are accepted; "udp" passes protocol_of but is refused here.
  if (protocol_of(words[1], number) != Protocol::kTcp) {
    throw LifeTextError(number, "only TCP conversations have a stream inspector");
  }
  const std::optional<USHORT> port = port_or_any(words[2], number);
  // The block is compared only with closed blocks, which is enough because a conversation line
  // inside an open block is refused. Two `*` blocks are duplicates.
  for (const ConversationScript& other : read_.scripts) {
    if (other.port == port) throw LifeTextError(number, "conversation tcp " + std::string(words[2]) + " twice");
  }
  open_.emplace(ConversationScript{port, {}});
  open_line_ = number;
}

// stream-handler permit | stream-handler replace in|out <text>
void Reader::stream_handler(const Words& words, size_t number) {
  StreamHandlerLine handler;
  // The line number lets finish point at the first handler when handlers and inspect answers are
  // both present.
  handler.line = number;
  if (words.size() == 2 && words[1] == "permit") {
    // "permit" pushes the handler as default-constructed, with only its line set.
    read_.stream_handlers.push_back(handler);
    return;
  }
  if (words.size() != 4 || words[1] != "replace" || (words[2] != "in" && words[2] != "out")) {
    throw LifeTextError(number, "expected stream-handler permit, or stream-handler replace in|out <text>");
  }
  handler.kind = StreamHandlerLine::Kind::kReplace;
  handler.inbound = words[2] == "in";
  // The replacement text is the single fourth word.
  handler.text = words[3];
  read_.stream_handlers.push_back(handler);
}

// association <recorded address> user <user name> sid <SID>...
void Reader::association(const Words& words, size_t number) {
  // A line needs at least one SID after the sid keyword, and every word from word 5 on is read as
  // a SID.
  if (words.size() < 6 || words[2] != "user" || words[4] != "sid") {
    throw LifeTextError(number, "expected association <recorded address> user <user name> sid <SID>...");
  }
  HostAssociation association{address_of(words[1], number), wide(std::string(words[3])), {}};
  for (size_t at = 5; at < words.size(); ++at) {
    try {
      association.sids.push_back(sid_of(std::string(words[at])));
    } catch (const std::runtime_error&) {
      // A sid_of failure is rethrown with the line number and the offending word.
      throw LifeTextError(number, "not a SID (S-1-<authority>-<sub-authority>...): " + quoted(words[at]));
    }
  }
  // Each recorded address has at most one association. It need not be a peer yet; finish checks
  // that.
  if (read_.association(association.recorded) != nullptr) {
    throw LifeTextError(number, "a second association of " + std::string(words[1]));
  }
  read_.associations.push_back(std::move(association));
  association_lines_.push_back(number);
}

// A number of the transform line, at most `limit`.
ULONG transform_number(std::string_view word, ULONG limit, size_t number) {
  try {
    // number_of enforces `limit`, and its message is kept with the line number added.
    return static_cast<ULONG>(number_of(std::string(word), limit));
  } catch (const std::runtime_error& error) {
    throw LifeTextError(number, error.what());
  }
}

// A key: 1 to 64 bytes, two hex digits each.
std::vector<UCHAR> key_of(std::string_view word, size_t number) {
  std::vector<UCHAR> key;
  const auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // The word must be an even count of 2 to 128 hex digits. This also means std::stoul below always
  // gets two valid hex digits and cannot throw.
  if (word.empty() || word.size() % 2 != 0 || word.size() > 128 || !std::all_of(word.begin(), word.end(), digit)) {
    throw LifeTextError(number, "not a key of 1 to 64 bytes in hex digits: " + quoted(word));
  }
  for (size_t at = 0; at < word.size(); at += 2) {
    // Each pair of digits gives one byte, in order, so "0a1B" gives {0x0a, 0x1b}.
    key.push_back(static_cast<UCHAR>(std::stoul(std::string(word.substr(at, 2)), nullptr, 16)));
  }
  return key;
}

// transform <recorded address> icmp|tcp <host port> <peer port>|udp <host port> <peer port>
//   out <SPI> in <SPI> sign <scope> <digest>|encrypt <cipher> <digest>|mark <setting> <mode>
//   [key <hex>] [key2 <hex>]
void Reader::transform(const Words& words, size_t number) {
  constexpr std::string_view kShape =
      "transform <recorded address> icmp|tcp <host port> <peer port>|udp <host port> <peer port> out <SPI> in <SPI> "
      "sign <scope> <digest>|encrypt <cipher> <digest>|mark <setting> <mode> [key <hex>] [key2 <hex>]";
  // Builds the error without throwing it, so each failing check can throw the same full shape
  // message.
  const auto refuse = [&] { return LifeTextError(number, "expected " + std::string(kShape)); };
  if (words.size() < 3) throw refuse();
  HostTransform transform;
  transform.recorded = address_of(words[1], number);
  size_t at = 3;
  // "icmp" is tested before protocol_of, which would refuse it. An icmp line has no port words and
  // leaves both ports at their defaults.
  if (words[2] == "icmp") {
    transform.protocol = 1;
  } else {
    // Stores the IP protocol numbers: 1 is ICMP, 6 is TCP and 17 is UDP.
    transform.protocol = protocol_of(words[2], number) == Protocol::kTcp ? 6 : 17;
    if (words.size() < 5) throw refuse();
    transform.host_port = port_of(words[3], number);
    transform.peer_port = port_of(words[4], number);
    at = 5;
  }
  if (words.size() < at + 7 || words[at] != "out" || words[at + 2] != "in") throw refuse();
  transform.spi_out = transform_number(words[at + 1], 0xFFFFFFFF, number);
  transform.spi_in = transform_number(words[at + 3], 0xFFFFFFFF, number);
  // An SPI of 0 is refused in either direction. One line may use the same value for both of its
  // own SPIs.
  if (transform.spi_out == 0 || transform.spi_in == 0) throw LifeTextError(number, "an SPI is not 0");
  const std::string_view kind = words[at + 4];
  const ULONG first = transform_number(words[at + 5], 0xFFFFFFFF, number);
  const ULONG second = transform_number(words[at + 6], 0xFFFFFFFF, number);
  association_records::TransformSettings& settings = transform.settings;
  if (kind == "sign") {
    settings.header_scope = first;
    settings.header_digest = second;
  } else if (kind == "encrypt") {
    settings.encryption = 1;
    settings.cipher = first;
    settings.payload_digest = second;
  } else if (kind == "mark") {
    // Only the mark kind rejects a 0 first number; sign and encrypt take any value.
    if (first == 0) throw LifeTextError(number, "a marking setting is above 0");
    settings.marking = first;
    settings.marking_mode = second;
  } else {
    throw refuse();
  }
  // After the seven fixed words come optional key or key2 pairs. A keyword with no value, an
  // unknown word or a repeated key refuses the line.
  for (at += 7; at < words.size(); at += 2) {
    if (at + 1 >= words.size() || (words[at] != "key" && words[at] != "key2")) throw refuse();
    std::vector<UCHAR>& key = words[at] == "key" ? transform.key1 : transform.key2;
    if (!key.empty()) throw LifeTextError(number, std::string(words[at]) + " given twice");
    key = key_of(words[at + 1], number);
  }
  // One transform per flow, meaning the same recorded address, protocol and both ports.
  if (read_.transform(transform.recorded, transform.protocol, transform.host_port, transform.peer_port) != nullptr) {
    throw LifeTextError(number, "a second transform of that flow");
  }
  for (const HostTransform& other : read_.transforms) {
    // An out SPI must be unique among out SPIs and an in SPI among in SPIs. One line's out SPI may
    // still equal another line's in SPI.
    if (other.spi_out == transform.spi_out || other.spi_in == transform.spi_in) {
      throw LifeTextError(number, "an SPI of another transform line");
    }
  }
  read_.transforms.push_back(std::move(transform));
  transform_lines_.push_back(number);
}

// A relay's loopback address and port (0 for any, where `any_port`).
hostsim::Endpoint loopback_end(std::string_view address_word, std::string_view port_word, bool any_port,
                               size_t number) {
  const hostsim::Address address = address_of(address_word, number);
  if (!address.is_loopback()) {
    throw LifeTextError(number, "a relay stays on loopback (127.0.0.0/8, ::1), not " + quoted(address_word));
  }
  // Only the listen side (`any_port`) accepts "0" for any port. The server side goes through
  // port_of, which refuses 0.
  return {address, any_port && port_word == "0" ? USHORT{0} : port_of(port_word, number)};
}

// relay in|out listen <address> <port> server <address> <port>
void Reader::relay(const Words& words, size_t number) {
  if (words.size() != 8 || (words[1] != "in" && words[1] != "out") || words[2] != "listen" || words[5] != "server") {
    throw LifeTextError(number,
                        "expected relay in|out listen <loopback address> <port> server <loopback address> <port>");
  }
  RelayLine relay;
  relay.direction = words[1] == "in" ? hostsim::Direction::kInbound : hostsim::Direction::kOutbound;
  relay.listen = loopback_end(words[3], words[4], true, number);
  relay.server = loopback_end(words[6], words[7], false, number);
  relay.line = number;
  for (const RelayLine& other : read_.relays) {
    // Listeners on port 0 are never treated as duplicates, so several any-port relays may share
    // one address.
    if (relay.listen.port != 0 && other.listen == relay.listen) {
      throw LifeTextError(number, "two relays listen on " + relay.listen.text());
    }
  }
  read_.relays.push_back(relay);
}

// What a relay needs of the rest of the description, read whole.
void Reader::check_relay(const RelayLine& relay) const {
  // Runs from finish, once every line is known, so the nic, peer and endpoint lines may come after
  // the relay line.
  const USHORT family = relay.peer_address().family;
  if (read_.nic_for(family) == nullptr) {
    throw LifeTextError(relay.line,
                        "the relay's connections are " + family_text(family) + ", which no nic has an address of");
  }
  if (read_.peer(relay.peer_address()) == nullptr) {
    throw LifeTextError(relay.line, "no peer line of " + relay.peer_address().text() + ", the relay's peer");
  }
  // The host's port: the server's (mapped) when it serves, else any client port (an endpoint `*`).
  const bool inbound = relay.direction == hostsim::Direction::kInbound;
  // An inbound relay's server port is treated as a recorded port and mapped. Outbound uses 0,
  // which no endpoint port can equal because port_of refuses 0, so only an endpoint `tcp *` line
  // passes.
  const USHORT host_port = inbound ? read_.mapped(Protocol::kTcp, relay.server.port) : USHORT{0};
  // An inbound port also passes through the `*` fallback in process_of, so the error appears only
  // when neither an exact endpoint nor `*` exists.
  if (!read_.process_of(Protocol::kTcp, host_port)) {
    throw LifeTextError(relay.line,
                        inbound ? "no endpoint line names the process serving tcp port " + std::to_string(host_port)
                                : std::string("no endpoint tcp * line names the connecting process"));
  }
}

HostDescription Reader::finish() {
  // Checks run in this order and the first failure throws. An unclosed block is reported at its
  // opening line.
  if (open_) throw LifeTextError(open_line_, "the conversation block has no end");
  // This error carries no line number, since no line is at fault.
  if (read_.nics.empty()) throw std::runtime_error("no nic line: the protected host needs a NIC");
  // Stream handlers and inspect answers exclude each other. The error points at the first handler
  // line.
  if (!read_.stream_handlers.empty() && read_.inspected()) {
    throw LifeTextError(read_.stream_handlers.front().line,
                        "stream handlers see no stream while inspect answers attach the inspector double: not both");
  }
  for (size_t i = 0; i < read_.peers.size(); ++i) {
    const HostPeer& peer = read_.peers[i];
    const USHORT family = peer.address.family;
    // Done here rather than in peer, because nic lines may follow peer lines. A peer needs a nic
    // of its new family, and must take neither a nic's MAC nor a nic's address.
    if (read_.nic_for(family) == nullptr) {
      throw LifeTextError(peer_lines_[i], "the peer is " + family_text(family) + ", which no nic has an address of");
    }
    for (const HostNic& nic : read_.nics) {
      if (nic.mac == peer.mac)
        throw LifeTextError(peer_lines_[i], "the peer takes the MAC of nic " + std::to_string(nic.index));
      if (nic.address(family) == peer.address) {
        throw LifeTextError(peer_lines_[i], "the peer takes the address of nic " + std::to_string(nic.index));
      }
    }
  }
  // Collects served ports after mapping. For example, serving tcp 80 and tcp 8080 with "map tcp 80
  // to 8080" puts 8080 in twice, and the second insert fails.
  std::set<HostPort> numbers;  // the served ports after mapping
  for (const HostPort& port : read_.served) {
    const HostPort number{port.first, read_.mapped(port.first, port.second)};
    if (numbers.insert(number).second) continue;
    size_t line = 0;  // the last map line onto that number
    // Looks at every map onto that number, including maps of ports that are not served, and names
    // the latest such line in the file.
    for (const auto& [mapped, map_line] : map_lines_) {
      if (mapped.first == number.first && read_.port_map.at(mapped) == number.second) line = std::max(line, map_line);
    }
    throw LifeTextError(line, std::string("two served ") + protocol_text(number.first) + " ports would be " +
                                  std::to_string(number.second));
  }
  // Each endpoint must name a process that some process line declares.
  for (size_t i = 0; i < read_.endpoints.size(); ++i) {
    const ULONG_PTR id = read_.endpoints[i].process_id;
    if (std::none_of(read_.processes.begin(), read_.processes.end(),
                     [id](const hostsim::ProcessLine& process) { return process.process_id == id; })) {
      throw LifeTextError(endpoint_lines_[i], "process " + std::to_string(id) + ", which no process line declares");
    }
  }
  for (size_t i = 0; i < read_.associations.size(); ++i) {
    if (read_.peer(read_.associations[i].recorded) == nullptr) {
      throw LifeTextError(association_lines_[i], "no peer line of " + read_.associations[i].recorded.text());
    }
  }
  // Transforms need a peer line. They apply only to IPv4, judged by the peer's new address, which
  // shares the recorded family by the peer rule.
  for (size_t i = 0; i < read_.transforms.size(); ++i) {
    const HostPeer* peer = read_.peer(read_.transforms[i].recorded);
    if (peer == nullptr) {
      throw LifeTextError(transform_lines_[i], "no peer line of " + read_.transforms[i].recorded.text());
    }
    if (peer->address.family != hostsim::kFamilyV4) {
      throw LifeTextError(transform_lines_[i], "packet transforms are of IPv4 traffic, the peer is IPv6");
    }
  }
  for (const RelayLine& relay : read_.relays) check_relay(relay);
  // Moves the description out, which leaves the reader spent.
  return std::move(read_);
}

}  // namespace

// Looks at recorded ports, before mapping.
bool HostDescription::serves(Protocol protocol, USHORT recorded_port) const {
  return std::find(served.begin(), served.end(), HostPort{protocol, recorded_port}) != served.end();
}

// A port with no map line maps to itself.
USHORT HostDescription::mapped(Protocol protocol, USHORT recorded_port) const {
  const auto found = port_map.find({protocol, recorded_port});
  return found != port_map.end() ? found->second : recorded_port;
}

// A linear search by recorded address, giving a pointer into `associations` or null.
const HostAssociation* HostDescription::association(const hostsim::Address& recorded) const {
  const auto found = std::find_if(associations.begin(), associations.end(),
                                  [&](const HostAssociation& association) { return association.recorded == recorded; });
  return found != associations.end() ? &*found : nullptr;
}

// All four keys must match. An icmp transform is found with whatever port values it was stored
// with.
const HostTransform* HostDescription::transform(const hostsim::Address& recorded, UCHAR protocol, USHORT host_port,
                                               USHORT peer_port) const {
  const auto found = std::find_if(transforms.begin(), transforms.end(), [&](const HostTransform& transform) {
    return transform.recorded == recorded && transform.protocol == protocol && transform.host_port == host_port &&
           transform.peer_port == peer_port;
  });
  return found != transforms.end() ? &*found : nullptr;
}

const HostPeer* HostDescription::peer(const hostsim::Address& recorded) const {
  const auto found =
      std::find_if(peers.begin(), peers.end(), [&](const HostPeer& peer) { return peer.recorded == recorded; });
  return found != peers.end() ? &*found : nullptr;
}

// Returns the first nic in file order that has an address of `family`, or null.
const HostNic* HostDescription::nic_for(USHORT family) const {
  const auto found = std::find_if(nics.begin(), nics.end(), [&](const HostNic& nic) { return nic.address(family); });
  return found != nics.end() ? &*found : nullptr;
}

// An exact port wins wherever it sits in the list; otherwise the `*` endpoint is used, if one
// exists. With "tcp * 7" and "tcp 443 9", port 443 gives 9 and port 80 gives 7. Neither gives
// nullopt.
std::optional<ULONG_PTR> HostDescription::process_of(Protocol protocol, USHORT local_port) const {
  std::optional<ULONG_PTR> any;
  for (const HostEndpoint& endpoint : endpoints) {
    if (endpoint.protocol != protocol) continue;
    if (endpoint.port == local_port) return endpoint.process_id;
    if (!endpoint.port) any = endpoint.process_id;
  }
  return any;
}

// Same order as process_of: the block for the exact port, else the `*` block, else null.
const InspectionScript* HostDescription::inspection_of(USHORT host_port) const {
  const InspectionScript* any = nullptr;
  for (const ConversationScript& script : scripts) {
    if (script.port == host_port) return &script.inspection;
    if (!script.port) any = &script.inspection;
  }
  return any;
}

const UserModeAnswer* HostDescription::user_mode_of(USHORT host_port) const {
  const UserModeAnswer* any = nullptr;
  for (const ConversationScript& script : scripts) {
    // Blocks without a user-mode answer are skipped. A port's own block that has no answer
    // therefore falls back to the `*` block's answer.
    if (!script.user_mode) continue;
    if (script.port == host_port) return &*script.user_mode;
    if (!script.port) any = &*script.user_mode;
  }
  return any;
}

// True when any conversation block holds at least one inspect answer.
bool HostDescription::inspected() const {
  return std::any_of(scripts.begin(), scripts.end(),
                     [](const ConversationScript& script) { return !script.inspection.answers.empty(); });
}

HostDescription parse_host_description(std::string_view text) {
  Reader reader;
  // Lines are numbered from 1, blank ones included. A final newline adds no extra line, because
  // the loop stops once the text is empty.
  for (size_t number = 1; !text.empty(); ++number) {
    const size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Strips one trailing carriage return, so CRLF files read the same as LF files.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    reader.line(raw, number);
  }
  return reader.finish();
}

HostDescription read_host_description(const std::filesystem::path& file) {
  // Read in binary, so line splitting and CR stripping are left to parse_host_description.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot read the file");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  try {
    return parse_host_description(text);
  } catch (const std::runtime_error& error) {
    // Any runtime_error from parsing is rethrown as a plain runtime_error with the file path in
    // front, so callers no longer see a LifeTextError.
    throw std::runtime_error(file.string() + ": " + error.what());
  }
}

std::vector<netio::control::Nic> description_nics(const HostDescription& description) {
  std::vector<netio::control::Nic> nics;
  for (const HostNic& host : description.nics) {
    // Each nic is given the alias "Ethernet <index>" as an Ethernet 802.3 broadcast interface with
    // the description's MAC.
    const std::string alias = "Ethernet " + std::to_string(host.index);
    netio::control::Nic nic;
    nic.row = netio::control::if_row(IF_TYPE_ETHERNET_CSMACD, host.index, platform::to_utf16(alias), NdisMedium802_3,
                                     NdisPhysicalMedium802_3, NET_IF_ACCESS_BROADCAST, host.mac);
    if (host.ipv4) {
      nic.ipv4 = netio::control::ip_interface_row(AF_INET);
      // Only the first four bytes of the stored address are used for IPv4.
      const std::array<UINT8, 16>& b = host.ipv4->bytes;
      const SOCKADDR_INET address = netio::control::ipv4(b[0], b[1], b[2], b[3]);
      nic.addresses.push_back(netio::control::address_row(address, kIpv4PrefixLength));
    }
    if (host.ipv6) {
      nic.ipv6 = netio::control::ip_interface_row(AF_INET6);
      netio::control::Ipv6Bytes bytes;
      std::copy(host.ipv6->bytes.begin(), host.ipv6->bytes.end(), bytes.begin());
      nic.addresses.push_back(netio::control::address_row(netio::control::ipv6(bytes), kIpv6PrefixLength));
    }
    // Runs after the address rows are built and sets each row's InterfaceLuid to the interface
    // row's, tying the addresses to their nic.
    for (MIB_UNICASTIPADDRESS_ROW& row : nic.addresses) row.InterfaceLuid = nic.row.InterfaceLuid;
    nics.push_back(nic);
  }
  return nics;
}

}  // namespace nphost
