// Packet crypto: the digests against OpenSSL (both SHA-1 variants), the own keyed digest over
// pieces and in one buffer, the payload cipher's modes and ciphers, and the header templates'
// publication and clean-up.

#include "crypto/packet_crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/rand.h"
#include "settings/gatrel_test_support.h"
#include "testing/associations/digests.h"
#include "testing/associations/transform_packets.h"

namespace association_testing {
namespace {

// Byte i is start + 7 * i cut to 8 bits, so with start 0 the run goes 0, 7, ..., 252 and then
// wraps to 3 at i = 37; every digest and cipher input in these tests is built here.
Bytes counting(size_t length, uint8_t start = 0) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(start + i * 7);
  return bytes;
}

// The bytes cut into pieces at the given offsets.
std::vector<PacketPiece> pieces_of(const Bytes& bytes, const std::vector<size_t>& cuts) {
  // The cuts must ascend and lie within the bytes, or cut - from wraps; equal cuts, a cut at 0 and
  // a cut at the end each give an empty piece, so for 10 bytes the cuts {0, 3, 3} give pieces of
  // 0, 3, 0 and 7 bytes.
  std::vector<PacketPiece> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back({bytes.data() + from, static_cast<ULONG>(cut - from)});
    from = cut;
  }
  pieces.push_back({bytes.data() + from, static_cast<ULONG>(bytes.size() - from)});
  return pieces;
}

// The SSSE3 compression may run only on a processor that has SSSE3, so the method tests skip it
// where this is false.
bool has_ssse3() { return __builtin_cpu_supports("ssse3") != 0; }

class PacketCryptoTest : public gatrel_testing::GatrelTest {
 protected:
  // A failed driver load ends the test here, before any crypto call is made.
  void SetUp() override {
    GatrelTest::SetUp();
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  }

  // Everything but the association stays zeroed.
  static FilteringContext with(SecurityAssociation* association) {
    FilteringContext filtering = {};
    filtering.association = association;
    return filtering;
  }
};

// ---- HMAC

struct MethodCase {
  const char* name;
  const DigestMethod* method;
  // Picks which OpenSSL HMAC gives the expected value: SHA-1 when set, MD5 when not.
  bool sha1;
};

TEST_F(PacketCryptoTest, HmacsEqualOpenSslOneShotAndFromATemplate) {
  const MethodCase methods[] = {
      {"Md5", &gDigestMd5, false},
      {"Sha1Unrolled", &gDigestSha1Unrolled, true},
      {"Sha1Ssse3", &gDigestSha1Ssse3, true},
      {"Sha1ForProcessor", Digest_Sha1ForProcessor(), true},
  };
  for (const MethodCase& m : methods) {
    if (m.method == &gDigestSha1Ssse3 && !has_ssse3()) continue;
    // Key lengths 0, 20 and 100 cover the empty key and a key longer than the 64-byte block, which
    // HMAC hashes first; data lengths 0, 1, 64 and 1000 cover empty input, one byte, exactly one
    // block and many blocks.
    for (size_t key_length : {0u, 20u, 100u}) {
      for (size_t length : {0u, 1u, 64u, 1000u}) {
        SCOPED_TRACE(std::string(m.name) + " key " + std::to_string(key_length) + " data " + std::to_string(length));
        const Bytes key = first_key(key_length);
        const Bytes data = counting(length);
        const Bytes expected = openssl_hmac(m.sha1, key, data);
        // The 32 bytes of 0xEE leave room for either digest; only the first expected.size() bytes,
        // 16 or 20, are compared.
        Bytes out(32, 0xEE);
        // A zero-length key is passed as a null pointer, here and for the template.
        ASSERT_EQ(HMAC_Digest(data.data(), static_cast<ULONG>(length), key_length != 0 ? key.data() : nullptr,
                              static_cast<ULONG>(key_length), out.data(), static_cast<ULONG>(out.size()), m.method),
                  STATUS_SUCCESS);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);

        HmacContext* hmac_template = nullptr;
        ASSERT_EQ(PrepareHMACCtxTemplate(key_length != 0 ? key.data() : nullptr, static_cast<ULONG>(key_length),
                                         m.method, &hmac_template),
                  STATUS_SUCCESS);
        // No cuts gives one piece; for 1000 bytes the cuts 333 and 500 give three pieces, and for
        // 0 or 1 byte both cuts are 0, so the template must also accept empty pieces.
        for (const auto& cuts : {std::vector<size_t>{}, std::vector<size_t>{length / 3, length / 2}}) {
          const std::vector<PacketPiece> pieces = pieces_of(data, cuts);
          Bytes icv(expected.size(), 0xEE);
          EXPECT_EQ(HMACTemplate_Digest(pieces.data(), static_cast<ULONG>(pieces.size()), icv.data(),
                                        static_cast<ULONG>(icv.size()), hmac_template),
                    STATUS_SUCCESS);
          EXPECT_EQ(icv, expected);
        }
        // A null piece list of length 0 digests the empty message, and asking for 12 of the
        // digest's bytes must write exactly those 12 and leave the rest 0xEE.
        Bytes shorter(24, 0xEE);  // asked for 12 bytes of it
        EXPECT_EQ(HMACTemplate_Digest(nullptr, 0, shorter.data(), 12, hmac_template), STATUS_SUCCESS);
        const Bytes empty_mac = openssl_hmac(m.sha1, key, {});
        EXPECT_EQ(Bytes(shorter.begin(), shorter.begin() + 12), Bytes(empty_mac.begin(), empty_mac.begin() + 12));
        EXPECT_EQ(Bytes(shorter.begin() + 12, shorter.end()), Bytes(12, 0xEE));
        // Each key length makes its own template, so each is freed in the same iteration.
        HMACTemplate_Free(hmac_template);
      }
    }
  }
}

// A 19-byte output is one byte short of a SHA-1 digest and is refused; so is a null method.
TEST_F(PacketCryptoTest, AOneShotHmacRefusesAShortOutputOrNoMethod) {
  const Bytes data = counting(10);
  Bytes out(19);
  EXPECT_EQ(HMAC_Digest(data.data(), 10, nullptr, 0, out.data(), 19, &gDigestSha1Unrolled), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HMAC_Digest(data.data(), 10, nullptr, 0, out.data(), 19, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- The own keyed digest

TEST_F(PacketCryptoTest, TheOwnKeyedDigestIsTheSameOverPiecesAndInOneBuffer) {
  // Data lengths 15, 16 and 17 sit on either side of 16, and the cut sets add leading, middle and
  // trailing empty pieces: for 300 bytes, {0, 75, 75, 150} gives pieces of 0, 75, 0, 75 and 150
  // bytes, and {300} ends with an empty piece.
  for (size_t key_length : {0u, 5u, 40u}) {
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 300u}) {
      SCOPED_TRACE("key " + std::to_string(key_length) + " data " + std::to_string(length));
      const Bytes key = first_key(key_length);
      const Bytes data = counting(length, 3);
      const Bytes expected = own_keyed_digest(key, data);
      for (const auto& cuts : {std::vector<size_t>{}, std::vector<size_t>{0, length / 4, length / 4, length / 2},
                               std::vector<size_t>{length}}) {
        const std::vector<PacketPiece> pieces = pieces_of(data, cuts);
        Bytes out(kOwnKeyedDigestSize);
        // Every split of the same bytes must give the helper's one-buffer result.
        OwnKeyedDigest(key_length != 0 ? key.data() : nullptr, static_cast<ULONG>(key_length), pieces.data(),
                       static_cast<ULONG>(pieces.size()), out.data());
        EXPECT_EQ(out, expected);
      }
    }
  }
}

// ---- Keys

TEST_F(PacketCryptoTest, KeysAreReadOnlyInsideTheVariablePart) {
  TransformSettings s;
  // The first key is 16 bytes and the second key is empty.
  Added added(record(s, kHostIp, kPeerIp, 0x61, first_key(16), Bytes{}), 0x61);
  SecurityAssociation* association = added.get();
  const UCHAR* key = nullptr;
  // Seeded with 99 so the empty second key shows that the call writes 0.
  ULONG length = 99;
  ASSERT_TRUE(PacketCrypto_GetKey(association, 0, &key, &length));
  EXPECT_EQ(Bytes(key, key + length), first_key(16));
  ASSERT_TRUE(PacketCrypto_GetKey(association, 1, &key, &length));
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(length, 0u);
  // Only key indices 0 and 1 exist, so index 2 fails.
  EXPECT_FALSE(PacketCrypto_GetKey(association, 2, &key, &length));
  // Moving the first key to 15 bytes before the end makes its 16 bytes run one byte past the
  // variable part, which must be refused.
  association->pipeline_keys[0].offset = association->variable_size - 15;
  EXPECT_FALSE(PacketCrypto_GetKey(association, 0, &key, &length));
  // 0xFFFFFFF8 + 16 is 0x100000008, which is 8 in 32 bits and would pass a plain end check; the
  // call must still fail.
  association->pipeline_keys[0].offset = 0xFFFFFFF8;  // wraps around with the length
  EXPECT_FALSE(PacketCrypto_GetKey(association, 0, &key, &length));
}

// ---- The payload digest

TEST_F(PacketCryptoTest, ThePayloadDigestFollowsItsSetting) {
  struct Case {
    uint32_t setting;
    NTSTATUS status;
    size_t written;
  };
  // Going by the expectations below, setting 1 is HMAC-MD5 (16 bytes), 2 is HMAC-SHA-1 (20 bytes),
  // 3 is the own keyed digest (16 bytes) and 0 writes nothing; 4 and 9 are not implemented.
  const Case cases[] = {{0, STATUS_SUCCESS, 0},  {1, STATUS_SUCCESS, 16},        {2, STATUS_SUCCESS, 20},
                        {3, STATUS_SUCCESS, 16}, {4, STATUS_NOT_IMPLEMENTED, 0}, {9, STATUS_NOT_IMPLEMENTED, 0}};
  const Bytes data = counting(333);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Encryption mode 1 with cipher 0, the null cipher of the cipher test, so only the digest
    // setting varies.
    const TransformSettings s = encrypting(1, 0, c.setting);
    Added added(record(s, kHostIp, kPeerIp, 0x62), 0x62);
    FilteringContext filtering = with(added.get());
    // Every byte past the ones written must stay 0xEE, which for setting 0 and the unimplemented
    // settings is all 24.
    Bytes icv(24, 0xEE);
    EXPECT_EQ(ESP_CalculateDigest(&filtering, data.data(), static_cast<ULONG>(data.size()), icv.data()), c.status);
    Bytes expected;
    // The payload digest is keyed with the second key.
    if (c.setting == 1) expected = openssl_hmac(false, second_key(), data);
    if (c.setting == 2) expected = openssl_hmac(true, second_key(), data);
    if (c.setting == 3) expected = own_keyed_digest(second_key(), data);
    EXPECT_EQ(Bytes(icv.begin(), icv.begin() + c.written), expected);
    EXPECT_EQ(Bytes(icv.begin() + c.written, icv.end()), Bytes(24 - c.written, 0xEE));
  }
}

// ---- The payload cipher

struct CipherCase {
  const char* name;
  uint32_t encryption;
  uint32_t cipher;
  size_t key_length;
  size_t data_length;
  NTSTATUS status;
  // Whether the 16-byte IV buffer no longer holds its 0xEE fill.
  bool iv_written;
  bool data_changed;
};

TEST_F(PacketCryptoTest, ThePayloadCipherFollowsItsModeAndCipher) {
  // The short-key and partial-block rows show the IV is written before a wrong key length or data
  // length is refused; 40 bytes is not a multiple of the 16-byte AES block.
  const CipherCase cases[] = {
      {"NoEncryption", 0, 1, 16, 32, STATUS_SUCCESS, false, false},
      {"ModeTwo", 2, 1, 16, 32, STATUS_NOT_IMPLEMENTED, false, false},
      {"NullCipher", 1, 0, 16, 30, STATUS_SUCCESS, false, false},
      {"Aes128", 1, 1, 16, 48, STATUS_SUCCESS, true, true},
      {"Aes128LongerKey", 1, 1, 20, 48, STATUS_SUCCESS, true, true},
      {"Aes128ShortKey", 1, 1, 15, 48, STATUS_INVALID_PARAMETER, true, false},
      {"Aes128PartialBlock", 1, 1, 16, 40, STATUS_UNSUCCESSFUL, true, false},
      {"UnknownCipher", 1, 2, 16, 32, STATUS_SUCCESS, true, false},
  };
  for (const CipherCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TransformSettings s = encrypting(c.encryption, c.cipher, 0);
    Added added(record(s, kHostIp, kPeerIp, 0x63, first_key(c.key_length)), 0x63);
    FilteringContext filtering = with(added.get());
    const Bytes plain = counting(c.data_length, 9);
    Bytes data = plain;
    Bytes iv(16, 0xEE);
    EXPECT_EQ(ESP_Encrypt(&filtering, data.data(), static_cast<ULONG>(data.size()), iv.data(), TRUE), c.status);
    EXPECT_EQ(iv != Bytes(16, 0xEE), c.iv_written);
    EXPECT_EQ(data != plain, c.data_changed);
    // Only rows whose data changed are checked against OpenSSL's AES-128-CBC under the IV that was
    // written, then decrypted in place with FALSE.
    if (!c.data_changed) continue;
    const Bytes full_key = first_key(c.key_length);
    // The 20-byte key row is expected to use only the key's first 16 bytes.
    const Bytes key(full_key.begin(), full_key.begin() + 16);
    EXPECT_EQ(data, openssl_aes128_cbc(true, key, iv, plain));
    EXPECT_EQ(ESP_Encrypt(&filtering, data.data(), static_cast<ULONG>(data.size()), iv.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(data, plain);
  }
}

TEST_F(PacketCryptoTest, EveryPayloadSettingRoundTripsBetweenMirroredPeers) {
  const Bytes plain = counting(48, 5);
  for (const NamedSettings& setting : payload_settings()) {
    SCOPED_TRACE(setting.name);
    MirroredPair pair(setting.settings, first_key(16));
    FilteringContext host = with(pair.host.get());
    FilteringContext peer = with(pair.peer.get());
    // The IV slot comes first and the 48 data bytes follow, so encryption in place writes the IV
    // just ahead of the ciphertext.
    Bytes sent(16, 0);  // the IV, then the data
    sent.insert(sent.end(), plain.begin(), plain.end());
    ASSERT_EQ(ESP_Encrypt(&host, sent.data() + 16, 48, sent.data(), TRUE), STATUS_SUCCESS);
    // Only cipher 1 changes the data; the other payload settings leave it as it was.
    EXPECT_EQ(Bytes(sent.begin() + 16, sent.end()) != plain, setting.settings.cipher == 1);
    Bytes host_icv(20, 0);
    Bytes peer_icv(20, 0);
    // Both sides digest IV and ciphertext together and must agree; with digest setting 0 nothing
    // is written and both buffers stay zero.
    ASSERT_EQ(ESP_CalculateDigest(&host, sent.data(), static_cast<ULONG>(sent.size()), host_icv.data()),
              STATUS_SUCCESS);
    ASSERT_EQ(ESP_CalculateDigest(&peer, sent.data(), static_cast<ULONG>(sent.size()), peer_icv.data()),
              STATUS_SUCCESS);
    EXPECT_EQ(host_icv, peer_icv);
    EXPECT_EQ(host_icv == Bytes(20, 0), setting.settings.payload_digest == 0);
    // The peer decrypts with the IV read back from the front of the buffer.
    ASSERT_EQ(ESP_Encrypt(&peer, sent.data() + 16, 48, sent.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(sent.begin() + 16, sent.end()), plain);
  }
}

// An AES-128 association with a 16-byte key, added, and the context of its packets.
struct AesSide {
  // Mode 1, cipher 1 and no payload digest; filtering is zeroed by its initializer before the body
  // points it at the association.
  explicit AesSide(uint64_t cookie)
      : added(record(encrypting(1, 1, 0), kHostIp, kPeerIp, cookie, first_key(16)), cookie) {
    filtering.association = added.get();
  }
  Added added;
  FilteringContext filtering = {};
};

TEST_F(PacketCryptoTest, EveryEncryptionHasAFreshIv) {
  AesSide side(0x64);
  FilteringContext& filtering = side.filtering;
  const Bytes plain = counting(64);
  Bytes first = plain;
  Bytes second = plain;
  Bytes first_iv(16);
  Bytes second_iv(16);
  ASSERT_EQ(ESP_Encrypt(&filtering, first.data(), 64, first_iv.data(), TRUE), STATUS_SUCCESS);
  ASSERT_EQ(ESP_Encrypt(&filtering, second.data(), 64, second_iv.data(), TRUE), STATUS_SUCCESS);
  // Two encryptions of the same 64 bytes must draw different IVs, so their CBC output differs too.
  EXPECT_NE(first_iv, second_iv);
  EXPECT_NE(first, second);
}

TEST_F(PacketCryptoTest, AGeneratorWithoutBytesFailsTheEncryption) {
  AesSide side(0x65);
  FilteringContext& filtering = side.filtering;
  const RandMethods* installed = Rand_GetMethods();
  // Copying the installed table keeps every other entry; only the byte source is replaced by one
  // that returns 0.
  RandMethods empty = *installed;
  empty.bytes = [](UCHAR*, SIZE_T) { return ULONG{0}; };
  // The pointer to the local copy stays installed after this call, so it must be put back before
  // the function returns and the copy goes out of scope.
  Rand_SetMethods(&empty);
  const Bytes plain = counting(32);
  Bytes data = plain;
  Bytes iv(16, 0xEE);
  // The failed IV draw fails the call with STATUS_INSUFFICIENT_RESOURCES, and the data must stay
  // unencrypted.
  EXPECT_EQ(ESP_Encrypt(&filtering, data.data(), 32, iv.data(), TRUE), STATUS_INSUFFICIENT_RESOURCES);
  Rand_SetMethods(installed);
  EXPECT_EQ(data, plain);
}

// ---- Header digests and their templates

// An ICV field of `length` bytes and the digest over `data` into it.
Bytes header_digest(FilteringContext* filtering, const Bytes& data, ULONG length, NTSTATUS* status) {
  // The test expects the prefix's first byte to carry the ICV length and the digest to land after
  // the 4-byte prefix, which is the part returned.
  Bytes field(4 + length, 0);
  field[0] = static_cast<uint8_t>(length);
  const PacketPiece piece = {data.data(), static_cast<ULONG>(data.size())};
  *status = AH_CalculateDigest(filtering, &piece, 1, field.data());
  return Bytes(field.begin() + 4, field.end());
}

TEST_F(PacketCryptoTest, TheHeaderDigestKeepsOneTemplatePerAssociation) {
  struct Case {
    uint32_t digest;
    ULONG length;
    bool has_template;
    bool ready;
  };
  // Digests 0 and 2 make a template and mark the context ready; digest 3 does neither, and digest
  // 1 is ready without a template.
  const Case cases[] = {{0, 16, true, true}, {2, 20, true, true}, {3, 16, false, false}, {1, 16, false, true}};
  const Bytes data = counting(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    const TransformSettings s = signing(3, c.digest);
    Added added(record(s, kHostIp, kPeerIp, 0x66), 0x66);
    FilteringContext filtering = with(added.get());
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(header_digest(&filtering, data, c.length, &status), header_icv(c.digest, first_key(), data));
    EXPECT_EQ(status, STATUS_SUCCESS);
    // owned_block is nonzero exactly when a template was made, and owned is 1 when the context is
    // ready.
    const ULONG64 made = added.driver_context()->owned_block;
    EXPECT_EQ(made != 0, c.has_template);
    EXPECT_EQ(added.driver_context()->owned, c.ready ? 1u : 0u);
    // The second packet must reuse the first packet's template.
    EXPECT_EQ(header_digest(&filtering, data, c.length, &status), header_icv(c.digest, first_key(), data));
    EXPECT_EQ(added.driver_context()->owned_block, made) << "the template was made again";
  }
}

TEST_F(PacketCryptoTest, TheCleanUpTakesEveryTemplateBack) {
  TransformSettings md5;
  // The three associations share header scope 2 and differ only in their header digest: the
  // default, 2 and 1.
  md5.header_scope = 2;
  TransformSettings sha1 = md5;
  sha1.header_digest = 2;
  TransformSettings none = md5;
  none.header_digest = 1;
  Added first(record(md5, kHostIp, kPeerIp, 0x71), 0x71);
  Added second(record(sha1, kHostIp, kPeerIp, 0x72), 0x72);
  Added third(record(none, kHostIp, kPeerIp, 0x73), 0x73);
  const Bytes data = counting(40);
  for (Added* added : {&first, &second, &third}) {
    FilteringContext filtering = with(added->get());
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The first packet on each association makes its template where its digest uses one.
    header_digest(&filtering, data, 16, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  Cleanup_PacketCrypto();
  EXPECT_EQ(count_lines_containing("Cleaning associations driver contexts"), 1u);
  // Two templates among three associations: the one with digest 1 made none, as the previous test
  // also shows.
  EXPECT_EQ(count_lines_containing("Cleaned driver contexts in 3 SA: HMACTemplates(2)"), 1u);
  for (Added* added : {&first, &second, &third}) {
    EXPECT_EQ(added->driver_context()->owned_block, 0u);
    EXPECT_EQ(added->driver_context()->owned, 0u);
  }
  // A second clean-up still visits the three associations but finds no template left; its line
  // differs from the first only by the count.
  Cleanup_PacketCrypto();
  EXPECT_EQ(count_lines_containing("Cleaned driver contexts in 3 SA: HMACTemplates(0)"), 1u);
  // A later packet makes the template again, and the association's end frees it.
  FilteringContext filtering = with(first.get());
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // The cleared context is rebuilt on the next packet, and the digest is still right.
  EXPECT_EQ(header_digest(&filtering, data, 16, &status), openssl_hmac(false, first_key(), data));
  EXPECT_NE(first.driver_context()->owned_block, 0u);
}

// ---- Processors keying one association at once

using PacketCryptoConcurrencyTest = PacketCryptoTest;

// Each round starts a fresh association so that six threads race to make its first template; all
// 30 digests must be right and every thread must end up seeing the one template that stays
// published.
TEST_F(PacketCryptoConcurrencyTest, ConcurrentFirstPacketsLeaveOneTemplate) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 10;
  const Bytes data = counting(120);
  const Bytes expected = openssl_hmac(true, first_key(), data);
  const TransformSettings s = signing(3, 2);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Added added(record(s, kHostIp, kPeerIp, 0x80), 0x80);
    std::atomic<int> waiting{kThreads};
    // One slot per thread, so the counts need no lock.
    std::vector<int> right(kThreads, 0);
    std::vector<ULONG64> seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        FilteringContext filtering = with(added.get());
        // A countdown barrier: each thread checks in and spins until all six have, so their first
        // digests meet on the template not yet made.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        for (int i = 0; i < 5; ++i) {
          NTSTATUS status = STATUS_UNSUCCESSFUL;
          // Each thread runs five HMAC-SHA-1 digests of 20 bytes.
          if (header_digest(&filtering, data, 20, &status) == expected && status == STATUS_SUCCESS) ++right[t];
        }
        // Read as the digest reads it: other threads may still be publishing the template.
        seen[t] = std::atomic_ref(added.driver_context()->owned_block).load();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(right[t], 5);
      // Every thread's last read must equal the final template pointer, so no thread kept a
      // template that was later replaced.
      EXPECT_EQ(seen[t], added.driver_context()->owned_block);
    }
    EXPECT_NE(added.driver_context()->owned_block, 0u);
  }
}

}  // namespace
}  // namespace association_testing
