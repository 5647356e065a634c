// The withholding of SMB conversations. See smb_withholding.h.

#include "replay/smb_withholding.h"

#include <algorithm>
#include <iterator>

namespace nphost::replay {

namespace {

// Session framing is a type byte followed by a 24-bit big-endian length of the body, four bytes in
// all.
constexpr std::size_t kSessionHeader = 4;
// Session message types: a message, a session request, its positive and negative answers, a
// retarget answer, a keep-alive.
constexpr std::uint8_t kSessionMessage = 0x00;
// A first byte outside this list makes the cutter treat the stream as not SMB for good.
constexpr std::uint8_t kSessionTypes[] = {0x00, 0x81, 0x82, 0x83, 0x84, 0x85};

constexpr std::size_t kSmb1HeaderSize = 32;
constexpr std::size_t kSmb2HeaderSize = 64;
constexpr std::uint8_t kSmb1Marker = 0xFF;
constexpr std::uint8_t kSmb2Marker = 0xFE;

// Reads `size` bytes at `at` as little-endian, folding from the last byte down, so {0x34, 0x12}
// gives 0x1234; the caller must keep `at + size` within `bytes`.
std::uint64_t little(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

// True only for a body of at least four bytes that starts with `marker` followed by "SMB".
bool has_marker(std::span<const std::uint8_t> body, std::uint8_t marker) {
  return body.size() >= 4 && body[0] == marker && body[1] == 'S' && body[2] == 'M' && body[3] == 'B';
}

}  // namespace

// Appends `bytes` to what is pending and returns each session message now whole, header included;
// a partial tail waits for later calls. For example, 70 bytes of a 76-byte message (length 72)
// leave 66 body bytes, fewer than 72, so nothing is returned. Once foreign, nothing more is cut
// and bytes pile up until take_rest.
std::vector<std::vector<std::uint8_t>> SmbMessageCutter::add(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t used = 0;
  // Cuts by the offset `used` and erases once at the end, rather than erasing from the front per
  // message.
  while (!foreign_ && pending_.size() - used >= kSessionHeader) {
    const std::uint8_t type = pending_[used];
    if (std::find(std::begin(kSessionTypes), std::end(kSessionTypes), type) == std::end(kSessionTypes)) {
      foreign_ = true;
      break;
    }
    const std::size_t length =
        std::size_t{pending_[used + 1]} << 16 | std::size_t{pending_[used + 2]} << 8 | std::size_t{pending_[used + 3]};
    if (pending_.size() - used - kSessionHeader < length) break;
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(used);
    messages.emplace_back(first, first + static_cast<std::ptrdiff_t>(kSessionHeader + length));
    used += kSessionHeader + length;
  }
  // When foreign, the unrecognised type byte and everything after it stay pending.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return messages;
}

// Hands back every byte not cut, including all that came after the stream turned foreign, and
// leaves the cutter empty.
std::vector<std::uint8_t> SmbMessageCutter::take_rest() {
  std::vector<std::uint8_t> rest;
  rest.swap(pending_);
  return rest;
}

// Session messages of any other type (a keep-alive, a session request) yield an empty list. A
// type-0 message whose body is not SMB, or whose headers are cut short or badly chained, yields
// nullopt.
std::optional<std::vector<SmbMessageKey>> smb_message_keys(std::span<const std::uint8_t> message) {
  std::vector<SmbMessageKey> keys;
  if (message.size() < kSessionHeader || message[0] != kSessionMessage) return keys;
  const std::span<const std::uint8_t> body = message.subspan(kSessionHeader);
  if (has_marker(body, kSmb1Marker)) {
    if (body.size() < kSmb1HeaderSize) return std::nullopt;
    // The low 16 bits come from offset 26 and the high 16 bits from offset 12, so 0x1234 at 26 and
    // zero at 12 give 0x1234.
    const auto pid = static_cast<std::uint32_t>(little(body, 26, 2) | little(body, 12, 2) << 16);
    // Dialect 1, the 16-bit value at offset 30, the pid, and the command byte at offset 4.
    keys.emplace_back(1, little(body, 30, 2), pid, body[4]);
    return keys;
  }
  // An SMB2 message, or a compound of them chained by NextCommand.
  std::size_t at = 0;
  for (;;) {
    const std::span<const std::uint8_t> header = body.subspan(at);
    if (!has_marker(header, kSmb2Marker) || header.size() < kSmb2HeaderSize) return std::nullopt;
    // Dialect 2, the 8-byte MessageId at offset 24, no pid, and the command at offset 12.
    keys.emplace_back(2, little(header, 24, 8), 0, static_cast<std::uint16_t>(little(header, 12, 2)));
    const std::uint64_t next = little(header, 20, 4);
    if (next == 0) return keys;
    // An offset below one header's size would overlap the current one (8 loops), and one past the
    // remaining bytes has no header to read. Rejecting both keeps each step moving forward, so the
    // loop ends.
    if (next < kSmb2HeaderSize || next >= header.size()) return std::nullopt;
    at += next;
  }
}

// Marks the whole withholding foreign and stops at the first unreadable message, leaving later
// messages unnoted.
void SmbWithholding::note(const std::vector<Message>& messages, std::set<SmbMessageKey>* keys) {
  for (const Message& message : messages) {
    const std::optional<std::vector<SmbMessageKey>> found = smb_message_keys(message);
    if (!found) {
      foreign_ = true;
      return;
    }
    keys->insert(found->begin(), found->end());
  }
}

// A message equal byte for byte to one passed cancels its earliest copy; any other counts as the
// drivers' own for that direction, at index 1 when it went to the host.
void SmbWithholding::count_own(const std::vector<Message>& got, std::deque<Message>& passed, bool to_host) {
  for (const Message& message : got) {
    // Those passed arrive in order, but for the ones withheld before them.
    const auto found = std::find(passed.begin(), passed.end(), message);
    if (found != passed.end()) {
      passed.erase(found);
    } else {
      ++own_[to_host ? 1 : 0];
    }
  }
}

std::vector<std::uint8_t> SmbWithholding::pass(bool from_host, std::span<const std::uint8_t> bytes) {
  // `host_serves_` tells which side is the server, so bytes from the host are server bytes exactly
  // when the host serves.
  const bool from_server = from_host == host_serves_;
  if (!from_server) {
    if (!foreign_) {
      const std::vector<Message> requests = requests_.add(bytes);
      note(requests, &asked_);
      requests_passed_.insert(requests_passed_.end(), requests.begin(), requests.end());
    }
    // The cutter may have turned foreign inside this call's add, so its flag is read after it.
    foreign_ = foreign_ || requests_.foreign();
    return {bytes.begin(), bytes.end()};
  }
  // Partial answers held so far go out ahead of the new bytes, so nothing is lost once the stream
  // turns.
  if (foreign_) {
    std::vector<std::uint8_t> all = answers_.take_rest();
    all.insert(all.end(), bytes.begin(), bytes.end());
    return all;
  }
  std::vector<std::uint8_t> out;
  for (const Message& message : answers_.add(bytes)) {
    const std::optional<std::vector<SmbMessageKey>> keys = smb_message_keys(message);
    // An answer is withheld when any of its keys was asked by the client but never got by the
    // server; the command is part of the key. For example, MessageId 2 sent as TREE_CONNECT but
    // got as ECHO leaves (2, 2, 0, TREE_CONNECT) asked and not got. An unreadable answer passes.
    const bool absorbed = keys && std::any_of(keys->begin(), keys->end(), [this](const SmbMessageKey& key) {
                            return asked_.contains(key) && !got_.contains(key);
                          });
    if (absorbed) {
      ++withheld_;
    } else {
      out.insert(out.end(), message.begin(), message.end());
      // Kept so the client side's received() can tell these apart from the drivers' own.
      answers_passed_.push_back(message);
    }
  }
  // The bytes from the unrecognised one on are flushed now; later calls take the foreign path
  // above.
  if (answers_.foreign()) {
    foreign_ = true;
    const std::vector<std::uint8_t> rest = answers_.take_rest();
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

// On the server's side it records the keys the server got and matches them against the requests
// passed; on the client's side it matches against the answers passed.
void SmbWithholding::received(bool by_host, std::span<const std::uint8_t> bytes) {
  if (foreign_) return;
  if (by_host == host_serves_) {
    const std::vector<Message> got = delivered_.add(bytes);
    note(got, &got_);
    count_own(got, requests_passed_, by_host);
    foreign_ = foreign_ || delivered_.foreign();
  } else {
    count_own(answered_.add(bytes), answers_passed_, by_host);
    foreign_ = foreign_ || answered_.foreign();
  }
}

// Only the server's direction can hold a partial answer, so the client's end returns nothing.
std::vector<std::uint8_t> SmbWithholding::end(bool from_host) {
  if (from_host != host_serves_) return {};
  return answers_.take_rest();
}

// Only TCP conversations are withheld; `inbound` becomes `host_serves`.
std::unique_ptr<Withholding> smb_withholding(const Conversation& conversation) {
  if (conversation.transport != Transport::kTcp) return nullptr;
  return std::make_unique<SmbWithholding>(conversation.inbound);
}

}  // namespace nphost::replay
