// The drivers' error lines a run expects: each row of the table is a line the drivers log at "err"
// for a condition that is none of theirs, with the set-up of the run that brings it and how many
// such lines it brings. The summary counts the drivers' error lines the table expects for the
// run's set-up apart from the others, the unexpected ones (run_events.h).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace nphost {

// What a run is set up with, as far as the table's rows need to know.
enum class SetUp : unsigned {
  kAnyRun,            // every run
  kNoUserModeClient,  // no component 1 (no --component1): nothing reads the drivers' messages
  // A stream gate (HTTP, raw-stream signatures) active on a Gatrel image that tells no reports: its
  // blocks come without a cause nphost sees.
  kStreamGateUntold,
  kSmbGate,           // the SMB gate active
  // A packet a peer sent plain where its association wants it signed or a mandatory rule finds
  // none, as the hosted image's packet filter reports it (host/gatrel_reports.h); one a packet.
  kUnprotectedPeer,
  // A frame the format checks refuse, or one that does not parse, seen by a replay through the
  // hosted image; one a frame.
  kMalformedPackets,
  kGateNeverActivated,  // one a stream gate that never activated
  kOsProfileLacksLayers,  // an OS profile without some of the optional layers (and routines)
  // Control routine calls nphost makes knowing the component refuses them, one a call: a buffer's
  // size asked with none, the owner of a closed socket asked.
  kControlSizeProbe,
  kClosedSocketOwner,
  kMandatoryAuthentication,  // one a connection a mandatory authentication rule held without association
  kUnknownNameAsked,  // one a name component 1 was asked to resolve that its table does not have
  kLoopbackConnection,   // one a loopback TCP connection: never announced, not found when established
  kInspectorDisconnect,  // one a connection whose scripted inspector disconnects it
  kSocketOfEndedProcess,     // one a socket closed by its process's end
  kSocketBoundBeforeGatrel,  // one a socket bound before Gatrel started, closed while it runs
  kUserModeClientGone,       // component 1 unregistered at the run's end: nothing reads any more
  kGatrelUnloading,          // Gatrel's unload begun, with connections it may still hold
  // A base the policy turns on but does not carry, one its reload that failed for want of the
  // pointer value (once a load of the configuration), as the reload's own line tells.
  kNoPktSignatures,
  kNoIdsBases,
  kNoUrlLists,
  kNoBlockPage,
  kNoIpLists,
  kNoTelemetryBases,
  kAuditFolderMissing,  // Corbel's audit file in a folder the sandbox does not have
  kHttpGateBlock,       // one a stream the HTTP gate blocked, as its report tells
  kRawStreamGateBlock,  // one a stream the raw-stream signatures blocked, as their report tells
  // One a connection the HTTP gate dropped for a header with no end within its limit, as its
  // handler says (the only malformed data it refuses).
  kHttpHeaderWithoutEnd,
};
constexpr size_t kSetUpCount = static_cast<size_t>(SetUp::kHttpHeaderWithoutEnd) + 1;

// How many of its lines a row expects.
enum class Bound {
  kWhileSetUp,    // any number while the run holds its set-up
  kOncePerCause,  // one each time the run noted its set-up
  kAfterSetUp     // any number logged after the run first noted its set-up
};

// The set-ups a run holds, each with the number of times it was noted; kAnyRun always holds.
class SetUps {
 public:
  void add(SetUp set_up) { ++counts_[static_cast<size_t>(set_up)]; }
  bool has(SetUp set_up) const { return set_up == SetUp::kAnyRun || count(set_up) != 0; }
  size_t count(SetUp set_up) const { return counts_[static_cast<size_t>(set_up)]; }

 private:
  std::array<size_t, kSetUpCount> counts_{};
};

struct ExpectedErrorLine {
  std::string_view message;  // the line's text after its level field, status included
  SetUp set_up;
  Bound bound = Bound::kWhileSetUp;
};

std::span<const ExpectedErrorLine> expected_error_lines();

// The table's messages, each once, are numbered from 0 in the order the table first has them.
size_t expected_message_count();
// The number of the message among the table's; nothing for a message the table does not have.
std::optional<size_t> expected_message(std::string_view message);
// Whether a row of the message is bounded by its cause: the lines it allows grow as the run goes.
bool bounded_by_causes(size_t message);
// The set-up of every row of the message when they share one: a line of it tells that set-up's
// cause. Nothing when the rows have more than one set-up.
std::optional<SetUp> sole_set_up(size_t message);

// What the rows of one of the table's messages allow of its error lines under the set-ups noted.
struct Allowance {
  bool any_number = false;  // a row whose set-up holds expects any number
  bool from_now = false;    // a row expects any number logged from now on: its set-up was noted
  size_t by_causes = 0;     // the sum over its rows bounded by their cause: one each time it was noted
};
Allowance allowance(size_t message, const SetUps& set_ups);

}  // namespace nphost
