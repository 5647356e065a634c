/*
 * Builds SMB1 transaction blocks for tests: first requests, secondary requests, interim responses
 * and complete responses of the Trans, Trans2 and NT Trans kinds. Each builder writes its fixed
 * parameter words, then calls lay_out to place the lead, parameter and data bytes at even offsets
 * counted from the header's start. The offsets that lay_out returns go into those parameter words.
 * A first request carries a prefix of the transaction's parameters and data, a secondary carries
 * the rest from given displacements, and a response carries everything in one block.
 */
#include "testing/smb/smb1_transactions.h"

#include <algorithm>

namespace smb_testing {

namespace {

// SMB1 header length; every offset written into a block is counted from the header's first byte.
constexpr size_t kHeader = 32;

// Where the data bytes of a first block with `words` words begin, from the header's start.
size_t data_start(size_t words) { return kHeader + 1 + 2 * words + 2; }

// The byte area of one block with the offsets the builders write into their parameter words.
struct Blocks {
  std::string bytes;  // the data bytes: lead, parameters, data
  // Offset from the header's start, or 0 when there are no parameters.
  size_t param_offset;
  size_t data_offset;
};

// The lead bytes, then the parameters and the data, each at an even offset from the header.
Blocks lay_out(size_t words, std::string lead, const std::string& params, const std::string& data) {
  const size_t start = data_start(words);
  Blocks blocks;
  blocks.bytes = std::move(lead);
  // Pads with one zero byte so the parameters begin at an even offset. With start 63 and a
  // one-byte lead, 64 is even, so no pad is added and param_offset is 64.
  if ((start + blocks.bytes.size()) % 2 != 0) blocks.bytes += '\0';
  // Empty parameters get offset 0 rather than the position where they would have begun.
  blocks.param_offset = params.empty() ? 0 : start + blocks.bytes.size();
  blocks.bytes += params;
  if ((start + blocks.bytes.size()) % 2 != 0) blocks.bytes += '\0';
  blocks.data_offset = data.empty() ? 0 : start + blocks.bytes.size();
  blocks.bytes += data;
  return blocks;
}

// Setup words go into the parameter words right after the fixed head, each as two bytes from u16.
std::string setup_bytes(const std::vector<USHORT>& setup) {
  std::string bytes;
  for (const USHORT word : setup) bytes += u16(word);
  return bytes;
}

// Turns the head's bytes into parameter words through words_of, so a head of odd length gains a
// zero byte.
Smb1Block block_of(UCHAR command, const std::string& params, std::string bytes) {
  Smb1Block block;
  block.command = command;
  block.words = words_of(params);
  block.bytes = std::move(bytes);
  return block;
}

// Returns an empty string when `from` is at or past the end; substr otherwise clamps `count`, so
// kAll takes the rest.
std::string part(const std::string& whole, size_t from, size_t count) {
  return from >= whole.size() ? std::string() : whole.substr(from, count);
}

}  // namespace

// Pairs bytes little-endian, padding an odd tail with zero: "\x01\x02\x03" gives 0x0201 and
// 0x0003.
std::vector<USHORT> words_of(std::string bytes) {
  if (bytes.size() % 2 != 0) bytes += '\0';
  std::vector<USHORT> words;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    words.push_back(static_cast<USHORT>(static_cast<UCHAR>(bytes[i]) | static_cast<UCHAR>(bytes[i + 1]) << 8));
  }
  return words;
}

// The head's totals count the whole transaction, while its counts and offsets cover only the first
// params_sent and data_sent bytes. The last two head bytes are the setup count and a zero byte.
Smb1Block trans_request(UCHAR command, const Smb1Transaction& transaction, size_t params_sent, size_t data_sent) {
  const std::string params = part(transaction.params, 0, params_sent);
  const std::string data = part(transaction.data, 0, data_sent);
  // Fourteen fixed words plus one per setup word; one setup word gives 15 words, so the data
  // starts at 65.
  const size_t words = 14 + transaction.setup.size();
  // For command 0x25 the lead is the transaction's name; otherwise it is a single zero byte.
  const Blocks blocks = lay_out(words, command == 0x25 ? transaction.name : std::string(1, '\0'), params, data);
  std::string head = u16(static_cast<USHORT>(transaction.params.size())) +
                     u16(static_cast<USHORT>(transaction.data.size())) + u16(1024) + u16(4096) + u16(0) + u16(0) +
                     u32(0) + u16(0) + u16(static_cast<USHORT>(params.size())) +
                     u16(static_cast<USHORT>(blocks.param_offset)) + u16(static_cast<USHORT>(data.size())) +
                     u16(static_cast<USHORT>(blocks.data_offset)) +
                     static_cast<char>(transaction.setup.size()) + '\0';
  return block_of(command, head + setup_bytes(transaction.setup), blocks.bytes);
}

// NT Trans request with 32-bit totals, counts and offsets over 19 fixed words and no lead. The
// function code follows the setup count byte.
Smb1Block nt_trans_request(USHORT function, const Smb1Transaction& transaction, size_t params_sent,
                           size_t data_sent) {
  const std::string params = part(transaction.params, 0, params_sent);
  const std::string data = part(transaction.data, 0, data_sent);
  const size_t words = 19 + transaction.setup.size();
  const Blocks blocks = lay_out(words, {}, params, data);
  std::string head = std::string(1, '\0') + u16(0) + u32(static_cast<ULONG>(transaction.params.size())) +
                     u32(static_cast<ULONG>(transaction.data.size())) + u32(1024) + u32(4096) +
                     u32(static_cast<ULONG>(params.size())) + u32(static_cast<ULONG>(blocks.param_offset)) +
                     u32(static_cast<ULONG>(data.size())) + u32(static_cast<ULONG>(blocks.data_offset)) +
                     static_cast<char>(transaction.setup.size()) + u16(function);
  return block_of(0xA0, head + setup_bytes(transaction.setup), blocks.bytes);
}

// Carries the parameters and data from the given displacements to the end, writing each
// displacement next to its count and offset.
Smb1Block trans_secondary(UCHAR command, const Smb1Transaction& transaction, size_t params_from, size_t data_from) {
  const std::string params = part(transaction.params, params_from, kAll);
  const std::string data = part(transaction.data, data_from, kAll);
  // The NT Trans secondary uses 18 words of 32-bit fields, led by three reserved bytes and closed
  // by one zero byte.
  if (command == 0xA1) {
    const Blocks blocks = lay_out(18, {}, params, data);
    const std::string head = std::string(3, '\0') + u32(static_cast<ULONG>(transaction.params.size())) +
                             u32(static_cast<ULONG>(transaction.data.size())) +
                             u32(static_cast<ULONG>(params.size())) + u32(static_cast<ULONG>(blocks.param_offset)) +
                             u32(static_cast<ULONG>(params_from)) + u32(static_cast<ULONG>(data.size())) +
                             u32(static_cast<ULONG>(blocks.data_offset)) + u32(static_cast<ULONG>(data_from)) +
                             std::string(1, '\0');
    return block_of(command, head, blocks.bytes);
  }
  // Trans2 secondary (0x33) has a ninth word, the FID appended below; other secondaries stop at 8
  // words.
  const size_t words = command == 0x33 ? 9 : 8;
  const Blocks blocks = lay_out(words, {}, params, data);
  std::string head = u16(static_cast<USHORT>(transaction.params.size())) +
                     u16(static_cast<USHORT>(transaction.data.size())) + u16(static_cast<USHORT>(params.size())) +
                     u16(static_cast<USHORT>(blocks.param_offset)) + u16(static_cast<USHORT>(params_from)) +
                     u16(static_cast<USHORT>(data.size())) + u16(static_cast<USHORT>(blocks.data_offset)) +
                     u16(static_cast<USHORT>(data_from));
  if (command == 0x33) head += u16(0xFFFF);  // FID
  return block_of(command, head, blocks.bytes);
}

// Holds only the command, with no words and no bytes.
Smb1Block trans_interim_response(UCHAR command) {
  Smb1Block block;
  block.command = command;
  return block;
}

// Trans2 response carrying all parameters and data at once, so both displacements are 0 and counts
// equal totals; 10 words plus setup.
Smb1Block trans2_response(const Smb1Transaction& transaction) {
  const size_t words = 10 + transaction.setup.size();
  const Blocks blocks = lay_out(words, {}, transaction.params, transaction.data);
  std::string head = u16(static_cast<USHORT>(transaction.params.size())) +
                     u16(static_cast<USHORT>(transaction.data.size())) + u16(0) +
                     u16(static_cast<USHORT>(transaction.params.size())) +
                     u16(static_cast<USHORT>(blocks.param_offset)) + u16(0) +
                     u16(static_cast<USHORT>(transaction.data.size())) + u16(static_cast<USHORT>(blocks.data_offset)) +
                     u16(0) + static_cast<char>(transaction.setup.size()) + '\0';
  return block_of(0x32, head + setup_bytes(transaction.setup), blocks.bytes);
}

// NT Trans response with 18 fixed words plus setup, all data in one block and displacements 0.
Smb1Block nt_trans_response(const Smb1Transaction& transaction) {
  const size_t words = 18 + transaction.setup.size();
  const Blocks blocks = lay_out(words, {}, transaction.params, transaction.data);
  const std::string head = std::string(3, '\0') + u32(static_cast<ULONG>(transaction.params.size())) +
                           u32(static_cast<ULONG>(transaction.data.size())) +
                           u32(static_cast<ULONG>(transaction.params.size())) +
                           u32(static_cast<ULONG>(blocks.param_offset)) + u32(0) +
                           u32(static_cast<ULONG>(transaction.data.size())) +
                           u32(static_cast<ULONG>(blocks.data_offset)) + u32(0) +
                           static_cast<char>(transaction.setup.size());
  return block_of(0xA0, head + setup_bytes(transaction.setup), blocks.bytes);
}

}  // namespace smb_testing
