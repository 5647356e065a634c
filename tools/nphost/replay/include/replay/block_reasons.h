// Why the drivers blocked a replay's conversations and a relay's connections: every denying report
// Gatrel's hosted image makes (host/gatrel_reports.h), read as the user-mode side reads the data
// the report carries (the audit line shows only a report's text, not its data), and the access
// rule that refused a connection, by the identifier its RuleActions block carries. An image without
// the observer tells nothing: its blocks then say only what the stream shows (drivers_answer.h).
// The ARP-spoof detector's reports are read too, for the address and the two MACs that answered for it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hosted_gatrel/hosted_reports.h"
#include "hostsim/life.h"

namespace nphost {

struct BlockReason {
  std::string kind;  // "URL black list", "signature", "IP black list", "telemetry", "access rule"
  std::string what;  // what the report carries: the URL or host, the list's or the signature's name,
                     // the rule's identifier
  const char* joint = ": ";  // between the two: an access rule is named by its identifier alone
  // The ends the report names; a zero port names none.
  hostsim::Address remote;
  USHORT remote_port = 0;
  USHORT local_port = 0;

  // "blocked (URL black list: http://blocked.example/page, entry \"blocked.example\")",
  // "blocked (access rule {9C7E5A3B-1F2D-4C6E-8B0A-2D4F6A8C0E1B})"
  std::string text() const;
  // Whether the report names the connection between these ends.
  bool names(const hostsim::Endpoint& local_end, const hostsim::Endpoint& remote_end) const;
};

class BlockReasons {
 public:
  // Listens to the reports of the Gatrel image loaded.
  BlockReasons();
  // Stops listening.
  ~BlockReasons();
  BlockReasons(const BlockReasons&) = delete;
  BlockReasons& operator=(const BlockReasons&) = delete;

  // The first denying report told so far that names the connection's ends; those reports are
  // forgotten, so that a later connection between the same ends starts afresh.
  std::optional<BlockReason> take(const hostsim::Endpoint& local, const hostsim::Endpoint& remote);

  // Forgets the reports told so far that `needed` does not keep: a relay keeps those naming a
  // connection still open, so that reports of ended connections, or of none it relays, do not
  // pile up over a long run.
  void keep_only(const std::function<bool(const BlockReason&)>& needed);

  // Prints "nphost: ARP spoofing: 192.0.2.1 answered by 02:00:00:00:00:01, then by
  // 02:00:00:00:00:66" for each ARP-spoof report told so far, and forgets them.
  void print_arp_spoofs();

  // A denying report read, or nothing for a report that allows or is of no block.
  static std::optional<BlockReason> read(const HostedReportNote& note);

  // An ARP-spoof report's address and MACs ("192.0.2.1 answered by ..., then by ..."), or nothing
  // for another report.
  static std::optional<std::string> arp_spoof(const HostedReportNote& note);

 private:
  void observe(const HostedReportNote& note);

  std::mutex mutex_;
  std::vector<BlockReason> told_;
  std::vector<std::string> arp_spoofs_;
};

}  // namespace nphost
