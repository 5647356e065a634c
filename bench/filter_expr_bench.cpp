// The filter expressions' accessors over a prepared packet (netpkt/filter/expr_globals.h):
//
//   variables: all 62 variables of one inbound TCP frame (values made and released), against
//              reading the same header fields straight from the frame's bytes
//              (`ratio_to_direct`: our time / its)
//   search:    function 5 finding a 4-byte pattern that ends a 1500-byte frame (the worst case of a
//              search from the start), against memmem on the same bytes (`ratio_to_memmem`)
//
// The packet is prepared once by FilterPrepare in a processing context of its own; the adapter's
// connection is a LAN connection of Corbel's, as Gatrel registers one for every adapter.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "common/objects.h"
#include "corbel/adapter_connections.h"
#include "km/rtl.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/adapter_host.h"
#include "netpkt/filter/expr_globals.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"

namespace {

constexpr int kBatch = 64;
constexpr unsigned char kPattern[] = {0xDE, 0xC0, 0xAD, 0x0B};

// An inbound TCP frame of `bytes` bytes from 10.0.0.2:443 to 10.0.0.1:49153 with a checksummed IPv4
// header, its payload 0x61 and the pattern as its last four bytes.
std::string tcp_frame(size_t bytes) {
  std::string frame(bytes, 'a');
  const unsigned char head[] = {2,    0,    0, 0, 0,  1, 2, 0, 0,  0, 0,    2,    0x08, 0x00, 0x45, 0, 0,    0,
                                0x12, 0x34, 0, 0, 64, 6, 0, 0, 10, 0, 0,    2,    10,   0,    0,    1, 0x01, 0xBB,
                                0xC0, 0x01, 0, 0, 0,  1, 0, 0, 0,  0, 0x50, 0x18, 0xFF, 0xFF, 0,    0, 0,    0};
  std::memcpy(frame.data(), head, sizeof head);
  const size_t ip_length = bytes - 14;
  frame[16] = static_cast<char>(ip_length >> 8);
  frame[17] = static_cast<char>(ip_length & 0xFF);
  unsigned sum = 0;
  for (size_t i = 14; i < 34; i += 2) sum += (static_cast<unsigned char>(frame[i]) << 8) | static_cast<unsigned char>(frame[i + 1]);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  frame[24] = static_cast<char>(~sum >> 8);
  frame[25] = static_cast<char>(~sum & 0xFF);
  std::memcpy(frame.data() + bytes - sizeof kPattern, kPattern, sizeof kPattern);
  return frame;
}

// The stand-in adapter: its connection is Corbel's LAN record.
AdapterConnInfo* gConnection = nullptr;
int gAdapter = 0;

ExternalAdaptOpsTable host_operations() {
  ExternalAdaptOpsTable ops = {};
  ops.ExternalAdaptAddRef = [](PVOID adapter, PVOID* out) {
    *out = adapter;
    return STATUS_SUCCESS;
  };
  ops.ExternalAdaptRelease = [](PVOID* slot) { *slot = nullptr; };
  ops.ExternalAdaptGetFlags = [](PVOID) { return ULONG{0}; };
  ops.ExternalAdaptGetConnInfo = [](PVOID) { return gConnection; };
  return ops;
}

// One frame, prepared; everything released at the end of the scope.
class PreparedFrame {
 public:
  explicit PreparedFrame(size_t bytes)
      : bytes_(tcp_frame(bytes)),
        lists_(std::vector<ndis::control::NetBufferListShape>{{{ndis::control::net_buffer(bytes_)}}}) {
    NetPktProcessingContext_Init(&context_, 1);
    if (!NT_SUCCESS(ExternalPacketCreateFromNetBuffer(&packet_, lists_.first()->FirstNetBuffer, &gAdapter, nullptr))) {
      return;
    }
    // The packets' operation table is filled by a module this benchmark does not start.
    if (packet_->ops == nullptr) packet_->ops = &gExternalPacketOps;
    packet_->private_area[0] = kPacketTagIncoming | kPacketTagFastMatchKnown | kPacketTagFastMatchFilter;
    ULONG stop_code = kFilterStopNone;
    if (!NT_SUCCESS(FilterPrepare(packet_, 0, &context_, &filtering_, &stop_code)) || stop_code != kFilterStopNone) {
      FilteringContext_Release(filtering_);
      filtering_ = nullptr;
    }
  }
  ~PreparedFrame() {
    FilteringContext_Release(filtering_);
    if (packet_ != nullptr) obj_release(packet_);
    NetPktProcessingContext_Cleanup(&context_);
  }
  PreparedFrame(const PreparedFrame&) = delete;
  PreparedFrame& operator=(const PreparedFrame&) = delete;

  FilteringContext* filtering() const { return filtering_; }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  ndis::control::BuiltLists lists_;
  NetPktProcessingContext context_ = {};
  ExternalPacket* packet_ = nullptr;
  FilteringContext* filtering_ = nullptr;
};

LangValue* number(ULONG64 value) {
  LangValue* made = nullptr;
  LangValue_FromNumber(LangTypeInt64, value, &made);
  return made;
}

unsigned be16(const unsigned char* bytes) { return (bytes[0] << 8) | bytes[1]; }
unsigned long be32(const unsigned char* bytes) { return (static_cast<unsigned long>(be16(bytes)) << 16) | be16(bytes + 2); }

// The header fields of the variables, read from the bytes and folded into one number.
unsigned long direct_fields(const unsigned char* frame) {
  const unsigned char* ip = frame + 14;
  const unsigned char* tcp = ip + (ip[0] & 0x0F) * 4;
  unsigned long folded = 0;
  const auto add = [&folded](unsigned long field) { folded = folded * 31 + field; };
  add(be16(frame + 12));
  add(ip[0] >> 4u);
  add((ip[0] & 0x0Fu) * 4u);
  add(be16(ip + 2));
  add(ip[1]);
  add(be16(ip + 4));
  add(be16(ip + 6));
  add(ip[8]);
  add(ip[9]);
  add(be16(ip + 10));
  add(be32(ip + 12));
  add(be32(ip + 16));
  add(be16(tcp));
  add(be16(tcp + 2));
  add(be32(tcp + 4));
  add(be32(tcp + 8));
  add(tcp[12] >> 4u);
  add(tcp[13]);
  for (unsigned bit = 0; bit < 6; ++bit) add((tcp[13] >> bit) & 1u);
  add(be16(tcp + 14));
  add(be16(tcp + 16));
  add(be16(tcp + 18));
  return folded;
}

// The stand-in adapter's host operations and its LAN connection for one benchmark's runs.
class HostAdapter {
 public:
  HostAdapter() {
    saved_ = gExternalAdaptOps;
    gExternalAdaptOps = host_operations();
    const GUID guid = {0x0BE4C11, 0x5EED, 0x4A11, {1, 2, 3, 4, 5, 6, 7, 8}};
    const MediumMarker key = {};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Local Area Connection");
    const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
    AdapterConnInfo_RegisterNormalConnection(&guid, &key, &name, mac, 6, &gConnection);
  }
  ~HostAdapter() {
    if (gConnection != nullptr) {
      AdapterConnInfo_UnregisterNormalConnection(gConnection);
      obj_release(gConnection);
      gConnection = nullptr;
    }
    gExternalAdaptOps = saved_;
  }
  HostAdapter(const HostAdapter&) = delete;
  HostAdapter& operator=(const HostAdapter&) = delete;

 private:
  ExternalAdaptOpsTable saved_ = {};
};

void BM_Variables(benchmark::State& state) {
  const HostAdapter adapter;
  const PreparedFrame frame(120);
  if (frame.filtering() == nullptr) {
    state.SkipWithError("the frame was not prepared");
    return;
  }
  std::vector<LangValue*> identifiers;
  for (ULONG64 id = 1; id <= kFilterVariableCount; ++id) identifiers.push_back(number(id));
  bool failed = false;
  bench_support::compare_batches(
      state, kBatch, "variables", "direct",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          for (LangValue* identifier : identifiers) {
            LangValue* value = nullptr;
            failed |= !NT_SUCCESS(PacketFilteringGlobalVariablesAccessorFn(frame.filtering(), identifier, &value));
            benchmark::DoNotOptimize(value);
            if (value != nullptr) obj_release(value);
          }
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(direct_fields(frame.bytes()));
      });
  for (LangValue* identifier : identifiers) obj_release(identifier);
  if (failed) state.SkipWithError("a variable failed");
}
BENCHMARK(BM_Variables)->UseManualTime();

void BM_PatternSearch(benchmark::State& state) {
  const HostAdapter adapter;
  const PreparedFrame frame(1500);
  if (frame.filtering() == nullptr) {
    state.SkipWithError("the frame was not prepared");
    return;
  }
  LangValue* identifier = number(FilterFnFindPattern);
  LangValue* pattern = nullptr;
  LangValue_Create(LangTypeBytes, kPattern, sizeof kPattern, &pattern);
  LangValue* const arguments[] = {pattern};
  const auto expected = static_cast<LONG64>(frame.size() - sizeof kPattern);
  bool wrong = false;
  bench_support::compare_batches(
      state, kBatch, "search", "memmem",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          LangValue* found = nullptr;
          wrong |= !NT_SUCCESS(PacketFilteringGlobalFunctionsAccessorFn(frame.filtering(), identifier, arguments, 1, &found)) ||
                   static_cast<LONG64>(LangValue_ToNumber(found)) != expected;
          if (found != nullptr) obj_release(found);
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(memmem(frame.bytes(), frame.size(), kPattern, sizeof kPattern));
        }
      });
  obj_release(pattern);
  obj_release(identifier);
  if (wrong) state.SkipWithError("the search did not find the pattern where it lies");
}
BENCHMARK(BM_PatternSearch)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Corbel, then Gatrel's memory module, the packets', records' and contexts' allocators and the
  // filter's modules, in Gatrel's order.
  return bench_support::run_modules_in_corbel(
      argc, argv,
      bench_support::memory_module_names({"tLg1", "tLpd", "tLpg", "tpfc"},
                                         {"Initialize_PacketFiltering", "Initialize_PacketFltExprGlobals"}));
}
