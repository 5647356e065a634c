// The reference digests the packet transforms' tests compare with: OpenSSL's HMAC-MD5 and
// HMAC-SHA-1, and the own keyed byte mix written out from its description with the constants
// docs/packet-pipeline.md fixes.
#pragma once

#include <cstdint>

#include "testing/associations/associations.h"

namespace association_testing {

// HMAC-MD5 (`sha1` false) or HMAC-SHA-1 of the bytes with the key, by OpenSSL.
Bytes openssl_hmac(bool sha1, const Bytes& key, const Bytes& data);
// The own keyed digest (16 bytes) of the bytes with the key.
Bytes own_keyed_digest(const Bytes& key, const Bytes& data);
// What a header digest setting gives over the covered bytes: 16 zero bytes for a setting without
// an algorithm.
Bytes header_icv(uint32_t header_digest, const Bytes& key, const Bytes& covered);
// What a payload digest setting gives over the covered bytes (the second key's digest): nothing
// for setting 0, 16 zero bytes for a setting above 3.
Bytes payload_icv(uint32_t payload_digest, const Bytes& key, const Bytes& covered);
// AES-128-CBC of the data (a whole number of blocks) with the key and IV, by OpenSSL.
Bytes openssl_aes128_cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data);

}  // namespace association_testing
