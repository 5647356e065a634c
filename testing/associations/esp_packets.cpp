/*
 * Lays out ESP frames the way a sending peer would, and reads them back. esp_frame builds the data
 * part, encrypts it, prefixes SPI, sequence number and IV, appends the ICV and places all of it
 * after the outer IPv4 header. esp_plaintext and esp_covered find the same spans again from the
 * frame's header-length and total-length fields. They therefore agree with esp_frame only while
 * the outer total length is the real one.
 */
#include "testing/associations/esp_packets.h"

#include "testing/associations/digests.h"

namespace association_testing {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kEspFixed = 8;

// The IHL nibble times four: a first byte of 0x45 gives 20.
size_t header_length_of(const Bytes& frame) { return (frame[kMac] & 0x0Fu) * 4u; }

// The first 16 bytes of the key; the key must hold at least that many.
Bytes aes_key(const Bytes& key) { return Bytes(key.begin(), key.begin() + kBlock); }

}  // namespace

size_t esp_iv_length(const TransformSettings& settings) { return settings.cipher != 0 ? kBlock : 0; }

size_t esp_icv_length(const TransformSettings& settings) {
  if (settings.payload_digest == 0) return 0;
  return settings.payload_digest == 2 ? 20 : 16;
}

size_t esp_padding(const TransformSettings& settings, size_t payload) {
  if (settings.cipher == 0) return 0;
  // Pads so that the payload plus the two trailer bytes fill whole blocks. A 64-byte payload gives
  // (16 - 66 % 16) % 16 = 14, for 80 bytes in all; a 14-byte payload gives 0.
  return (kBlock - (payload + 2) % kBlock) % kBlock;
}

Bytes esp_frame(const TransformSettings& settings, const EspFrame& spec) {
  Bytes padding;
  if (spec.padding) {
    padding = *spec.padding;
  } else {
    for (size_t i = 0; i < esp_padding(settings, spec.payload.size()); ++i)
      padding.push_back(static_cast<uint8_t>(i + 1));
  }
  Bytes data = spec.payload;
  data.insert(data.end(), padding.begin(), padding.end());
  data.push_back(spec.pad_length.value_or(static_cast<uint8_t>(padding.size())));
  data.push_back(spec.next_header);
  const Bytes iv = settings.cipher != 0 ? spec.iv : Bytes{};
  // Only mode 1 with cipher 1 encrypts. Another nonzero cipher keeps the IV and padding but leaves
  // the data as built.
  if (settings.encryption == 1 && settings.cipher == 1) data = openssl_aes128_cbc(true, aes_key(spec.key1), iv, data);

  Bytes esp(kEspFixed);
  put32(esp, 0, spec.spi);
  put32(esp, 4, spec.sequence);
  esp.insert(esp.end(), iv.begin(), iv.end());
  esp.insert(esp.end(), data.begin(), data.end());
  // The default ICV uses key2 over SPI through next header, the same span esp_covered returns.
  const Bytes icv = spec.icv.value_or(payload_icv(settings.payload_digest, spec.key2, esp));
  esp.insert(esp.end(), icv.begin(), icv.end());

  Datagram outer = spec.outer;
  outer.protocol = 50;
  outer.payload = esp.size();
  Bytes frame_bytes = frame(outer);
  // frame() filled the payload with counting bytes of esp.size(). The ESP bytes overwrite them
  // just past the IPv4 header and options, leaving any trailer untouched.
  std::copy(esp.begin(), esp.end(), frame_bytes.begin() + kMac + 20 + outer.options.size());
  return frame_bytes;
}

Bytes esp_plaintext(const TransformSettings& settings, const Bytes& frame_bytes, const Bytes& key1) {
  const size_t start = kMac + header_length_of(frame_bytes) + kEspFixed;
  // The end comes from the IPv4 total length, so Ethernet trailer bytes are excluded and the ICV
  // is cut off.
  const size_t end = kMac + get16(frame_bytes, kMac + 2) - esp_icv_length(settings);
  const size_t iv = esp_iv_length(settings);
  const Bytes data(frame_bytes.begin() + start + iv, frame_bytes.begin() + end);
  if (settings.encryption != 1 || settings.cipher != 1) return data;
  // The IV is the block right after the sequence number.
  return openssl_aes128_cbc(false, aes_key(key1), Bytes(frame_bytes.begin() + start, frame_bytes.begin() + start + iv),
                            data);
}

Bytes esp_covered(const TransformSettings& settings, const Bytes& frame_bytes) {
  const size_t start = kMac + header_length_of(frame_bytes);
  const size_t end = kMac + get16(frame_bytes, kMac + 2) - esp_icv_length(settings);
  return Bytes(frame_bytes.begin() + start, frame_bytes.begin() + end);
}

}  // namespace association_testing
