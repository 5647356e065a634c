// A model of the Fortuna generator written from its description over OpenSSL's SHA-256 and
// AES-256, for the tests to hold the driver's generator to: fed the same inputs at the same
// system times, it gives the same bytes. It also records which pools each reseed used.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "km/types.h"

namespace fortuna_testing {

using Bytes = std::vector<UCHAR>;

class FortunaModel {
 public:
  static constexpr size_t kPools = 32;

  FortunaModel() : cipher_(EVP_CIPHER_CTX_new()) {
    for (auto& pool : pools_) {
      pool.reset(EVP_MD_CTX_new());
      EVP_DigestInit_ex(pool.get(), EVP_sha256(), nullptr);
    }
    set_key();
  }

  // An input as the driver takes it: its SHA-256 into one pool.
  void add(const Bytes& input) {
    size_t pool = 0;
    if (reseed_count_ != 0) {
      pool = key_[position_] & 31;
      position_ = (position_ + 1) % kPools;
    }
    const auto digest = sha256(input);
    EVP_DigestUpdate(pools_[pool].get(), digest.data(), digest.size());
    if (pool == 0) pool0_bytes_ += static_cast<ULONG>(input.size());
  }

  // A request at system time `now`.
  Bytes bytes(size_t length, ULONG64 now) {
    if ((pool0_bytes_ >= 32 || reseed_count_ == 0) && now - last_reseed_ >= 1'000'010) {
      last_reseed_ = now;
      reseed();
    }
    if (!shuffled_) shuffle();
    Bytes out;
    size_t blocks = 0;
    while (out.size() < length) {
      std::array<UCHAR, 16> block = next_block();
      if (++blocks == 65'537) {
        rekey();
        blocks = 0;
      }
      out.insert(out.end(), block.begin(), block.begin() + std::min<size_t>(16, length - out.size()));
    }
    rekey();
    return out;
  }

  ULONG reseed_count() const { return reseed_count_; }
  ULONG pool0_bytes() const { return pool0_bytes_; }
  const std::array<UCHAR, 32>& key() const { return key_; }
  const std::array<UCHAR, 16>& counter() const { return counter_; }
  // The pools each reseed hashed, the first reseed's first.
  const std::vector<std::vector<size_t>>& reseed_pools() const { return reseed_pools_; }

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };

  static std::array<UCHAR, 32> sha256(const Bytes& data) {
    std::array<UCHAR, 32> digest{};
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
  }

  std::array<UCHAR, 32> digest_of_copy(const EVP_MD_CTX* pool) const {
    std::unique_ptr<EVP_MD_CTX, DigestFree> copy(EVP_MD_CTX_new());
    EVP_MD_CTX_copy_ex(copy.get(), pool);
    std::array<UCHAR, 32> digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(copy.get(), digest.data(), &length);
    return digest;
  }

  void set_key() {
    EVP_EncryptInit_ex(cipher_.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(cipher_.get(), 0);
  }

  // The counter encrypted into `out` (the counter itself, too), then the counter incremented as a
  // 128-bit little-endian number.
  void encrypt_counter(UCHAR* out) {
    int length = 0;
    EVP_EncryptUpdate(cipher_.get(), out, &length, counter_.data(), 16);
    for (UCHAR& byte : counter_) {
      if (++byte != 0) break;
    }
  }

  std::array<UCHAR, 16> next_block() {
    std::array<UCHAR, 16> block{};
    encrypt_counter(block.data());
    return block;
  }

  void rekey() {
    const auto first = next_block();
    const auto second = next_block();
    std::memcpy(key_.data(), first.data(), 16);
    std::memcpy(key_.data() + 16, second.data(), 16);
    set_key();
  }

  void reseed() {
    const ULONG r = ++reseed_count_;
    pool0_bytes_ = 0;
    Bytes absorbed;
    std::vector<size_t> used;
    for (size_t i = 0; i < kPools; ++i) {
      const auto digest = digest_of_copy(pools_[i].get());
      absorbed.insert(absorbed.end(), digest.begin(), digest.end());
      used.push_back(i);
      if ((r >> i & 1) != 0) break;
    }
    absorbed.insert(absorbed.end(), key_.begin(), key_.end());
    key_ = sha256(absorbed);
    set_key();
    reseed_pools_.push_back(used);
  }

  void shuffle() {
    encrypt_counter(counter_.data());
    for (size_t i = 1; i < kPools; ++i) {
      const auto first = next_block();
      const auto second = next_block();
      EVP_DigestUpdate(pools_[i].get(), first.data(), first.size());
      EVP_DigestUpdate(pools_[i].get(), second.data(), second.size());
    }
    rekey();
    shuffled_ = true;
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
  std::array<std::unique_ptr<EVP_MD_CTX, DigestFree>, kPools> pools_;
  std::array<UCHAR, 16> counter_{};
  std::array<UCHAR, 32> key_{};
  ULONG pool0_bytes_ = 0;
  ULONG reseed_count_ = 0;
  size_t position_ = 0;
  ULONG64 last_reseed_ = 0;
  bool shuffled_ = false;
  std::vector<std::vector<size_t>> reseed_pools_;
};

}  // namespace fortuna_testing
