/*
 * Tests the cipher records and contexts: AES-CBC against the SP 800-38A examples and the CAVP
 * multi-block messages, all run in place through Cipher_Init, the record's run and Cipher_Cleanup.
 * Further tests pin the records' sizes and show that the working IV carries the chain across runs
 * while the given IV stays, and that the null cipher copies any length. They also show that a
 * non-CBC record, a partial block, a never-keyed schedule or a failed state allocation each fail
 * without changing output or holding memory. The last test checks through the allocator that a
 * freed key schedule comes back zeroed.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/aes.h"
#include "crypto_alloc.h"
#include "crypto_test_support.h"
#include "km/control/pool.h"
#include "testing/common/mem_test_support.h"

namespace {

using crypto_testing::Bytes;
using crypto_testing::hex_bytes;

using CipherTest = mem_testing::MemUtilsTest;

// Runs the cipher over `data` in place; the run's answer.
int run_in_place(const CipherMethod* method, const Bytes& key, const Bytes& iv, int encrypt, Bytes& data) {
  // Zeroed so that Cipher_Init finds no earlier method, has nothing to clean up first and
  // allocates a fresh state.
  CipherContext context = {};
  if (Cipher_Init(&context, method, key.data(), iv.data(), encrypt) != 1) {
    ADD_FAILURE() << "Cipher_Init failed";
    return 0;
  }
  // Input and output are one buffer; when decrypting, aes_cbc_run copies each ciphertext block
  // aside before writing into out, which keeps the chain right here.
  const int result = method->run(&context, data.data(), data.data(), data.size());
  Cipher_Cleanup(&context);
  return result;
}

void expect_cbc_in_place(const CipherMethod* method, const Bytes& key, const Bytes& iv, const Bytes& plaintext,
                         const Bytes& ciphertext) {
  Bytes data = plaintext;
  // Encrypting and then decrypting with fresh contexts from the same key and IV must give the
  // ciphertext and then restore the plaintext in the same buffer.
  ASSERT_EQ(run_in_place(method, key, iv, 1, data), 1);
  EXPECT_EQ(data, ciphertext);
  ASSERT_EQ(run_in_place(method, key, iv, 0, data), 1);
  EXPECT_EQ(data, plaintext);
}

// One SP 800-38A CBC example: the record to run, its hex key and expected ciphertext; the IV and
// plaintext are shared by all three.
struct Sp80038aCase {
  const CipherMethod* method;
  const char* key;
  const char* ciphertext;
  const char* why;
};

constexpr const char* kSp80038aIv = "000102030405060708090a0b0c0d0e0f";
// 128 hex digits, so four 16-byte blocks: whole blocks only, as aes_cbc_run requires, and split 16
// + 48 in the chaining test below.
constexpr const char* kSp80038aPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad"
    "2b417be66c3710";

const Sp80038aCase kSp80038a[] = {
    {&gCipherAes128Cbc, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
     "120eca307586e1a7",
     "F.2.1 and F.2.2, CBC-AES128"},
    {&gCipherAes192Cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881"
     "d920a9e64f5615cd",
     "F.2.3 and F.2.4, CBC-AES192"},
    {&gCipherAes256Cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fc"
     "da6c19078c6a9d1b",
     "F.2.5 and F.2.6, CBC-AES256"},
};

TEST_F(CipherTest, AesCbcGivesTheSp80038aExamplesInPlace) {
  for (const Sp80038aCase& c : kSp80038a) {
    SCOPED_TRACE(c.why);
    expect_cbc_in_place(c.method, hex_bytes(c.key), hex_bytes(kSp80038aIv), hex_bytes(kSp80038aPlaintext),
                        hex_bytes(c.ciphertext));
  }
}

TEST_F(CipherTest, AesCbcGivesTheCavpMultiblockMessagesInPlace) {
  const std::pair<const char*, const CipherMethod*> files[] = {{"ciphers/AES/CBC/CBCMMT128.rsp", &gCipherAes128Cbc},
                                                               {"ciphers/AES/CBC/CBCMMT192.rsp", &gCipherAes192Cbc},
                                                               {"ciphers/AES/CBC/CBCMMT256.rsp", &gCipherAes256Cbc}};
  for (const auto& [file, method] : files) {
    const auto records = crypto_testing::read_vectors(file);
    // A short or misread file would skip vectors without failing, so the record count is pinned.
    ASSERT_EQ(records.size(), 20u) << file;
    for (const auto& record : records) {
      SCOPED_TRACE(std::string(file) + " " + record.section + " " + record.at("COUNT"));
      expect_cbc_in_place(method, record.bytes("KEY"), record.bytes("IV"), record.bytes("PLAINTEXT"),
                          record.bytes("CIPHERTEXT"));
    }
  }
}

TEST_F(CipherTest, TheRecordsHaveTheirSizes) {
  struct {
    const CipherMethod* method;
    // Expected block, key, IV and state sizes in bytes; the null cipher has none, so Cipher_Init
    // allocates no state for it.
    ULONG block, key, iv, state;
  } const records[] = {{&gCipherNull, 0, 0, 0, 0},
                       {&gCipherAes128Cbc, 16, 16, 16, sizeof(AesKey)},
                       {&gCipherAes192Cbc, 16, 24, 16, sizeof(AesKey)},
                       {&gCipherAes256Cbc, 16, 32, 16, sizeof(AesKey)}};
  for (const auto& r : records) {
    // Every record's id is 0 and every mode is CBC, the only mode Cipher_Init accepts.
    EXPECT_EQ(r.method->id, 0u);
    EXPECT_EQ(r.method->block_size, r.block);
    EXPECT_EQ(r.method->key_length, r.key);
    EXPECT_EQ(r.method->iv_length, r.iv);
    EXPECT_EQ(r.method->state_size, r.state);
    EXPECT_EQ(r.method->flags & kCipherModeMask, kCipherModeCbc);
  }
}

// The working IV carries the chain from one run to the next.
TEST_F(CipherTest, RunsContinueTheChain) {
  const Bytes key = hex_bytes(kSp80038a[0].key);
  const Bytes iv = hex_bytes(kSp80038aIv);
  const Bytes plaintext = hex_bytes(kSp80038aPlaintext);
  for (int encrypt : {1, 0}) {
    const Bytes input = encrypt != 0 ? plaintext : hex_bytes(kSp80038a[0].ciphertext);
    CipherContext context = {};
    ASSERT_EQ(Cipher_Init(&context, &gCipherAes128Cbc, key.data(), iv.data(), encrypt), 1);
    Bytes out(input.size());
    // The first run chains one block from the IV; the second picks up from working_iv, so the runs
    // of 16 and then 48 bytes must match one run of 64.
    ASSERT_EQ(gCipherAes128Cbc.run(&context, out.data(), input.data(), 16), 1);
    ASSERT_EQ(gCipherAes128Cbc.run(&context, out.data() + 16, input.data() + 16, 48), 1);
    EXPECT_EQ(out, encrypt != 0 ? hex_bytes(kSp80038a[0].ciphertext) : plaintext);
    // Only working_iv advances; iv keeps the value handed to Cipher_Init.
    EXPECT_EQ(Bytes(context.iv, context.iv + 16), iv) << "the IV as given stays";
    Cipher_Cleanup(&context);
  }
}

TEST_F(CipherTest, TheNullCipherCopiesAnyLength) {
  // Lengths include 0 and lengths that are not block multiples, which the AES records refuse but
  // null_run copies as they are.
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 1500u}) {
    Bytes in(length);
    for (size_t i = 0; i < length; ++i) in[i] = static_cast<UCHAR>(i + 1);
    CipherContext context = {};
    ASSERT_EQ(Cipher_Init(&context, &gCipherNull, nullptr, nullptr, 1), 1);
    EXPECT_EQ(context.state, nullptr);
    Bytes out(length);
    EXPECT_EQ(gCipherNull.run(&context, out.data(), in.data(), length), 1);
    EXPECT_EQ(out, in);
    // The same pointer in and out: null_run skips the copy and the bytes stay.
    EXPECT_EQ(gCipherNull.run(&context, out.data(), out.data(), length), 1);
    EXPECT_EQ(out, in);
    Cipher_Cleanup(&context);
  }
}

TEST_F(CipherTest, ARecordWhoseModeIsNotCbcFailsAndChangesNothing) {
  const Bytes key(16, 0x01);
  const Bytes iv(16, 0x02);
  // Each mode value written into the masked bits is expected to be refused before Cipher_Init
  // touches the context, so method and state stay null.
  for (ULONG64 mode : {0ull, 1ull, 3ull, 4ull, 7ull}) {
    CipherMethod other = gCipherAes128Cbc;
    other.flags = (other.flags & ~kCipherModeMask) | mode;
    CipherContext context = {};
    EXPECT_EQ(Cipher_Init(&context, &other, key.data(), iv.data(), 1), 0) << "mode " << mode;
    EXPECT_EQ(context.method, nullptr);
    EXPECT_EQ(context.state, nullptr);
  }
  CipherContext context = {};
  // A null record is refused by the same first check.
  EXPECT_EQ(Cipher_Init(&context, nullptr, key.data(), iv.data(), 1), 0);
}

// A re-initialisation with a new IV, no key and the flag -1 keeps direction and schedule.
TEST_F(CipherTest, TheEncryptFlagMinusOneKeepsTheDirection) {
  const Bytes key = hex_bytes(kSp80038a[0].key);
  const Bytes plaintext = hex_bytes(kSp80038aPlaintext);
  const Bytes ciphertext = hex_bytes(kSp80038a[0].ciphertext);
  const Bytes iv = hex_bytes(kSp80038aIv);
  const Bytes other_iv(16, 0x77);
  for (int encrypt : {1, 0}) {
    SCOPED_TRACE(encrypt);
    CipherContext context = {};
    // Keyed first with another IV, so the call below proves that only the IV is replaced while the
    // schedule expanded here is kept.
    ASSERT_EQ(Cipher_Init(&context, &gCipherAes128Cbc, key.data(), other_iv.data(), encrypt), 1);
    // Same method, so the state is kept; the direction comes from the context and both IV copies
    // are reset to the SP 800-38A IV.
    ASSERT_EQ(Cipher_Init(&context, &gCipherAes128Cbc, nullptr, iv.data(), -1), 1);
    EXPECT_EQ(context.encrypt, encrypt);
    Bytes data = encrypt != 0 ? plaintext : ciphertext;
    ASSERT_EQ(gCipherAes128Cbc.run(&context, data.data(), data.data(), data.size()), 1);
    EXPECT_EQ(data, encrypt != 0 ? ciphertext : plaintext);
    Cipher_Cleanup(&context);
  }
}

// Received packets can carry any length; a partial block would be read or written past the
// caller's buffer (each buffer here is exactly as long as the length asked).
TEST_F(CipherTest, APartialBlockFailsBothWaysAndWritesNothing) {
  const Bytes key(32, 0x5A);
  const Bytes iv(16, 0xA5);
  for (const CipherMethod* method : {&gCipherAes128Cbc, &gCipherAes256Cbc}) {
    for (size_t length : {1u, 15u, 17u, 31u, 33u, 1499u}) {
      for (int encrypt : {1, 0}) {
        SCOPED_TRACE(::testing::Message() << "key " << method->key_length << ", length " << length << ", encrypt "
                                          << encrypt);
        CipherContext context = {};
        ASSERT_EQ(Cipher_Init(&context, method, key.data(), iv.data(), encrypt), 1);
        // Both buffers are exactly length bytes, so the run must refuse before reading or writing
        // either.
        const Bytes in(length, 0x3C);
        Bytes out(length, 0xEE);
        EXPECT_EQ(method->run(&context, out.data(), in.data(), length), 0);
        EXPECT_EQ(out, Bytes(length, 0xEE));
        // The chain is untouched too: a refused run leaves the context as it was.
        EXPECT_EQ(Bytes(context.working_iv, context.working_iv + 16), iv);
        Cipher_Cleanup(&context);
      }
    }
  }
}

TEST_F(CipherTest, AnAesContextNeverKeyedFails) {
  const Bytes iv(16, 0x01);
  for (int encrypt : {1, 0}) {
    CipherContext context = {};
    // No key: the state was zeroed at allocation, so its rounds are 0 and every run is refused.
    ASSERT_EQ(Cipher_Init(&context, &gCipherAes192Cbc, nullptr, iv.data(), encrypt), 1);
    Bytes data(64, 0x42);
    EXPECT_EQ(gCipherAes192Cbc.run(&context, data.data(), data.data(), data.size()), 0);
    EXPECT_EQ(data, Bytes(64, 0x42));
    Cipher_Cleanup(&context);
  }
}

TEST_F(CipherTest, AFailedStateAllocationLeavesACleanContextAndNothingHeld) {
  const Bytes key(16, 0x10);
  const Bytes iv(16, 0x20);
  CipherContext context = {};
  ASSERT_EQ(Cipher_Init(&context, &gCipherNull, nullptr, nullptr, 1), 1);
  // The switch from the null record first runs Cipher_Cleanup, so after the failed allocation
  // method and state must still be null.
  km::control::fail_nth_allocation(km::pool_tag("tb02"), 1);  // the AES schedule's size class
  EXPECT_EQ(Cipher_Init(&context, &gCipherAes128Cbc, key.data(), iv.data(), 1), 0);
  EXPECT_EQ(context.method, nullptr);
  EXPECT_EQ(context.state, nullptr);
  Cipher_Cleanup(&context);
  // With the failure spent, the same context can be initialised again.
  ASSERT_EQ(Cipher_Init(&context, &gCipherAes128Cbc, key.data(), iv.data(), 1), 1);
  Cipher_Cleanup(&context);
}

TEST_F(CipherTest, TheKeyScheduleIsClearedBeforeItIsFreed) {
  const Bytes key(32, 0x99);
  const Bytes iv(16, 0x00);
  CipherContext context = {};
  ASSERT_EQ(Cipher_Init(&context, &gCipherAes256Cbc, key.data(), iv.data(), 0), 1);
  // Kept only to compare addresses; the block is read again only once the allocator hands it back.
  const PVOID freed = context.state;
  Cipher_Cleanup(&context);
  EXPECT_EQ(context.method, nullptr);
  EXPECT_EQ(context.state, nullptr);
  PVOID reused = crypto_state_alloc(sizeof(AesKey));
  // Relies on the allocator handing out the block just freed for the same size; if it does not,
  // the test stops here rather than read memory it does not hold.
  ASSERT_EQ(reused, freed) << "the allocator did not hand the same block out again";
  // Both aes_cleanup and crypto_state_free zero the schedule, so every byte of the reused block
  // must be 0.
  EXPECT_EQ(Bytes(static_cast<UCHAR*>(reused), static_cast<UCHAR*>(reused) + sizeof(AesKey)),
            Bytes(sizeof(AesKey), 0));
  crypto_state_free(reused, sizeof(AesKey));
}

}  // namespace
