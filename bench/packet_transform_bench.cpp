// The packet transforms end to end per packet, against OpenSSL on the same bytes: a UDP datagram of
// 64, 576 or 1500 bytes is transformed by the sender's association (TransformPacket), then parsed,
// validated, checked against the receiver's anti-replay window and restored by the receiver's
// association, on one thread or eight at once (every receiving thread goes through the one
// anti-replay lock). Each case reports its rate (bytes_per_second) and "ratio_to_openssl", our
// time over OpenSSL's (below 1: ours is faster):
//
//   SignVerify/<bytes>/threads:<n>      header signing of the whole datagram with HMAC-SHA-1,
//                                       against two HMAC-SHA-1 runs over the datagram
//   EncryptDecrypt/<bytes>/threads:<n>  payload encryption with AES-128-CBC and HMAC-SHA-1,
//                                       against AES-128-CBC encryption and decryption of the
//                                       datagram's payload and two HMAC-SHA-1 runs over it
//   MarkRestore/<bytes>/threads:<n>     marking (compact mode) and its removal, against two
//                                       HMAC-SHA-1 runs over the datagram
//
// Each iteration runs ours and then OpenSSL's, so both see the machine alike. A restored packet
// that differs from the datagram sent stops the case with an error; a number that another thread's
// packets pushed out of the window before its own check (a thread held up for more than W packets)
// is counted as "late", not an error.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_corbel.h"
#include "bench_transform_packets.h"
#include "common/objects.h"
#include "corbel/associations.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/filter/packet_transform.h"
#include "netpkt/payload.h"
#include "records/associations.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = bench_support::TransformBytes;
using bench_support::datagram_frame;
using bench_support::key_bytes;
using bench_support::seconds_between;

constexpr size_t kMac = bench_support::kTransformMac;
constexpr ULONG kRoom = 64;
constexpr uint32_t kHostIp = 0xC000020A;
constexpr uint32_t kPeerIp = 0xC6336407;

// One transform kind: the settings both sides share, and whether OpenSSL's reference runs AES too.
struct Kind {
  const char* name;
  association_records::TransformSettings settings;
  bool cipher;
};

Kind signing_kind() {
  association_records::TransformSettings settings;
  settings.header_scope = kSaHeaderScopeDatagram;
  settings.header_digest = 2;
  return {"SignVerify", settings, false};
}

Kind encryption_kind() {
  association_records::TransformSettings settings;
  settings.encryption = 1;
  settings.cipher = 1;
  settings.payload_digest = 2;
  return {"EncryptDecrypt", settings, true};
}

Kind marking_kind() {
  association_records::TransformSettings settings;
  settings.marking = 1;
  return {"MarkRestore", settings, false};
}

// OpenSSL's AES-128-CBC with the first key: the bytes encrypted, then decrypted again.
class OpenSslAesRoundTrip {
 public:
  OpenSslAesRoundTrip() : context_(EVP_CIPHER_CTX_new()), key_(key_bytes(0x0B)) {}
  ~OpenSslAesRoundTrip() { EVP_CIPHER_CTX_free(context_); }
  OpenSslAesRoundTrip(const OpenSslAesRoundTrip&) = delete;
  OpenSslAesRoundTrip& operator=(const OpenSslAesRoundTrip&) = delete;

  size_t run(const unsigned char* data, size_t length) {
    const unsigned char iv[16] = {};
    encrypted_.resize(length + 16);
    decrypted_.resize(length + 16);
    int out = 0;
    int last = 0;
    EVP_EncryptInit_ex(context_, EVP_aes_128_cbc(), nullptr, key_.data(), iv);
    EVP_EncryptUpdate(context_, encrypted_.data(), &out, data, static_cast<int>(length));
    EVP_EncryptFinal_ex(context_, encrypted_.data() + out, &last);
    const int encrypted = out + last;
    EVP_DecryptInit_ex(context_, EVP_aes_128_cbc(), nullptr, key_.data(), iv);
    EVP_DecryptUpdate(context_, decrypted_.data(), &out, encrypted_.data(), encrypted);
    EVP_DecryptFinal_ex(context_, decrypted_.data() + out, &last);
    return static_cast<size_t>(out + last);
  }

 private:
  EVP_CIPHER_CTX* context_;
  Bytes key_;
  Bytes encrypted_;
  Bytes decrypted_;
};

// The sender's outbound association and the receiver's inbound one, held while the cases run
// (the benchmark's threads share them), released before Corbel stops.
class Pair {
 public:
  Pair(const association_records::TransformSettings& settings, uint64_t cookie) : cookie_(cookie) {
    sender_ = add(settings, 0, kHostIp, kPeerIp);
    receiver_ = add(settings, 1, kPeerIp, kHostIp);
  }
  ~Pair() {
    if (sender_ != nullptr) obj_release(sender_);
    if (receiver_ != nullptr) obj_release(receiver_);
    Config_Association_DeleteByIntCookie(0, cookie_);
    Config_Association_DeleteByIntCookie(1, cookie_);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  SecurityAssociation* sender() const { return sender_; }
  SecurityAssociation* receiver() const { return receiver_; }

 private:
  SecurityAssociation* add(const association_records::TransformSettings& settings, UCHAR direction, uint32_t local,
                           uint32_t remote) {
    const association_records::Bytes record = association_records::RecordBuilder()
                                                  .direction(direction)
                                                  .cookie(cookie_)
                                                  .spi(0x5EC0000 + static_cast<uint32_t>(cookie_))
                                                  .protection_mode(kSaProtectOutbound | kSaProtectInbound)
                                                  .transforms(settings)
                                                  .local(association_records::ipv4_endpoint(local))
                                                  .remote(association_records::ipv4_endpoint(remote))
                                                  .pipeline_keys(0, key_bytes(0x0B))
                                                  .pipeline_keys(1, key_bytes(0xA5))
                                                  .build();
    SecurityAssociation* held = nullptr;
    if (Config_Association_Add(association_records::as_record(record)) == STATUS_SUCCESS) {
      Config_Association_LookupByCookie(direction, cookie_, &held);
    }
    return held;
  }

  uint64_t cookie_;
  SecurityAssociation* sender_ = nullptr;
  SecurityAssociation* receiver_ = nullptr;
};

std::mutex gPairsLock;
std::vector<std::unique_ptr<Pair>> gPairs;

// The pair of a kind, made on first use.
const Pair* pair_of(size_t kind, const association_records::TransformSettings& settings) {
  std::lock_guard<std::mutex> hold(gPairsLock);
  if (gPairs.size() <= kind) gPairs.resize(kind + 1);
  if (gPairs[kind] == nullptr) gPairs[kind] = std::make_unique<Pair>(settings, 0xC0 + kind);
  return gPairs[kind].get();
}

// The context of the packet as preparation leaves it for its side.
FilteringContext context_of(LinearDataBufferPacket* packet, SecurityAssociation* association, bool incoming) {
  FilteringContext filtering = {};
  filtering.packet = reinterpret_cast<ExternalPacket*>(packet);
  filtering.association = association;
  filtering.association_applies = 1;
  filtering.incoming = incoming ? 1 : 0;
  filtering.protection_flags = kProtectionOutbound | kProtectionInbound;
  filtering.ipv4_header = packet->data + kMac;
  const ULONG ihl = (packet->data[kMac] & 0x0Fu) * 4;
  const ULONG total = static_cast<ULONG>(packet->data[kMac + 2] << 8 | packet->data[kMac + 3]);
  filtering.ip_protocol = packet->data[kMac + 9];
  filtering.transport_offset = kMac + ihl;
  filtering.transport_length = total - ihl;
  return filtering;
}

enum class Outcome { kRestored, kLate, kFailed };

// The datagram sent by the pair's sender and taken back in by its receiver; `restored` the bytes.
Outcome round_trip(const Pair& pair, const Bytes& plain, Bytes* restored) {
  LinearDataBufferPacket* packet = bench_support::linear_packet_of(plain, kRoom);
  if (packet == nullptr) return Outcome::kFailed;
  FilteringContext sending = context_of(packet, pair.sender(), false);
  NTSTATUS status = TransformPacket(packet, &sending);
  FilteringContext receiving = context_of(packet, pair.receiver(), true);
  const PacketTransformMethods* methods = PacketTransform_GetMethods(&receiving);
  ULONG stop_code = kFilterStopNone;
  if (NT_SUCCESS(status)) status = methods->parse(&receiving, &stop_code);
  // A mark is read by the parse and needs no validation.
  if (NT_SUCCESS(status) && methods != &kPacketMarkingMethods) {
    status = PreprocessTransformedPacket(packet, &receiving, &stop_code);
  }
  if (NT_SUCCESS(status)) status = RestoreTransformedPacket(packet, &receiving);
  if (NT_SUCCESS(status) && restored != nullptr) restored->assign(packet->data, packet->data + packet->data_length);
  ExternalPacketRelease(packet, 0, 0);
  if (NT_SUCCESS(status)) return Outcome::kRestored;
  return stop_code == kFilterStopReplayed ? Outcome::kLate : Outcome::kFailed;
}

void transform_case(benchmark::State& state, size_t kind_index, const Kind& kind) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const Pair* pair = pair_of(kind_index, kind.settings);
  if (pair->sender() == nullptr || pair->receiver() == nullptr) {
    state.SkipWithError("no association");
    return;
  }
  const Bytes plain = datagram_frame(bytes);
  Bytes restored;
  if (round_trip(*pair, plain, &restored) != Outcome::kRestored || restored != plain) {
    state.SkipWithError("the round trip did not give the datagram back");
    return;
  }
  const bench_support::OpenSslHmac reference("SHA1");
  OpenSslAesRoundTrip cipher;
  double ours = 0;
  double theirs = 0;
  int64_t late = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const Outcome outcome = round_trip(*pair, plain, nullptr);
    const Clock::time_point middle = Clock::now();
    if (kind.cipher) benchmark::DoNotOptimize(cipher.run(plain.data() + kMac + 20, bytes - 20));
    benchmark::DoNotOptimize(reference.of(plain));
    benchmark::DoNotOptimize(reference.of(plain));
    const Clock::time_point end = Clock::now();
    if (outcome == Outcome::kFailed) {
      state.SkipWithError("the round trip failed");
      return;
    }
    if (outcome == Outcome::kLate) ++late;
    state.SetIterationTime(seconds_between(start, middle));
    ours += seconds_between(start, middle);
    theirs += seconds_between(middle, end);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ratio_to_openssl"] = benchmark::Counter(theirs > 0 ? ours / theirs : 0, benchmark::Counter::kAvgThreads);
  state.counters["late"] = static_cast<double>(late);
}

const bool kRegistered = [] {
  static const Kind kKinds[] = {signing_kind(), encryption_kind(), marking_kind()};
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const Kind& kind = kKinds[i];
    benchmark::RegisterBenchmark(kind.name, [i, &kind](benchmark::State& state) { transform_case(state, i, kind); })
        ->Arg(64)
        ->Arg(576)
        ->Arg(1500)
        ->Threads(1)
        ->Threads(8)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace

// Corbel (the associations), then Gatrel's memory module, as Gatrel's order list starts it; the
// associations are given back before Corbel stops.
int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  // The random generator draws the payload encryption's IVs.
  const std::vector<const char*> names = bench_support::memory_module_names({}, {"Initialize_Rand"});
  std::vector<const AutoInitEntry*> table = bench_support::module_table(names);
  if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE))) {
    std::fprintf(stderr, "the modules did not start\n");
    return 1;
  }
  const bool ran = bench_support::run_benchmarks(argc, argv);
  gPairs.clear();
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  const int stopped = bench_support::stop_corbel_and_kernel();
  return ran ? stopped : 1;
}
