// The driver's crypto library against OpenSSL 3's EVP interfaces on packet-sized buffers of 64,
// 576, 1500 and 9000 bytes, each benchmark reporting its rate in MB/s (bytes_per_second) and
// "ratio_to_openssl", our time over OpenSSL's (below 1: ours is faster):
//
//   Digest/<MD5|SHA1-unrolled|SHA1-SSSE3|SHA256>/<bytes>  Digest_Init on a kept context, update,
//       final; against EVP_DigestInit_ex, EVP_DigestUpdate, EVP_DigestFinal_ex on a kept context
//   Hmac/<digest>/template/<bytes>  a keyed template copied into a 400-byte block in the frame
//       (Hmac_CopyInto), fed and finished, as the packet digests run; against EVP_MAC_CTX_dup of a
//       keyed HMAC context, update, final
//   Hmac/<digest>/rekeyed/<bytes>  Hmac_Init with the key on a kept context, fed and finished;
//       against EVP_MAC_init with the key on a kept context, update, final
//   AesCbc/<128|256>/<encrypt|decrypt>/<bytes>  a cleared context set up with key and IV,
//       one run in place and its clean-up, as payload encryption runs per packet; against
//       EVP_CipherInit_ex with key and IV on a kept context, padding off, EVP_CipherUpdate in place;
//       CBC takes whole blocks, so the 1500- and 9000-byte cases run 1488 and 8992 bytes
//
// Each iteration runs ours and then OpenSSL's over the same bytes, so both see the machine alike;
// a case whose outputs differ stops with an error. OpenSSL uses the processor's AES and SHA
// instructions when it has them; for a like-for-like figure run it with them masked
// (bench/README.md).

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_modules.h"
#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int64_t kSizes[] = {64, 576, 1500, 9000};

// The memory module with its size classes, in the driver's order.
constexpr const char* kTable[] = {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs",
                                  "tb01", "tb20", "tb10", "tb02", "tbtf", "tb05", "tb40", "Initialize_Utils"};

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

Bytes pattern(size_t length, unsigned char seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 31);
  return bytes;
}

// Times `ours` and `theirs` once per iteration and reports the rate and the ratio; the first
// results must agree.
template <typename Ours, typename Theirs>
void compare(benchmark::State& state, size_t bytes, Ours ours, Theirs theirs) {
  if (ours() != theirs()) {
    state.SkipWithError("our result differs from OpenSSL's");
    return;
  }
  double our_time = 0;
  double their_time = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(ours());
    const Clock::time_point middle = Clock::now();
    benchmark::DoNotOptimize(theirs());
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(seconds_between(start, middle));
    our_time += seconds_between(start, middle);
    their_time += seconds_between(middle, end);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ratio_to_openssl"] = their_time > 0 ? our_time / their_time : 0;
}

struct DigestPair {
  const char* name;
  const DigestMethod* ours;
  const char* theirs;
};

const DigestPair kDigests[] = {{"MD5", &gDigestMd5, "MD5"},
                               {"SHA1-unrolled", &gDigestSha1Unrolled, "SHA1"},
                               {"SHA1-SSSE3", &gDigestSha1Ssse3, "SHA1"},
                               {"SHA256", &gDigestSha256, "SHA256"}};

void digest_case(benchmark::State& state, const DigestPair& pair, size_t bytes) {
  const Bytes data = pattern(bytes, 1);
  DigestContext context = {};
  EVP_MD* md = EVP_MD_fetch(nullptr, pair.theirs, nullptr);
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  Bytes our_digest(pair.ours->digest_size);
  Bytes their_digest(EVP_MAX_MD_SIZE);
  compare(
      state, bytes,
      [&] {
        Digest_Init(&context, pair.ours);
        pair.ours->update(context.state, data.data(), data.size());
        pair.ours->final(our_digest.data(), context.state);
        return our_digest;
      },
      [&] {
        unsigned int length = 0;
        EVP_DigestInit_ex(evp, md, nullptr);
        EVP_DigestUpdate(evp, data.data(), data.size());
        EVP_DigestFinal_ex(evp, their_digest.data(), &length);
        return Bytes(their_digest.begin(), their_digest.begin() + length);
      });
  EVP_MD_CTX_free(evp);
  EVP_MD_free(md);
  Digest_Cleanup(&context);
}

const DigestPair kHmacs[] = {{"MD5", &gDigestMd5, "MD5"},
                             {"SHA1", &gDigestSha1Unrolled, "SHA1"},
                             {"SHA1-SSSE3", &gDigestSha1Ssse3, "SHA1"},
                             {"SHA256", &gDigestSha256, "SHA256"}};

void hmac_case(benchmark::State& state, const DigestPair& pair, bool rekeyed, size_t bytes) {
  const Bytes data = pattern(bytes, 2);
  const Bytes key = pattern(20, 3);
  HmacContext keyed = {};
  Hmac_Init(&keyed, key.data(), key.size(), pair.ours);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* evp = EVP_MAC_CTX_new(mac);
  char digest_name[16];
  std::snprintf(digest_name, sizeof(digest_name), "%s", pair.theirs);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_init(evp, key.data(), key.size(), params);
  Bytes our_mac(pair.ours->digest_size);
  Bytes their_mac(EVP_MAX_MD_SIZE);
  compare(
      state, bytes,
      [&] {
        alignas(8) unsigned char block[400];
        HmacContext* context = rekeyed ? Hmac_Init(&keyed, key.data(), key.size(), pair.ours)
                                       : Hmac_CopyInto(&keyed, block, sizeof(block));
        pair.ours->update(context->inner.state, data.data(), data.size());
        Hmac_Final(context, our_mac.data(), nullptr);
        if (!rekeyed) Hmac_Cleanup(context);
        return our_mac;
      },
      [&] {
        size_t length = 0;
        EVP_MAC_CTX* run = rekeyed ? evp : EVP_MAC_CTX_dup(evp);
        if (rekeyed) EVP_MAC_init(run, key.data(), key.size(), nullptr);
        EVP_MAC_update(run, data.data(), data.size());
        EVP_MAC_final(run, their_mac.data(), &length, their_mac.size());
        if (!rekeyed) EVP_MAC_CTX_free(run);
        return Bytes(their_mac.begin(), their_mac.begin() + length);
      });
  EVP_MAC_CTX_free(evp);
  EVP_MAC_free(mac);
  Hmac_Cleanup(&keyed);
}

// CBC runs whole blocks: the 1500- and 9000-byte cases run 1488 and 8992 bytes.
void aes_case(benchmark::State& state, const CipherMethod* ours, const EVP_CIPHER* theirs, int encrypt, size_t size) {
  const size_t bytes = size / 16 * 16;
  const Bytes key = pattern(32, 4);
  const Bytes iv = pattern(16, 5);
  Bytes our_data = pattern(bytes, 6);
  Bytes their_data = our_data;
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  compare(
      state, bytes,
      [&] {
        CipherContext context = {};
        Cipher_Init(&context, ours, key.data(), iv.data(), encrypt);
        ours->run(&context, our_data.data(), our_data.data(), our_data.size());
        Cipher_Cleanup(&context);
        return our_data;
      },
      [&] {
        int written = 0;
        EVP_CipherInit_ex(evp, theirs, nullptr, key.data(), iv.data(), encrypt);
        EVP_CIPHER_CTX_set_padding(evp, 0);
        EVP_CipherUpdate(evp, their_data.data(), &written, their_data.data(), static_cast<int>(their_data.size()));
        return their_data;
      });
  EVP_CIPHER_CTX_free(evp);
}

// The SSSE3 record runs only where the processor has SSSE3.
bool runs_here(const DigestPair& pair) { return pair.ours != &gDigestSha1Ssse3 || __builtin_cpu_supports("ssse3"); }

void register_benchmarks() {
  for (int64_t size : kSizes) {
    const size_t bytes = static_cast<size_t>(size);
    for (const DigestPair& pair : kDigests) {
      if (!runs_here(pair)) continue;
      benchmark::RegisterBenchmark(("Digest/" + std::string(pair.name) + "/" + std::to_string(size)).c_str(),
                                   [&pair, bytes](benchmark::State& state) { digest_case(state, pair, bytes); })
          ->UseManualTime();
    }
    for (const DigestPair& pair : kHmacs) {
      if (!runs_here(pair)) continue;
      for (bool rekeyed : {false, true}) {
        const std::string name = "Hmac/" + std::string(pair.name) + (rekeyed ? "/rekeyed/" : "/template/") +
                                 std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), [&pair, rekeyed, bytes](benchmark::State& state) {
          hmac_case(state, pair, rekeyed, bytes);
        })->UseManualTime();
      }
    }
    const std::pair<const CipherMethod*, const EVP_CIPHER*> ciphers[] = {{&gCipherAes128Cbc, EVP_aes_128_cbc()},
                                                                         {&gCipherAes256Cbc, EVP_aes_256_cbc()}};
    for (const auto& [ours, theirs] : ciphers) {
      for (int encrypt : {1, 0}) {
        const std::string name = "AesCbc/" + std::to_string(ours->key_length * 8) +
                                 (encrypt != 0 ? "/encrypt/" : "/decrypt/") + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), [ours = ours, theirs = theirs, encrypt, bytes](
                                                       benchmark::State& state) {
          aes_case(state, ours, theirs, encrypt, bytes);
        })->UseManualTime();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  return bench_support::run_benchmarks_in_modules(argc, argv, kTable);
}
