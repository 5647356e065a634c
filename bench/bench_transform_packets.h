// What the packet transforms' benchmarks share: the datagram they transform (an Ethernet frame of a
// UDP datagram from 192.0.2.10 to 198.51.100.7, its header checksum right), the associations' key
// bytes, a linear packet of the frame with room to grow, and OpenSSL's HMAC from a keyed context,
// duplicated per message as the driver copies its template.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "netpkt/payload.h"
#include "wfp/ipv4_header_checksum.h"

namespace bench_support {

using TransformBytes = std::vector<unsigned char>;

inline constexpr size_t kTransformMac = 14;

// 20 key bytes counting from `start` in steps of 0x11.
inline TransformBytes key_bytes(unsigned char start = 0x0B) {
  TransformBytes key(20);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(start + 0x11 * i);
  return key;
}

// An Ethernet frame of a UDP datagram of `bytes` bytes from the host to the peer.
inline TransformBytes datagram_frame(size_t bytes) {
  TransformBytes frame(kTransformMac + bytes, 0);
  frame[12] = 0x08;
  unsigned char* ip = frame.data() + kTransformMac;
  ip[0] = 0x45;
  ip[2] = static_cast<unsigned char>(bytes >> 8);
  ip[3] = static_cast<unsigned char>(bytes);
  ip[4] = 0x12;
  ip[5] = 0x34;
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = 17;
  const unsigned char addresses[8] = {192, 0, 2, 10, 198, 51, 100, 7};
  std::memcpy(ip + 12, addresses, sizeof addresses);
  for (size_t i = kTransformMac + 20; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 13);
  const USHORT checksum = IPv4HeaderChecksum(ip);
  std::memcpy(ip + 10, &checksum, sizeof checksum);
  return frame;
}

// A linear packet of the frame with `room` bytes to grow; null when it cannot be made.
inline LinearDataBufferPacket* linear_packet_of(const TransformBytes& frame, size_t room) {
  LinearDataBufferPacket* packet = nullptr;
  if (!NT_SUCCESS(
          LinearDataBufferPacketWrapper_Create(0, frame.size(), frame.size() + room, nullptr, nullptr, &packet))) {
    return nullptr;
  }
  std::memcpy(packet->data, frame.data(), frame.size());
  return packet;
}

inline double seconds_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// OpenSSL's HMAC with `digest` ("MD5", "SHA1") keyed with key_bytes().
class OpenSslHmac {
 public:
  explicit OpenSslHmac(const char* digest) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keyed_ = EVP_MAC_CTX_new(mac_);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    const TransformBytes key = key_bytes();
    EVP_MAC_init(keyed_, key.data(), key.size(), params);
  }
  ~OpenSslHmac() {
    EVP_MAC_CTX_free(keyed_);
    EVP_MAC_free(mac_);
  }
  OpenSslHmac(const OpenSslHmac&) = delete;
  OpenSslHmac& operator=(const OpenSslHmac&) = delete;

  TransformBytes of(const TransformBytes& data) const {
    EVP_MAC_CTX* run = EVP_MAC_CTX_dup(keyed_);
    TransformBytes out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    EVP_MAC_update(run, data.data(), data.size());
    EVP_MAC_final(run, out.data(), &length, out.size());
    EVP_MAC_CTX_free(run);
    out.resize(length);
    return out;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* keyed_ = nullptr;
};

}  // namespace bench_support
