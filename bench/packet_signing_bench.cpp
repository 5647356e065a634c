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

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_corbel.h"
#include "bench_transform_packets.h"
#include "common/objects.h"
#include "corbel/associations.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/packet_signing.h"
#include "netpkt/payload.h"
#include "records/associations.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = bench_support::TransformBytes;
using bench_support::datagram_frame;
using bench_support::key_bytes;
using bench_support::OpenSslHmac;
using bench_support::seconds_between;

constexpr size_t kMac = bench_support::kTransformMac;
constexpr uint64_t kHostCookie = 0xB1;
constexpr uint64_t kPeerCookie = 0xB2;

struct DigestCase {
  const char* name;
  uint32_t setting;
  const char* reference;
  size_t icv;
};
const DigestCase kDigests[] = {{"MD5", 0, "MD5", 16}, {"SHA1", 2, "SHA1", 20}, {"own", 3, "MD5", 16}};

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

FilteringContext context_of(LinearDataBufferPacket* packet, SecurityAssociation* association) {
  FilteringContext filtering = {};
  filtering.packet = reinterpret_cast<ExternalPacket*>(packet);
  filtering.association = association;
  filtering.ip_protocol = packet->data[kMac + 9];
  filtering.transport_offset = kMac + 20;
  filtering.transport_length = static_cast<ULONG>(packet->data_length - kMac - 20);
  return filtering;
}

// The bytes the ICV covers: the signed datagram with the mutable fields and the ICV zeroed.
Bytes covered_of(const Bytes& signed_frame, size_t icv) {
  Bytes covered(signed_frame.begin() + kMac, signed_frame.end());
  covered[6] = covered[7] = covered[8] = covered[10] = covered[11] = 0;
  std::fill(covered.begin() + 20 + 16, covered.begin() + 20 + 16 + static_cast<long>(icv), 0);
  return covered;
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
  LinearDataBufferPacket* first = bench_support::linear_packet_of(plain, header);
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
    LinearDataBufferPacket* packet = bench_support::linear_packet_of(input, header);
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
