// libFuzzer target of the filter expressions' accessors (netpkt/filter/expr_globals.h) over packets
// FilterPrepare prepared: a frame of any bytes laid over one or two MDLs, inbound or outbound, sent
// to filtering, and for each prepared packet all 62 variables and functions 2 to 5 with arguments
// from the input (filter_expr_reads.h), each answer held to the frame's bytes.
//
// Input: byte 0 bit 0 inbound; byte 1 the MDL split (0: none); byte 2 the length L of the
// arguments; L bytes of arguments; the frame.
//
// Runs inside the stand-in kernel with Corbel and the filter's modules started once; the seeds in
// fuzz/corpus/filter_expr/ are frames of each kind the variables tell apart.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "common/auto_init.h"
#include "common/objects.h"
#include "corbel/driver.h"
#include "filter_expr_reads.h"
#include "fuzz_kernel.h"
#include "km/rtl.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/adapter_host.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/frame_processing.h"

namespace {

using fuzz_kernel::require;

// Gatrel's memory module, the packets', records' and contexts' allocators and the filter's modules,
// in Gatrel's order.
constexpr const char* kModules[] = {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01",
                                    "tb20",  "tb10", "tb02", "tbtf", "tb05", "tb40", "tLg1", "tLpd", "tLpg", "tpfc",
                                    "Initialize_Utils", "Initialize_PacketFiltering", "Initialize_PacketFltExprGlobals"};

// The host's adapter operations the filter uses over a packet without an adapter: the reference
// taken is refused, so the adapter connection's variables fail as they do for such a packet.
ExternalAdaptOpsTable host_operations() {
  ExternalAdaptOpsTable ops = {};
  ops.ExternalAdaptAddRef = [](PVOID adapter, PVOID* out) {
    if (adapter == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = adapter;
    return STATUS_SUCCESS;
  };
  ops.ExternalAdaptRelease = [](PVOID* slot) { *slot = nullptr; };
  ops.ExternalAdaptGetFlags = [](PVOID) { return ULONG{0}; };
  return ops;
}

void start_once() {
  static const bool started = [] {
    fuzz_kernel::start_kernel_once();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    require(DllInitialize(&service_key) == STATUS_SUCCESS, "Corbel did not start");
    static std::vector<const AutoInitEntry*> table;
    for (const char* name : kModules) {
      const GviRegistration* found = gvi_registrations();
      while (found != nullptr && std::string_view(found->name) != name) found = found->next;
      require(found != nullptr, "a module of the filter is not registered");
      table.push_back(&found->entry);
    }
    require(NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE)), "the modules did not start");
    std::atexit([] {
      process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
      DllUnload();
    });
    gExternalAdaptOps = host_operations();
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_once();
  if (size < 3) return 0;
  const bool inbound = (data[0] & 1) != 0;
  const size_t split = data[1];
  const size_t argument_length = data[2];
  if (size < 3 + argument_length) return 0;
  const std::span<const uint8_t> arguments(data + 3, argument_length);
  const std::span<const uint8_t> frame(data + 3 + argument_length, size - 3 - argument_length);
  if (frame.empty()) return 0;
  std::vector<ULONG> splits;
  if (split != 0 && split < frame.size()) splits.push_back(static_cast<ULONG>(split));
  const ndis::control::BuiltLists lists(std::vector<ndis::control::NetBufferListShape>{{{ndis::control::net_buffer(
      std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), {}, splits)}}});
  ExternalPacket* packet = nullptr;
  if (!NT_SUCCESS(ExternalPacketCreateFromNetBuffer(&packet, lists.first()->FirstNetBuffer, nullptr, nullptr))) return 0;
  // The packets' operation table is filled by a module this target does not start.
  if (packet->ops == nullptr) packet->ops = &gExternalPacketOps;
  packet->private_area[0] = static_cast<UCHAR>(kPacketTagFastMatchKnown | kPacketTagFastMatchFilter |
                                               (inbound ? kPacketTagIncoming : 0));
  NetPktProcessingContext context = {};
  NetPktProcessingContext_Init(&context, 1);
  FilteringContext* filtering = nullptr;
  ULONG stop_code = kFilterStopNone;
  if (NT_SUCCESS(FilterPrepare(packet, inbound ? 0 : 1, &context, &filtering, &stop_code)) && filtering != nullptr &&
      stop_code == kFilterStopNone) {
    fuzz_filter_expr::read_everything(filtering, frame, arguments);
  }
  FilteringContext_Release(filtering);
  obj_release(packet);
  NetPktProcessingContext_Cleanup(&context);
  return 0;
}
