// A replay's tracked flows. See tracked_flows.h.

#include "tracked_flows.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "output/report.h"
#include "output/run_output.h"

namespace nphost {
namespace {

constexpr UCHAR kTcp = 6;
constexpr UCHAR kUdp = 17;

// An IPv4 NetAddr (the address in host order in its first four bytes) with its port for TCP and UDP.
std::string endpoint(const NetAddr& address, UCHAR protocol) {
  ULONG value;
  std::memcpy(&value, address.address, sizeof value);
  char text[32];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(value >> 24),
                static_cast<unsigned long>((value >> 16) & 0xFF), static_cast<unsigned long>((value >> 8) & 0xFF),
                static_cast<unsigned long>(value & 0xFF));
  std::string result = text;
  if (protocol == kTcp || protocol == kUdp) result += ":" + std::to_string(address.port);
  return result;
}

const char* state_name(ULONG state) {
  switch (state) {
    case 1:
      return "new";
    case 3:
      return "SYN seen";
    case 4:
      return "SYN+ACK seen";
    case 5:
      return "established";
    case 6:
    case 7:
      return "FIN sent";
    case 8:
    case 9:
      return "FIN acknowledged";
    case 13:
      return "closed";
    default:
      return "no rules";
  }
}

}  // namespace

std::string tracked_flow_text(const ConnTrackSnapshotRecord& record) {
  const bool outgoing = record.outgoing != 0;
  std::string text = "flow: ";
  text += record.protocol == kTcp   ? "tcp"
          : record.protocol == kUdp ? "udp"
                                    : "protocol " + std::to_string(record.protocol);
  // This host's end first, the arrow the first packet's way, as the conversation lines write it.
  text += (outgoing ? " out " : " in ") + endpoint(record.local, record.protocol) + (outgoing ? " -> " : " <- ") +
          endpoint(record.remote, record.protocol);
  if ((record.valid_fields & kConnTrackSnapshotTcp) != 0) {
    text += ", state " + std::to_string(record.tcp_state) + " (" + state_name(record.tcp_state) + ")";
  }
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%02lX", static_cast<unsigned long>(record.valid_fields));
  return text + ", mask " + mask;
}

bool report_tracked_flows(const DriverImage& gatrel) {
  // An image without the hosted routines (the shipped one) has no flows to tell.
  const auto snapshot = gatrel.routine_if_exported<decltype(HostedTrackedFlows)>("HostedTrackedFlows");
  if (snapshot == nullptr) return true;
  ULONG64 count = 0;
  ULONG64 total = 0;
  NTSTATUS status = snapshot(nullptr, 0, &count, &total);
  std::vector<ConnTrackSnapshotRecord> records;
  // Flows may come between the calls: the second takes what fits.
  if (NT_SUCCESS(status) && total != 0) {
    records.resize(total);
    status = snapshot(records.data(), records.size(), &count, &total);
  }
  if (!NT_SUCCESS(status)) return report_status(status, "tracked flows");
  if (count == 0) return true;
  say("nphost: tracked flows: %llu\n", static_cast<unsigned long long>(count));
  for (ULONG64 i = 0; i < count; ++i) say("  %s\n", tracked_flow_text(records[i]).c_str());
  return true;
}

}  // namespace nphost
