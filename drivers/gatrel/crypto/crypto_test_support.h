// What the crypto library's tests share: the published vector files of the installed
// python3-cryptography-vectors package (CRYPTO_VECTORS_DIR) read into records, and hex text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "km/types.h"

namespace crypto_testing {

using Bytes = std::vector<UCHAR>;

inline Bytes hex_bytes(std::string_view hex) {
  Bytes bytes;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<UCHAR>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

// One record of a vector file: the "NAME = value" lines between blank lines, under the last
// "[SECTION]" line seen ("ENCRYPT", "L = 20").
struct VectorRecord {
  std::string section;
  std::map<std::string, std::string> fields;

  const std::string& at(const std::string& name) const {
    static const std::string empty;
    auto it = fields.find(name);
    return it == fields.end() ? empty : it->second;
  }
  Bytes bytes(const std::string& name) const { return hex_bytes(at(name)); }
};

// The records of a file under the package's folder ("hashes/SHA1/SHA1ShortMsg.rsp"); an
// unreadable file fails the test that asked.
inline std::vector<VectorRecord> read_vectors(const std::string& relative_path) {
  std::vector<VectorRecord> records;
  std::ifstream file(std::string(CRYPTO_VECTORS_DIR) + "/" + relative_path);
  EXPECT_TRUE(file.is_open()) << relative_path;
  std::string section;
  VectorRecord current;
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(current);
    current = VectorRecord{section, {}};
  };
  std::string line;
  while (std::getline(file, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      section = line.substr(1, line.size() - 2);
      current.section = section;
      continue;
    }
    const size_t equals = line.find(" = ");
    if (equals == std::string::npos) continue;
    current.fields[line.substr(0, equals)] = line.substr(equals + 3);
  }
  flush();
  return records;
}

// A record's message: "Msg" holds Len bits, and a zero length still writes one byte ("00").
inline Bytes message_of(const VectorRecord& record) {
  Bytes message = record.bytes("Msg");
  message.resize(std::stoul(record.at("Len")) / 8);
  return message;
}

// The digest of a message through a DigestContext (the kernel must be running: the state is
// allocated).
inline Bytes digest_of(const DigestMethod* method, const Bytes& message) {
  DigestContext context = {};
  Bytes digest(method->digest_size);
  EXPECT_EQ(Digest_Init(&context, method), 1);
  if (context.state == nullptr) return {};
  method->update(context.state, message.data(), message.size());
  method->final(digest.data(), context.state);
  Digest_Cleanup(&context);
  return digest;
}

// Feeds a message to a keyed HMAC context.
inline void hmac_update(HmacContext* context, const Bytes& message) {
  context->method->update(context->inner.state, message.data(), message.size());
}

// The HMAC of a message in one shot.
inline Bytes hmac_of(const DigestMethod* method, const Bytes& key, const Bytes& message) {
  HmacContext context = {};
  if (Hmac_Init(&context, key.data(), key.size(), method) == nullptr) {
    ADD_FAILURE() << "Hmac_Init failed";
    return {};
  }
  hmac_update(&context, message);
  Bytes mac(method->digest_size);
  ULONG length = 0;
  EXPECT_EQ(Hmac_Final(&context, mac.data(), &length), 1);
  EXPECT_EQ(length, method->digest_size);
  Hmac_Cleanup(&context);
  return mac;
}

// CAVP's Monte Carlo test of a digest (the .rsp file's path): from the seed, each digest is of
// the three before it, and every 1000th is a checkpoint.
inline void expect_monte_checkpoints(const std::string& file, const std::function<Bytes(const Bytes&)>& digest) {
  const auto records = read_vectors(file);
  ASSERT_EQ(records.size(), 101u) << file;
  Bytes seed = records[0].bytes("Seed");
  for (size_t j = 1; j < records.size(); ++j) {
    Bytes md[3] = {seed, seed, seed};
    for (int i = 0; i < 1000; ++i) {
      Bytes message = md[0];
      message.insert(message.end(), md[1].begin(), md[1].end());
      message.insert(message.end(), md[2].begin(), md[2].end());
      md[0] = md[1];
      md[1] = md[2];
      md[2] = digest(message);
    }
    seed = md[2];
    ASSERT_EQ(seed, records[j].bytes("MD")) << file << " checkpoint " << records[j].at("COUNT");
  }
}

}  // namespace crypto_testing
