// Connection lives played by the host simulator through Gatrel's ALE callouts, with the
// virtual-connection manager's double deciding: connections the manager decides at once, local
// connections, and inbound connections that are not held.

#include <string>

#include "connections/ale_callouts_test_support.h"

namespace {

using ale_callouts_testing::AleCalloutsTest;
using ale_callouts_testing::Direction;
using ale_callouts_testing::Endpoint;
using ale_callouts_testing::Protocol;
using hostsim::Outcome;

// ---- Decided when announced

struct DecidedCase {
  const char* name;
  Protocol protocol;
  Direction direction;
  UCHAR verdict;  // the manager's pre-check
  Outcome outcome;
};

class AleDecidedLifeTest : public AleCalloutsTest, public ::testing::WithParamInterface<DecidedCase> {};

// The manager's pre-check decides the connection as it is announced, so nothing is pended, and
// only an allowed connection gets a virtual connection that is later closed.
TEST_P(AleDecidedLifeTest, IsNotHeldAndGoesAsTheManagerSaid) {
  const DecidedCase& c = GetParam();
  // A nonzero verdict allows; 0 refuses, which the refused inbound cases expect to end kBlocked.
  manager().allow(c.verdict);
  start();
  hostsim::LifeResult result = run(life(c.protocol, c.direction));
  EXPECT_EQ(result.outcome, c.outcome) << hostsim::outcome_text(result.outcome);
  EXPECT_TRUE(wfp::control::pended_operations().empty());
  ASSERT_EQ(manager().allowed_checks().size(), 1u);
  EXPECT_EQ(manager().creations().size(), c.verdict != 0 ? 1u : 0u);
  // Only a refused connection logs the block line, and it logs it once.
  const bool refused = c.outcome == Outcome::kBlocked;
  EXPECT_EQ(count_lines("Incoming connection blocked"), refused ? 1u : 0u);
  // Moved to the connected list when its flow was established and let go when the flow ended; only
  // a virtual connection that was created is closed.
  EXPECT_EQ(lines_with("[DISCONNECTED] "), c.verdict != 0 ? 1u : 0u);
  EXPECT_EQ(manager().closes().size(), c.verdict != 0 ? 1u : 0u);
  // With nothing held there is no clone to re-inject.
  EXPECT_EQ(ale_callouts_testing::injections(wfp::control::TransportDirection::kReceive), 0u);
}

const DecidedCase kDecidedCases[] = {
    {"outbound TCP", Protocol::kTcp, Direction::kOutbound, 1, Outcome::kClosed},
    {"outbound UDP", Protocol::kUdp, Direction::kOutbound, 1, Outcome::kClosed},
    {"inbound TCP", Protocol::kTcp, Direction::kInbound, 1, Outcome::kClosed},
    {"inbound UDP", Protocol::kUdp, Direction::kInbound, 1, Outcome::kClosed},
    {"inbound TCP, refused", Protocol::kTcp, Direction::kInbound, 0, Outcome::kBlocked},
    {"inbound UDP, refused", Protocol::kUdp, Direction::kInbound, 0, Outcome::kBlocked},
};

// Each test is named from the case's name through case_name.
INSTANTIATE_TEST_SUITE_P(Lives, AleDecidedLifeTest, ::testing::ValuesIn(kDecidedCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// ---- Local connections

struct LocalCase {
  const char* name;
  Direction direction;
  const char* local;
  const char* remote;
  ULONG handle_local;  // HandleLocalConnections
  bool followed;       // a connection object is made
  const char* line;    // logged once, when not followed
};

class AleLocalLifeTest : public AleCalloutsTest, public ::testing::WithParamInterface<LocalCase> {};

// Local connections are skipped unless HandleLocalConnections is 1; even then an inbound local
// connection is not followed, because it cannot be re-injected.
TEST_P(AleLocalLifeTest, PassesUntouchedUnlessTheSettingSaysOtherwise) {
  const LocalCase& c = GetParam();
  put_setting("HandleLocalConnections", c.handle_local);
  // Set to 1 for every case, so only HandleLocalConnections varies.
  put_setting("ForceConnectionsSuspend", 1);
  start();
  hostsim::LifeScript script = life(Protocol::kTcp, c.direction);
  // The parse result is dereferenced without a check, so every case's endpoint text must parse.
  script.local = *Endpoint::parse(c.local);
  script.remote = *Endpoint::parse(c.remote);
  hostsim::LifeResult result = run(script);
  EXPECT_EQ(result.outcome, Outcome::kClosed) << hostsim::outcome_text(result.outcome);
  EXPECT_EQ(manager().creations().size(), c.followed ? 1u : 0u);
  if (!c.followed) {
    EXPECT_EQ(count_lines(c.line), 1u);
    // A connection that is not followed is never pended.
    EXPECT_TRUE(wfp::control::pended_operations().empty());
  }
}

// The loopback and self connects and the IPv6 accept with the setting at 0 all log the same skip
// line; only the IPv6 accept with the setting at 1 logs the injection line instead.
const LocalCase kLocalCases[] = {
    {"loopback connect skipped", Direction::kOutbound, "127.0.0.1:49152", "127.0.0.1:80", 0, false,
     "detected local connection => skipped"},
    {"self connect skipped", Direction::kOutbound, "10.0.0.5:49152", "10.0.0.5:80", 0, false,
     "detected local connection => skipped"},
    {"loopback connect followed", Direction::kOutbound, "127.0.0.1:49152", "127.0.0.1:80", 1, true, nullptr},
    {"IPv6 loopback accept skipped", Direction::kInbound, "[::1]:443", "[::1]:50123", 0, false,
     "detected local connection => skipped"},
    {"IPv6 loopback accept never held", Direction::kInbound, "[::1]:443", "[::1]:50123", 1, false,
     "local connection, injection is not available"},
};

INSTANTIATE_TEST_SUITE_P(Lives, AleLocalLifeTest, ::testing::ValuesIn(kLocalCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

}  // namespace
