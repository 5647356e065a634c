// Header signing per packet against OpenSSL's HMAC over the same bytes: datagrams of 64, 576, 1500
// and 9000 bytes, whole-datagram scope (3), each benchmark reporting its rate in MB/s
// (bytes_per_second) and "ratio_to_openssl", our time over OpenSSL's (below 1: ours is faster):
//
//   Sign/<MD5|SHA1|own>/<bytes>      AhSignIPPacket on a fresh linear packet of the datagram (the
//       header inserted, the ICV computed from the association's template, the checksum redone)
//   Validate/<MD5|SHA1|own>/<bytes>  AH_ParseHeader and AH_ValidateSignedPacket of a signed one
//
// against EVP_MAC_CTX_dup of a keyed HMAC context (MD5 or SHA-1; MD5 for the own keyed digest,
// which OpenSSL does not have), update over the covered bytes, final. Each iteration runs ours and
// then OpenSSL's, so both see the machine alike; a signed ICV that differs from OpenSSL's stops the
// case with an error.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_corbel.h"
#include "common/objects.h"
#include "corbel/associations.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/packet_signing.h"
#include "netpkt/payload.h"
#include "records/associations.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr size_t kMac = 14;
constexpr uint64_t kHostCookie = 0xB1;
constexpr uint64_t kPeerCookie = 0xB2;

struct DigestCase {
  const char* name;
  uint32_t setting;
  const char* reference;
  size_t icv;
};
const DigestCase kDigests[] = {{"MD5", 0, "MD5", 16}, {"SHA1", 2, "SHA1", 20}, {"own", 3, "MD5", 16}};

Bytes key_bytes() {
  Bytes key(20);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x0B + 0x11 * i);
  return key;
}

// An Ethernet frame of a UDP datagram of `bytes` bytes from the host to the peer.
Bytes datagram_frame(size_t bytes) {
  Bytes frame(kMac + bytes, 0);
  frame[12] = 0x08;
  const unsigned char header[20] = {0x45,
                                    0,
                                    static_cast<unsigned char>(bytes >> 8),
                                    static_cast<unsigned char>(bytes),
                                    0x12,
                                    0x34,
                                    0x40,
                                    0,
                                    64,
                                    17,
                                    0,
                                    0,
                                    192,
                                    0,
                                    2,
                                    10,
                                    198,
                                    51,
                                    100,
                                    7};
  std::memcpy(frame.data() + kMac, header, sizeof header);
  for (size_t i = kMac + 20; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 13);
  return frame;
}

// The association of one side, added and held for a benchmark case.
class Association {
 public:
  Association(uint32_t setting, uint64_t cookie, uint32_t local, uint32_t remote) : cookie_(cookie) {
    association_records::TransformSettings settings;
    settings.header_scope = kSaHeaderScopeDatagram;
    settings.header_digest = setting;
    const association_records::Bytes record = association_records::RecordBuilder()
                                                  .cookie(cookie)
                                                  .spi(0x1234ABCD)
                                                  .transforms(settings)
                                                  .local(association_records::ipv4_endpoint(local))
                                                  .remote(association_records::ipv4_endpoint(remote))
                                                  .pipeline_keys(0, key_bytes())
                                                  .build();
    if (Config_Association_Add(association_records::as_record(record)) == STATUS_SUCCESS) {
      Config_Association_LookupByCookie(0, cookie, &record_);
    }
  }
  ~Association() {
    if (record_ != nullptr) obj_release(record_);
    Config_Association_DeleteByIntCookie(0, cookie_);
  }
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  SecurityAssociation* get() const { return record_; }

 private:
  SecurityAssociation* record_ = nullptr;
  uint64_t cookie_;
};

LinearDataBufferPacket* packet_of(const Bytes& frame, size_t room) {
  LinearDataBufferPacket* packet = nullptr;
  if (!NT_SUCCESS(
          LinearDataBufferPacketWrapper_Create(0, frame.size(), frame.size() + room, nullptr, nullptr, &packet))) {
    return nullptr;
  }
  std::memcpy(packet->data, frame.data(), frame.size());
  return packet;
}

FilteringContext context_of(LinearDataBufferPacket* packet, SecurityAssociation* association) {
  FilteringContext filtering = {};
  filtering.packet = reinterpret_cast<ExternalPacket*>(packet);
  filtering.association = association;
  filtering.ip_protocol = packet->data[kMac + 9];
  filtering.transport_offset = kMac + 20;
  filtering.transport_length = static_cast<ULONG>(packet->data_length - kMac - 20);
  return filtering;
}

// OpenSSL's HMAC from a keyed context, duplicated per message as our template is copied.
class OpenSslHmac {
 public:
  explicit OpenSslHmac(const char* digest) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keyed_ = EVP_MAC_CTX_new(mac_);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    const Bytes key = key_bytes();
    EVP_MAC_init(keyed_, key.data(), key.size(), params);
  }
  ~OpenSslHmac() {
    EVP_MAC_CTX_free(keyed_);
    EVP_MAC_free(mac_);
  }
  OpenSslHmac(const OpenSslHmac&) = delete;
  OpenSslHmac& operator=(const OpenSslHmac&) = delete;

  Bytes of(const Bytes& data) const {
    EVP_MAC_CTX* run = EVP_MAC_CTX_dup(keyed_);
    Bytes out(EVP_MAX_MD_SIZE);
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

// The bytes the ICV covers: the signed datagram with the mutable fields and the ICV zeroed.
Bytes covered_of(const Bytes& signed_frame, size_t icv) {
  Bytes covered(signed_frame.begin() + kMac, signed_frame.end());
  covered[6] = covered[7] = covered[8] = covered[10] = covered[11] = 0;
  std::fill(covered.begin() + 20 + 16, covered.begin() + 20 + 16 + static_cast<long>(icv), 0);
  return covered;
}

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

void signing_case(benchmark::State& state, const DigestCase& digest, bool validate) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const Association host(digest.setting, kHostCookie, 0xC000020A, 0xC6336407);
  const Association peer(digest.setting, kPeerCookie, 0xC6336407, 0xC000020A);
  if (host.get() == nullptr || peer.get() == nullptr) {
    state.SkipWithError("no association");
    return;
  }
  const OpenSslHmac reference(digest.reference);
  const Bytes plain = datagram_frame(bytes);
  const size_t header = 16 + digest.icv;

  // One packet signed first: the template exists, the ICV is checked, the receiver's input is made.
  LinearDataBufferPacket* first = packet_of(plain, header);
  FilteringContext sending = context_of(first, host.get());
  if (first == nullptr || AhSignIPPacket(first, &sending) != STATUS_SUCCESS) {
    state.SkipWithError("signing failed");
    if (first != nullptr) ExternalPacketRelease(first, 0, 0);
    return;
  }
  const Bytes signed_frame(first->data, first->data + first->data_length);
  ExternalPacketRelease(first, 0, 0);
  const Bytes covered = covered_of(signed_frame, digest.icv);
  const Bytes icv(signed_frame.begin() + kMac + 36, signed_frame.begin() + kMac + 36 + static_cast<long>(digest.icv));
  if (digest.setting != 3 && icv != reference.of(covered)) {
    state.SkipWithError("our ICV differs from OpenSSL's");
    return;
  }

  double ours = 0;
  double theirs = 0;
  const Bytes& input = validate ? signed_frame : plain;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    LinearDataBufferPacket* packet = packet_of(input, header);
    FilteringContext filtering = context_of(packet, validate ? peer.get() : host.get());
    NTSTATUS status = STATUS_SUCCESS;
    if (validate) {
      ULONG stop_code = 0;
      status = AH_ParseHeader(&filtering, &stop_code);
      if (NT_SUCCESS(status)) status = AH_ValidateSignedPacket(packet, &filtering);
    } else {
      status = AhSignIPPacket(packet, &filtering);
    }
    ExternalPacketRelease(packet, 0, 0);
    const Clock::time_point middle = Clock::now();
    benchmark::DoNotOptimize(reference.of(covered));
    const Clock::time_point end = Clock::now();
    if (status != STATUS_SUCCESS) {
      state.SkipWithError("the operation failed");
      return;
    }
    state.SetIterationTime(seconds_between(start, middle));
    ours += seconds_between(start, middle);
    theirs += seconds_between(middle, end);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ratio_to_openssl"] = theirs > 0 ? ours / theirs : 0;
}

const bool kRegistered = [] {
  for (const DigestCase& digest : kDigests) {
    for (bool validate : {false, true}) {
      const std::string name = std::string(validate ? "Validate/" : "Sign/") + digest.name;
      benchmark::RegisterBenchmark(
          name.c_str(), [&digest, validate](benchmark::State& state) { signing_case(state, digest, validate); })
          ->Arg(64)
          ->Arg(576)
          ->Arg(1500)
          ->Arg(9000)
          ->UseManualTime();
    }
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // Corbel (the associations), then Gatrel's memory module, as Gatrel's order list starts it.
  return bench_support::run_modules_in_corbel(argc, argv, bench_support::memory_module_names({}));
}
