// Encapsulated frames for the payload encryption's tests, built the way a peer would build them
// and with every part chosen by the test: the IV, the padding bytes and their count, the trailer
// and the ICV. The cipher and the digests are OpenSSL's (AES-128-CBC with the first key, the
// payload digest with the second), so a frame built here checks the driver against an independent
// computation.
#pragma once

#include <cstdint>
#include <optional>

#include "testing/associations/associations.h"
#include "testing/associations/transform_packets.h"

namespace association_testing {

struct EspFrame {
  Datagram outer;  // its IPv4 header (protocol and lengths are set here) and trailer
  uint32_t spi = kSpi;
  uint32_t sequence = 1;
  Bytes iv = Bytes(16, 0x5A);  // left out with the null cipher
  Bytes payload;               // the inner datagram's payload, in the clear
  uint8_t next_header = 17;
  std::optional<Bytes> padding;       // default 1, 2, ... up to a whole block (none for the null cipher)
  std::optional<uint8_t> pad_length;  // default the padding's length
  std::optional<Bytes> icv;           // default the setting's digest from the SPI to the next header
  Bytes key1 = first_key();
  Bytes key2 = second_key();
};

// The padding a sender adds for the payload length with the settings' cipher.
size_t esp_padding(const TransformSettings& settings, size_t payload);
// The IV and ICV lengths of the settings.
size_t esp_iv_length(const TransformSettings& settings);
size_t esp_icv_length(const TransformSettings& settings);

// The whole Ethernet frame: the IPv4 header with protocol 50, the SPI and sequence number, the IV,
// the payload, padding and trailer (encrypted when the cipher is AES-128) and the ICV.
Bytes esp_frame(const TransformSettings& settings, const EspFrame& spec);

// The plaintext of an encrypted frame's data part (payload, padding and trailer), read back with
// OpenSSL (the IV from the frame), and the bytes the ICV covers.
Bytes esp_plaintext(const TransformSettings& settings, const Bytes& frame, const Bytes& key1 = first_key());
Bytes esp_covered(const TransformSettings& settings, const Bytes& frame);

}  // namespace association_testing
