// What nphost relay does before the kernel starts, in process: its command line, each command line
// and input it refuses with the text it prints then, and the inputs of a run. That the executable
// chooses the relay by the first word and exits with status 2 on a refusal is run in
// relay_run_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nphost/preparation.h"
#include "testing/nphost/subcommand_preparation_test_support.h"
#include "testing/support/scratch.h"

// After the stand-in's network types.
#include <sys/socket.h>

namespace {

// Checks nphost relay's preparation in process, from the command line to the inputs of a run. Each
// case runs prepare_relay through the shared support and looks at the request, the refusal text
// and the prepared inputs. Usage faults are checked against the usage they print. Faulty inputs
// are checked for their message and for leaving no output folder behind. A good run is checked to
// be listening already on every relay line and to carry its option values, or their defaults.
const std::string kRelayRegistry = NPHOST_EXAMPLES_DIR "/registry/base.reg";
const std::string kRelayHost = NPHOST_EXAMPLES_DIR "/hosts/base.txt";

// Prepares a relay run from arguments through the shared support's quiet preparation, giving
// either the inputs or the refusal text.
nphost::RelayPreparation relay_prepared_for(const std::vector<std::string>& arguments) {
  return subcommand_preparation_test::prepared_quietly(nphost::prepare_relay, arguments);
}

// -h wins wherever it stands, even after a good option and before an unknown one: the request is
// help and nothing is refused.
TEST(NphostRelayCommandLineTest, HelpAndTheUsage) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--host", "h.txt", "-h", "--bogus"}}) {
    const nphost::RelayPreparation prepared = relay_prepared_for(arguments);
    EXPECT_EQ(prepared.request, nphost::Request::help) << arguments[0];
    EXPECT_EQ(prepared.refusal, "");
  }
  // The usage must start with its synopsis line and name each option listed here.
  subcommand_preparation_test::expect_usage(
      nphost::kRelayUsage, "usage: nphost relay --host <file>",
      {"--host", "--out", "--connections", "--limit", "--idle", "--single-bytes", "--registry", "--corbel", "--gatrel",
       "--sandbox", "--component1", "--moriad-state", "--policy", "--processes", "--os-profile", "--help"});
}

TEST(NphostRelayCommandLineTest, AFaultyCommandLinePrintsTheUsage) {
  const std::vector<std::string> good{"--host", kRelayHost, "--registry", kRelayRegistry};
  // Each faulty case is built on the good arguments, so its one addition is what gets refused.
  const auto with = subcommand_preparation_test::after_good(good);
  // The ranges shown are --connections from 1 to 1000000 and --limit from 1 to 4096. --idle takes
  // a time above 0 and at most 3600s, and needs its unit, so a bare 5 fails. A missing --host is
  // reported before a missing --registry.
  subcommand_preparation_test::expect_usage_refusals(
      nphost::prepare_relay, nphost::kRelayUsage,
      {
          {with({"--bogus"}), "nphost: unknown option --bogus"},
          {with({"--chunking", "bytes"}), "nphost: unknown option --chunking"},
          {with({"capture.pcap"}), "nphost: the relay takes no capture.pcap: its inputs are options"},
          {with({"--connections"}), "nphost: --connections needs a value"},
          {with({"--connections", "0"}), "nphost: --connections takes a count from 1 to 1000000, not \"0\""},
          {with({"--connections", "2x"}), "nphost: --connections takes a count from 1 to 1000000, not \"2x\""},
          {with({"--limit", "4097"}), "nphost: --limit takes a count from 1 to 4096, not \"4097\""},
          {with({"--limit", "-1"}), "nphost: --limit takes a count from 1 to 4096, not \"-1\""},
          {with({"--idle", "0s"}), "nphost: --idle takes <n>ms or <n>s, more than 0, at most 3600s, not \"0s\""},
          {with({"--idle", "5"}), "nphost: --idle takes <n>ms or <n>s, more than 0, at most 3600s, not \"5\""},
          {with({"--out"}), "nphost: --out needs a value"},
          {{}, "nphost: no host description (--host)"},
          {{"--host", kRelayHost}, "nphost: no registry file (--registry)"},
      });
}

TEST(NphostRelayCommandLineTest, AFaultyInputStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  const std::string missing = (scratch / "missing").string();
  const std::string no_relay = (scratch / "no-relay.txt").string();
  // A host with a NIC but no relay line, refused because the relay would listen nowhere.
  std::ofstream(no_relay) << "nic 1 mac 02-00-00-00-00-01 address 192.0.2.5\n";
  const std::string off_loopback = (scratch / "off-loopback.txt").string();
  std::ofstream(off_loopback) << "nic 1 mac 02-00-00-00-00-01 address 192.0.2.5\n"
                                 "relay out listen 0.0.0.0 80 server 127.0.0.1 8080\n";
  const std::string out = (scratch / "out").string();
  const struct {
    std::vector<std::string> arguments;  // besides --out
    std::string err;
  } cases[] = {
      {{"--host", missing, "--registry", kRelayRegistry}, "nphost: " + missing + ": no such file\n"},
      {{"--host", no_relay, "--registry", kRelayRegistry},
       "nphost: " + no_relay + ": no relay line: the relay listens nowhere\n"},
      {{"--host", off_loopback, "--registry", kRelayRegistry},
       "nphost: " + off_loopback + ": line 2: a relay stays on loopback (127.0.0.0/8, ::1), not \"0.0.0.0\"\n"},
      {{"--host", kRelayHost, "--registry", missing}, "nphost: " + missing + ": cannot read the file\n"},
      {{"--host", kRelayHost, "--registry", kRelayRegistry, "--gatrel", missing},
       "nphost: " + missing + ": no such file\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // Every case asks for --out, so the check below shows that no refused run makes the output
    // folder.
    arguments.insert(arguments.end(), {"--out", out});
    EXPECT_EQ(relay_prepared_for(arguments).refusal, c.err);
    EXPECT_FALSE(std::filesystem::exists(out)) << "made for a refused run: " << c.err;
  }
}

TEST(NphostRelayCommandLineTest, ARunsInputs) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path out = scratch / "outputs";
  // Two relays on ports the system picks: the preparation listens already.
  const std::string host = (scratch / "host.txt").string();
  std::ofstream(host) << "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                         "peer 127.0.0.1 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                         "process 3100 C:\\Windows\\System32\\curl.exe\n"
                         "endpoint tcp * process 3100\n"
                         "relay out listen 127.0.0.1 0 server 127.0.0.1 8080\n"
                         "relay in listen 127.0.0.1 0 server 127.0.0.1 8080\n";
  const nphost::RelayPreparation prepared =
      relay_prepared_for({"--host", host, "--registry", kRelayRegistry, "--out", out.string(), "--connections", "3",
                          "--limit", "2", "--idle", "250ms", "--single-bytes"});
  // ASSERT, because the checks below read inputs that exist only when nothing was refused.
  ASSERT_EQ(prepared.refusal, "");
  EXPECT_EQ(prepared.request, nphost::Request::run);
  EXPECT_TRUE(std::filesystem::is_directory(out));
  EXPECT_EQ(prepared.inputs.out, out);
  EXPECT_EQ(prepared.inputs.host.relays.size(), 2u);
  // ASSERT, because the loop below reads each listener.
  ASSERT_EQ(prepared.inputs.listeners.size(), 2u);
  for (const nphost::Descriptor& listener : prepared.inputs.listeners) {
    int listening = 0;
    socklen_t length = sizeof listening;
    // SO_ACCEPTCONN reads 1 only for a socket in the listening state, which shows the preparation
    // already called listen.
    ASSERT_EQ(getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
    EXPECT_EQ(listening, 1);
  }
  EXPECT_EQ(prepared.inputs.connections, 3u);
  EXPECT_EQ(prepared.inputs.limit, 2u);
  EXPECT_EQ(prepared.inputs.idle_ms, 250u);
  EXPECT_TRUE(prepared.inputs.single_bytes);
  // With no --gatrel given, the host run still carries a library, here the hosted one's file name.
  EXPECT_EQ(prepared.host_run.gatrel.filename().string(), "libgatrel_hosted.so");

  // Without the options, the defaults apply: no output folder, connections 0, limit 64, idle
  // 300000 ms (300 s), single bytes off.
  const nphost::RelayPreparation plain = relay_prepared_for({"--host", host, "--registry", kRelayRegistry});
  ASSERT_EQ(plain.refusal, "");
  EXPECT_TRUE(plain.inputs.out.empty()) << "no output capture";
  EXPECT_EQ(plain.inputs.connections, 0u);
  EXPECT_EQ(plain.inputs.limit, 64u);
  EXPECT_EQ(plain.inputs.idle_ms, 300'000u);
  EXPECT_FALSE(plain.inputs.single_bytes);
}

}  // namespace
