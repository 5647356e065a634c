// The SMB withholding: requests cut from their session framing however the bytes come, the answers
// to those the server never got withheld whole, a request replaced by another command of its
// MessageId counted as absorbed, and a stream that is not SMB passed untouched.

#include "replay/smb_withholding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace nphost::replay {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kTreeConnect = 3;
constexpr std::uint16_t kEcho = 13;
constexpr std::uint16_t kCreate = 5;

void put_le(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A session message around `body`.
Bytes framed(const Bytes& body) {
  Bytes message{0, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

Bytes smb2_header(std::uint64_t message_id, std::uint16_t command, bool response, std::size_t extra = 8) {
  Bytes header(64 + extra, 0);
  header[0] = 0xFE;
  header[1] = 'S';
  header[2] = 'M';
  header[3] = 'B';
  put_le(header, 4, 64, 2);
  put_le(header, 12, command, 2);
  put_le(header, 16, response ? 1 : 0, 4);
  put_le(header, 24, message_id, 8);
  return header;
}

Bytes smb2(std::uint64_t message_id, std::uint16_t command, bool response, std::size_t extra = 8) {
  return framed(smb2_header(message_id, command, response, extra));
}

Bytes smb1(std::uint16_t mid, std::uint16_t pid, std::uint8_t command, bool response) {
  Bytes body(40, 0);
  body[0] = 0xFF;
  body[1] = 'S';
  body[2] = 'M';
  body[3] = 'B';
  body[4] = command;
  body[9] = response ? 0x80 : 0;
  put_le(body, 26, pid, 2);
  put_le(body, 30, mid, 2);
  return framed(body);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Feeds `bytes` a byte at a time (or whole), answering what passed.
Bytes pass_in_pieces(SmbWithholding& withholding, bool from_host, const Bytes& bytes, bool bytewise) {
  Bytes out;
  if (!bytewise) return withholding.pass(from_host, bytes);
  for (std::uint8_t byte : bytes) {
    const Bytes piece = withholding.pass(from_host, Bytes{byte});
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(SmbMessageCutterTest, CutsWholeMessagesAndKeepsTheRest) {
  SmbMessageCutter cutter;
  const Bytes first = smb2(1, kEcho, false);
  const Bytes second = smb2(2, kCreate, false);
  const Bytes both = joined({first, second});
  EXPECT_TRUE(cutter.add(Bytes(both.begin(), both.begin() + 70)).empty());
  const auto messages = cutter.add(Bytes(both.begin() + 70, both.end() - 1));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], first);
  EXPECT_EQ(cutter.take_rest(), Bytes(both.begin() + static_cast<std::ptrdiff_t>(first.size()), both.end() - 1));
  EXPECT_FALSE(cutter.foreign());
  EXPECT_TRUE(cutter.add(Bytes{'G', 'E', 'T', ' '}).empty());
  EXPECT_TRUE(cutter.foreign());
}

TEST(SmbMessageKeysTest, ReadsEachDialectAndCompound) {
  EXPECT_EQ(smb_message_keys(smb1(7, 0x1234, 0x75, false)), (std::vector<SmbMessageKey>{{1, 7, 0x1234, 0x75}}));
  EXPECT_EQ(smb_message_keys(smb2(9, kTreeConnect, false)), (std::vector<SmbMessageKey>{{2, 9, 0, kTreeConnect}}));
  // A compound: the first header points at the second.
  Bytes first = smb2_header(4, kCreate, false);
  put_le(first, 20, first.size(), 4);
  const Bytes compound = framed(joined({first, smb2_header(5, kEcho, false)}));
  EXPECT_EQ(smb_message_keys(compound), (std::vector<SmbMessageKey>{{2, 4, 0, kCreate}, {2, 5, 0, kEcho}}));
  // A session request and a keep-alive carry none; a body of no SMB is none.
  EXPECT_EQ(smb_message_keys(Bytes{0x85, 0, 0, 0}), std::vector<SmbMessageKey>{});
  EXPECT_EQ(smb_message_keys(framed(Bytes(40, 'x'))), std::nullopt);
  EXPECT_EQ(smb_message_keys(framed(Bytes{0xFE, 'S', 'M', 'B'})), std::nullopt);
  Bytes looping = smb2_header(4, kCreate, false);
  put_le(looping, 20, 8, 4);
  EXPECT_EQ(smb_message_keys(framed(looping)), std::nullopt);
}

// The server (the host) got the first and third requests; the second was replaced by an ECHO of
// its MessageId. Its answer is withheld; the others (a long one) pass whole. What either side got
// beyond the captured messages passed counts as the drivers' own.
TEST(SmbWithholdingTest, WithholdsTheAnswersOfAbsorbedRequests) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "a byte at a time" : "whole");
    SmbWithholding withholding(/*host_serves=*/true);
    const Bytes requests = joined({smb2(1, kCreate, false), smb2(2, kTreeConnect, false), smb2(3, kCreate, false)});
    EXPECT_EQ(pass_in_pieces(withholding, false, requests, bytewise), requests);
    withholding.received(true, joined({smb2(1, kCreate, false), smb2(2, kEcho, false), smb2(3, kCreate, false)}));
    const Bytes kept = smb2(1, kCreate, true, 3000);
    const Bytes dropped = smb2(2, kTreeConnect, true, 200);
    const Bytes last = smb2(3, kCreate, true);
    EXPECT_EQ(pass_in_pieces(withholding, true, joined({kept, dropped, last}), bytewise), joined({kept, last}));
    EXPECT_EQ(withholding.withheld(), 1u);
    EXPECT_TRUE(withholding.end(true).empty());
    // The ECHO was the drivers' own; so is the denial the client got among the server's answers.
    EXPECT_EQ(withholding.own(true), 1u);
    const Bytes denial = smb2(2, kTreeConnect, true, 1);
    withholding.received(false, joined({kept, denial, last}));
    EXPECT_EQ(withholding.own(false), 1u);
  }
}

// SMB1 requests are told apart by MID and PID; an answer to a request the client never sent (a
// break from the server) passes.
TEST(SmbWithholdingTest, MatchesSmb1ByMidAndPid) {
  SmbWithholding withholding(/*host_serves=*/false);  // the host is the client
  withholding.pass(true, joined({smb1(5, 100, 0x75, false), smb1(5, 200, 0x75, false)}));
  withholding.received(false, smb1(5, 200, 0x75, false));
  const Bytes answers = joined({smb1(5, 100, 0x75, true), smb1(5, 200, 0x75, true), smb1(0xFFFF, 0, 0x24, false)});
  EXPECT_EQ(withholding.pass(false, answers), joined({smb1(5, 200, 0x75, true), smb1(0xFFFF, 0, 0x24, false)}));
  EXPECT_EQ(withholding.withheld(), 1u);
}

// A message cut short at the end is delivered as it is; a stream that is not SMB passes untouched,
// what the answers held included.
TEST(SmbWithholdingTest, PassesWhatIsNotWholeOrNotSmb) {
  SmbWithholding cut(true);
  cut.pass(false, smb2(1, kCreate, false));
  const Bytes answer = smb2(1, kCreate, true);
  const Bytes half(answer.begin(), answer.begin() + 30);
  EXPECT_TRUE(cut.pass(true, half).empty());
  EXPECT_EQ(cut.end(true), half);

  SmbWithholding http(true);
  const Bytes request{'G', 'E', 'T', ' ', '/', '\r', '\n'};
  EXPECT_EQ(http.pass(false, request), request);
  const Bytes reply{'H', 'T', 'T', 'P'};
  EXPECT_EQ(http.pass(true, reply), reply);

  SmbWithholding turned(true);
  turned.pass(false, smb2(1, kCreate, false));
  const Bytes start(answer.begin(), answer.begin() + 10);
  EXPECT_TRUE(turned.pass(true, start).empty());
  // The server never got the request: its answer is withheld, then the stream turns foreign.
  EXPECT_TRUE(turned.pass(true, Bytes(answer.begin() + 10, answer.end())).empty());
  const Bytes garbage{'x', 'y', 'z', 'w', 1};
  EXPECT_EQ(turned.pass(true, garbage), garbage);
  EXPECT_EQ(turned.withheld(), 1u);
}

}  // namespace
}  // namespace nphost::replay
