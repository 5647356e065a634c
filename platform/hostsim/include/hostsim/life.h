// A connection life as the host simulator plays it: who connects to whom, what the peer answers,
// the data and closes that follow at scripted times; and what came of it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "km/types.h"
#include "wfp/control/engine.h"
#include "wfp/control/flows.h"

namespace hostsim {

inline constexpr USHORT kFamilyV4 = 2;   // AF_INET
inline constexpr USHORT kFamilyV6 = 23;  // AF_INET6

struct Address {
  USHORT family = kFamilyV4;
  // Network order; an IPv4 address in the first four bytes.
  std::array<UINT8, 16> bytes{};

  static Address v4(UINT8 a, UINT8 b, UINT8 c, UINT8 d);
  static Address v6(const std::array<UINT8, 16>& bytes);
  // "10.0.0.5" or "fe80::1"; nullopt for anything else.
  static std::optional<Address> parse(std::string_view text);
  // The IPv4 address as the engine's values carry it: a host-order integer.
  UINT32 v4_host_order() const;
  bool is_loopback() const;
  std::string text() const;
  bool operator==(const Address&) const = default;
};

struct Endpoint {
  Address address;
  USHORT port = 0;
  // "10.0.0.5:80", "[fe80::1]:80"; nullopt for anything else.
  static std::optional<Endpoint> parse(std::string_view text);
  std::string text() const;
  bool operator==(const Endpoint&) const = default;
};

enum class Protocol : UINT8 { kTcp = 6, kUdp = 17 };
enum class Direction { kOutbound, kInbound };
// What the remote side does with an outbound attempt.
enum class PeerAnswer { kAccept, kRefuse, kSilent };

// One scripted event of an established life, `delay` after the one before (or after the
// connection is established, for the first).
struct Step {
  enum class Kind {
    kSend,     // the application sends `bytes`
    kReceive,  // the peer sends `bytes`
    kFin,      // the application shuts its side down
    kPeerFin,  // the peer does
    kReset,    // the application aborts
    kPeerReset,
  };
  Kind kind = Kind::kSend;
  platform::Time delay = 0;
  std::vector<UINT8> bytes;
};

// Told what the receiver of each direction of a TCP connection gets at the stream layer, in order
// (wfp::control::set_stream_sink): delivered and injected bytes, the FIN and the RST.
using StreamSink = std::function<void(Direction data_direction, const wfp::control::StreamChunk& chunk)>;

struct LifeScript {
  std::string name;
  Protocol protocol = Protocol::kTcp;
  Direction direction = Direction::kOutbound;
  // The application's (outbound) or listener's (inbound) process; the connection's thread of it
  // makes the calls (Simulator).
  ULONG_PTR process_id = 0;
  Endpoint local;
  Endpoint remote;
  PeerAnswer peer = PeerAnswer::kAccept;
  // Inbound TCP only: how often the peer sends its SYN again while none was accepted (blocked, or
  // still held when the pend time-out ended the wait), HostConfig::syn_retry_interval apart.
  UINT32 syn_retries = 0;
  // The interface index of the NIC it plays on (Simulator); 0: the first of HostConfig::nics.
  ULONG nic = 0;
  std::vector<Step> steps;
  // TCP: installed on the flow for both directions once it is established (none when empty).
  StreamSink stream_sink;
};

// How the life ended.
enum class Outcome {
  kClosed,     // established, then closed (FIN both ways, or the UDP endpoint closed)
  kReset,      // established, then aborted by either side or dropped by a callout
  kBlocked,    // an ALE layer refused it
  kRefused,    // the peer refused it
  kTimedOut,   // the peer never answered
  kPended,     // an ALE classification was pended and never completed
};
const char* outcome_text(Outcome outcome);

// One classification the life caused: at the ALE layers, and at the stream layer for each chunk,
// FIN and RST.
struct TraceEntry {
  platform::Time time;  // interrupt time
  UINT16 layer_id;
  std::string layer;  // "ALE_AUTH_CONNECT_V4"
  bool reauthorization = false;
  // The data's direction at the stream layer; the connection's at the ALE layers.
  Direction direction = Direction::kOutbound;
  wfp::control::ClassifyVerdict verdict;
  UINT32 out_flags = 0;  // FWPS_CLASSIFY_OUT_FLAG_* of the deciding answer (ABSORB)
};

// One direction of the life's data.
struct DirectionLog {
  std::vector<UINT8> delivered;  // what the receiver got, in order
  size_t blocked = 0;            // bytes a verdict blocked
  size_t absorbed = 0;           // bytes a callout took over
  size_t deferred = 0;           // bytes still held at the end
  size_t after_close = 0;        // bytes offered after this direction's FIN or RST
};

// Work the engine's thread still had queued when the simulator stopped waiting for it.
struct EngineBacklog {
  size_t lists = 0;             // injected lists to hand back to their completion routine (none held)
  size_t reauthorizations = 0;  // completed operations to re-authorize
  bool operator==(const EngineBacklog&) const = default;
};

struct LifeResult {
  Outcome outcome = Outcome::kClosed;
  std::vector<TraceEntry> trace;
  DirectionLog outbound;  // application to peer
  DirectionLog inbound;   // peer to application
  UINT64 endpoint_handle = 0;
  UINT64 flow_id = 0;  // 0 when no flow was established
  // Set when the life did not settle: the first time the simulator stopped waiting for the
  // engine's thread (after an accept, or at the close) with work still queued. What that work
  // would have done is missing from the result.
  std::optional<EngineBacklog> unsettled;
};

}  // namespace hostsim
