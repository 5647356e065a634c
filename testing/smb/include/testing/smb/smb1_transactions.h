// SMB1 transaction messages for the tests: TRANSACTION, TRANSACTION2 and NT_TRANSACT primary
// requests carrying a name, setup words, parameters and data (all of them or their first part),
// secondary requests carrying the rest, and the interim and final responses. Each block is the
// first of its message (its offsets are counted from the header as such).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "km/types.h"
#include "testing/smb/smb1_builder.h"

namespace smb_testing {

// A whole transaction.
struct Smb1Transaction {
  std::string name;  // TRANSACTION's name as its bytes (oem_string or unicode_string, pad included)
  std::vector<USHORT> setup;
  std::string params;
  std::string data;
};

constexpr size_t kAll = static_cast<size_t>(-1);

// The primary request of TRANSACTION (0x25) or TRANSACTION2 (0x32): the setup words, the first
// `params_sent` parameter bytes and the first `data_sent` data bytes; the totals are the whole's.
Smb1Block trans_request(UCHAR command, const Smb1Transaction& transaction, size_t params_sent = kAll,
                        size_t data_sent = kAll);
// The NT_TRANSACT (0xA0) primary request of `function`.
Smb1Block nt_trans_request(USHORT function, const Smb1Transaction& transaction, size_t params_sent = kAll,
                           size_t data_sent = kAll);
// A secondary request (0x26, 0x33 or 0xA1) carrying the parameters from `params_from` and the data
// from `data_from` to their ends, with those displacements.
Smb1Block trans_secondary(UCHAR command, const Smb1Transaction& transaction, size_t params_from, size_t data_from);
// The interim response of a transaction command: no words, no bytes.
Smb1Block trans_interim_response(UCHAR command);
// The final responses of TRANSACTION2 and NT_TRANSACT carrying the whole parameters and data.
Smb1Block trans2_response(const Smb1Transaction& transaction);
Smb1Block nt_trans_response(const Smb1Transaction& transaction);

// The bytes as little-endian words, a zero byte added to an odd count.
std::vector<USHORT> words_of(std::string bytes);

}  // namespace smb_testing
