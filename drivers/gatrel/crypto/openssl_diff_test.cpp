// Our digests, HMACs and AES-CBC against OpenSSL 3 on random inputs of 0 to 10 KiB, drawn from
// a fixed seed so every run sees the same inputs.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "cpu_features.h"
#include "crypto/cipher.h"
#include "crypto_test_support.h"
#include "testing/common/mem_test_support.h"

namespace {

using crypto_testing::Bytes;

// Each test walks the same 48 inputs.
constexpr int kInputs = 48;
constexpr size_t kMaxLength = 10 * 1024;

struct RandomInput {
  Bytes key;
  Bytes iv;
  Bytes data;
};

// The fixed seed makes each call yield an identical sequence, so all three tests see the same
// inputs. Draws happen in this order: key length, key bytes, IV bytes, data length, data bytes.
// Reordering them changes every input after the change.
std::vector<RandomInput> random_inputs() {
  std::mt19937 random(80113);
  std::uniform_int_distribution<size_t> length(0, kMaxLength);
  // Key lengths up to 150 cover the empty key, keys within one 64-byte block, and keys longer than
  // a block, which HMAC replaces by their digest.
  std::uniform_int_distribution<size_t> key_length(0, 150);
  std::uniform_int_distribution<int> byte(0, 255);
  auto fill = [&](size_t n) {
    Bytes bytes(n);
    for (UCHAR& b : bytes) b = static_cast<UCHAR>(byte(random));
    return bytes;
  };
  std::vector<RandomInput> inputs;
  for (int i = 0; i < kInputs; ++i) {
    RandomInput input;
    input.key = fill(key_length(random));
    input.iv = fill(16);
    // The first input is always empty, so the padding of an empty message is checked on every run.
    input.data = fill(i == 0 ? 0 : length(random));
    inputs.push_back(std::move(input));
  }
  return inputs;
}

struct DigestPair {
  const DigestMethod* ours;
  const char* openssl;
};

std::vector<DigestPair> digest_pairs() {
  std::vector<DigestPair> pairs = {{&gDigestMd5, "MD5"},
                                   {&gDigestSha1Generic, "SHA1"},
                                   {&gDigestSha1Unrolled, "SHA1"},
                                   {&gDigestSha256, "SHA256"}};
  // The SSSE3 record is compared only where CPUID leaf 1 reports SSSE3 in ECX bit 9.
  if ((crypto_cpuid_leaf1_ecx() & (1u << 9)) != 0) pairs.push_back({&gDigestSha1Ssse3, "SHA1"});
  return pairs;
}

Bytes openssl_digest(const char* name, const Bytes& data) {
  // The buffer takes the largest possible digest and is trimmed to the length OpenSSL reports.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_get_digestbyname(name), nullptr), 1);
  digest.resize(length);
  return digest;
}

Bytes openssl_hmac(const char* name, const Bytes& key, const Bytes& data) {
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // HMAC answers null on failure, which fails the expectation.
  EXPECT_NE(HMAC(EVP_get_digestbyname(name), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                 mac.data(), &length),
            nullptr);
  mac.resize(length);
  return mac;
}

Bytes openssl_cbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data, int encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Bytes out(data.size());
  int written = 0;
  EXPECT_EQ(EVP_CipherInit_ex(context, cipher, nullptr, key.data(), iv.data(), encrypt), 1);
  // Padding is turned off so the output has the input's length. This requires the data to be whole
  // 16-byte blocks, which the test ensures.
  EVP_CIPHER_CTX_set_padding(context, 0);
  EXPECT_EQ(EVP_CipherUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(static_cast<size_t>(written), data.size());
  EVP_CIPHER_CTX_free(context);
  return out;
}

using OpensslDiffTest = mem_testing::MemUtilsTest;

TEST_F(OpensslDiffTest, DigestsEqualOpensslsEvpDigests) {
  for (const RandomInput& input : random_inputs()) {
    for (const DigestPair& pair : digest_pairs()) {
      EXPECT_EQ(crypto_testing::digest_of(pair.ours, input.data), openssl_digest(pair.openssl, input.data))
          << pair.openssl << " of " << input.data.size() << " bytes";
    }
  }
}

TEST_F(OpensslDiffTest, HmacsEqualOpensslsHmac) {
  for (const RandomInput& input : random_inputs()) {
    for (const DigestPair& pair : digest_pairs()) {
      EXPECT_EQ(crypto_testing::hmac_of(pair.ours, input.key, input.data),
                openssl_hmac(pair.openssl, input.key, input.data))
          << pair.openssl << ", key of " << input.key.size() << " bytes, " << input.data.size() << " bytes";
    }
  }
}

TEST_F(OpensslDiffTest, AesCbcEqualsOpensslsWithoutPaddingInPlace) {
  const std::pair<const CipherMethod*, const EVP_CIPHER*> ciphers[] = {{&gCipherAes128Cbc, EVP_aes_128_cbc()},
                                                                       {&gCipherAes192Cbc, EVP_aes_192_cbc()},
                                                                       {&gCipherAes256Cbc, EVP_aes_256_cbc()}};
  for (RandomInput input : random_inputs()) {
    // CBC without padding takes only whole blocks: 1000 bytes become 992.
    input.data.resize(input.data.size() / 16 * 16);
    // Short keys are filled with 0xC3 up to 32 bytes and longer ones are cut to 32, so every AES
    // key size has enough bytes.
    input.key.resize(32, 0xC3);
    for (const auto& [ours, theirs] : ciphers) {
      // Both directions run with the same IV and input, compared against OpenSSL doing the same.
      for (int encrypt : {1, 0}) {
        CipherContext context = {};
        ASSERT_EQ(Cipher_Init(&context, ours, input.key.data(), input.iv.data(), encrypt), 1);
        Bytes data = input.data;
        // Runs in place, with the same buffer as source and target.
        ASSERT_EQ(ours->run(&context, data.data(), data.data(), data.size()), 1);
        Cipher_Cleanup(&context);
        EXPECT_EQ(data, openssl_cbc(theirs, input.key, input.iv, input.data, encrypt))
            << "key of " << ours->key_length << " bytes, " << input.data.size() << " bytes, encrypt " << encrypt;
      }
    }
  }
}

}  // namespace
