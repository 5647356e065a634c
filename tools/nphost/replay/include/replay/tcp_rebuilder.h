// The segments of a tracked TCP connection as its two ends received them, for the replay's
// outputs: the captured handshake, then each side's received bytes (delivered and injected, not
// what was absorbed) in MSS-sized segments numbered from its ISN, each acknowledging what the
// other side had received so far, and a FIN or RST where the receiver got one. Pure logic: the
// frames are built from these descriptions elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nphost::replay {

enum class TcpSide { kClient, kServer };
enum class IpVersion { kV4, kV6 };

struct TcpHeaderFields {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;  // kTcp* bits
  std::uint16_t window = 0;
  std::vector<std::uint8_t> options;  // as they go in the header; the handshake's only
};

struct RebuiltSegment {
  TcpSide sender = TcpSide::kClient;
  TcpHeaderFields header;
  std::vector<std::uint8_t> payload;
};

class TcpRebuilder {
 public:
  // Without an MSS option a side gets the least every host takes: 536 bytes over IPv4, 1220 over
  // IPv6 (its 1280-byte minimum MTU less the IPv6 and TCP headers).
  static constexpr std::uint16_t kDefaultMssV4 = 536;
  static constexpr std::uint16_t kDefaultMssV6 = 1220;

  explicit TcpRebuilder(IpVersion version);

  // A captured handshake segment (SYN, SYN-ACK, the ACK), given back as captured. A SYN sets its
  // sender's ISN, and its MSS and window scale options are taken: the other side's data segments
  // carry at most that MSS.
  RebuiltSegment handshake(TcpSide sender, TcpHeaderFields captured);

  // Bytes the receiver of `sender`'s direction got, as data segments of at most the receiver's
  // MSS. Throws std::logic_error before the sender's SYN or after its FIN or RST.
  std::vector<RebuiltSegment> data(TcpSide sender, std::span<const std::uint8_t> bytes);
  // The FIN it got; the FIN takes a sequence number. Throws as data() does.
  RebuiltSegment fin(TcpSide sender);
  // The RST it got. Before the sender's SYN (a refused SYN) its sequence number is 0. Throws
  // after the sender's RST.
  RebuiltSegment reset(TcpSide sender);

 private:
  struct SideState {
    std::optional<std::uint32_t> isn;
    std::optional<std::uint16_t> mss;          // announced in its SYN
    std::optional<std::uint8_t> window_shift;  // announced in its SYN
    std::uint16_t window = 0;                  // the last it sent in the handshake
    bool window_from_syn = false;              // that window is unscaled
    std::uint64_t sent = 0;                    // data bytes received from it
    bool fin = false;
    bool reset = false;
  };

  SideState& side(TcpSide sender) { return sender == TcpSide::kClient ? client_ : server_; }
  SideState& other(TcpSide sender) { return sender == TcpSide::kClient ? server_ : client_; }
  // A segment from `sender` after the handshake: its next sequence number, its window, and its
  // acknowledgement of what the other side got, when the other side's ISN is known.
  RebuiltSegment next_segment(TcpSide sender, std::uint8_t flags);
  void check_can_send(TcpSide sender, const char* what);

  IpVersion version_;
  SideState client_;
  SideState server_;
};

}  // namespace nphost::replay
