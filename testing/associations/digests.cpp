/*
 * Computes the reference digests and cipher output that tests compare the driver's results with:
 * OpenSSL HMAC and AES-128-CBC, and a keyed byte mix computed by hand. header_icv and payload_icv
 * map a digest setting to one of these, so a test derives the expected ICV from the same setting
 * it gave the association.
 */
#include "testing/associations/digests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace association_testing {

Bytes openssl_hmac(bool sha1, const Bytes& key, const Bytes& data) {
  // Sized for the largest digest, then cut to the length HMAC reports: 16 for MD5, 20 for SHA-1.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  static const uint8_t kNoKey = 0;  // OpenSSL takes no null key
  static const uint8_t kNoData = 0;
  // With an empty input a static byte's address is passed with length 0, so that byte itself is
  // never read.
  if (HMAC(sha1 ? EVP_sha1() : EVP_md5(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kNoData : data.data(), data.size(), out.data(), &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  out.resize(length);
  return out;
}

Bytes own_keyed_digest(const Bytes& key, const Bytes& data) {
  Bytes out(16);
  // The output starts from a fixed seed that depends only on the index.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(((i * 0x1D + 0x5B) & 0xFF) ^ 0xA7);
  uint8_t running = 0;
  size_t position = 0;
  // running carries across every byte of key and data, and position wraps at 16, so inputs longer
  // than 16 bytes fold over the same slots again.
  auto mix = [&](const Bytes& bytes, uint8_t addend) {
    for (uint8_t byte : bytes) {
      running = static_cast<uint8_t>((running + byte + addend) ^ out[position]);
      out[position] = running;
      position = (position + 1) % out.size();
    }
  };
  // The key is mixed before the data with a different addend, so moving bytes from key to data
  // changes the digest.
  mix(key, 0x3C);
  mix(data, 0x71);
  return out;
}

Bytes header_icv(uint32_t header_digest, const Bytes& key, const Bytes& covered) {
  if (header_digest == 0) return openssl_hmac(false, key, covered);
  if (header_digest == 2) return openssl_hmac(true, key, covered);
  if (header_digest == 3) return own_keyed_digest(key, covered);
  // Setting 1 and any setting above 3 end up here.
  return Bytes(16, 0);
}

Bytes payload_icv(uint32_t payload_digest, const Bytes& key, const Bytes& covered) {
  if (payload_digest == 0) return {};
  if (payload_digest == 1) return openssl_hmac(false, key, covered);
  if (payload_digest == 2) return openssl_hmac(true, key, covered);
  if (payload_digest == 3) return own_keyed_digest(key, covered);
  return Bytes(16, 0);
}

Bytes openssl_aes128_cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int length = 0;
  int final_length = 0;
  // Padding is off, so data that is not a whole number of 16-byte blocks makes the final step fail
  // and throw. The && chain skips the remaining steps after the first failure, and the context is
  // freed before the throw. The key and IV must each hold at least 16 bytes.
  const bool ok = EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_CipherUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(context, out.data() + length, &final_length) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) throw std::runtime_error("AES-128-CBC failed");
  out.resize(static_cast<size_t>(length + final_length));
  return out;
}

}  // namespace association_testing
