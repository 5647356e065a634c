// nphost run as a child process: its help and version, a refusal of each kind before the kernel
// starts (the refusals themselves are checked in process, preparation_test.cpp), and a policy
// Corbel refuses once it runs, after which Corbel still unloads cleanly; the connection lives and
// the sockets bound by hand, with their owners.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corbel/driver.h"
#include "inputs/command_line.h"
#include "sd87/writer.h"
#include "testing/captures/builders.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"
#include "tour/tour.h"

namespace {

using nphost_child::Outcome;
using nphost_child::run_nphost;

const std::string kBaseRegistry = NPHOST_EXAMPLES_DIR "/registry/base.reg";

// A policy's registry file holding `container` as the configuration, as sd87c writes one.
std::string policy_file(const std::filesystem::path& file, const sd87::writer::ContainerBuilder& container) {
  std::string blob;
  char byte[4];
  for (uint8_t value : container.build()) {
    std::snprintf(byte, sizeof byte, "%s%02x", blob.empty() ? "" : ",", value);
    blob += byte;
  }
  std::ofstream(file) << "[" CORBEL_PARAMETERS_KEY "]\n\"{00000000-0000-0000-0000-000000000001}\"=hex:" << blob
                      << "\n\"USN\"=sz:\"{00000000-0000-0000-0000-000000000001}\"\n";
  return file.string();
}

// The commands and their help: nphost alone and --help list the commands, each command's --help
// gives its usage, all on standard output; nphost alone and an unknown command exit with status 2.
TEST(NphostCommandLineTest, HelpAndVersionGoToStandardOutput) {
  const testing_support::ScratchDir scratch;
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, std::string(nphost::kOverview), ""},
      {{"--help"}, 0, std::string(nphost::kOverview), ""},
      {{"-h"}, 0, std::string(nphost::kOverview), ""},
      {{"--version"}, 0, std::string("nphost ") + NP_VERSION + "\n", ""},
      {{"tour", "--help"}, 0, nphost::tour_usage(), ""},
      {{"tour", "--list"}, 0, nphost::stage_list(), ""},
      {{"tour", "--version"}, 0, std::string("nphost ") + NP_VERSION + "\n", ""},
      {{"replay", "--help"}, 0, std::string(nphost::kReplayUsage), ""},
      {{"relay", "--help"}, 0, std::string(nphost::kRelayUsage), ""},
      {{"tuor"}, 2, "", "nphost: no command tuor\n" + std::string(nphost::kOverview)},
      {{"--policy"}, 2, "", "nphost: no command --policy\n" + std::string(nphost::kOverview)},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run_nphost(scratch, c.arguments);
    const std::string words = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(outcome.exit_code, c.exit_code) << words;
    EXPECT_EQ(outcome.out, c.out) << words;
    EXPECT_EQ(outcome.err, c.err) << words;
  }
}

// Every usage ends with the exit statuses.
TEST(NphostCommandLineTest, EveryUsageSaysItsExitStatuses) {
  for (const std::string& usage : {std::string(nphost::kOverview), nphost::tour_usage(),
                                   std::string(nphost::kReplayUsage), std::string(nphost::kRelayUsage)}) {
    EXPECT_TRUE(usage.ends_with(std::string(nphost::kExitStatusLines))) << usage;
  }
  EXPECT_EQ(std::string(nphost::kExitStatusLines),
            "exit status: 0 done; 1 the run failed or left something behind; 2 a bad command line or input\n");
}

// A refusal, once for each kind the in-process cases check: status 2, nothing on standard output,
// and on standard error the reason on one line, with the usage after it for a command line that
// is not one.
TEST(NphostCommandLineTest, ARefusalExitsWithStatus2AndItsLineOnStandardError) {
  const testing_support::ScratchDir scratch;
  const std::string missing = (scratch / "missing").string();
  const auto faulty = [&scratch](const char* name, const char* text) {
    const std::string file = (scratch / name).string();
    std::ofstream(file) << text;
    return file;
  };
  const std::string sockets = faulty("sockets.txt", "process 8 C:\\a.exe\nlisten 8\n");
  const std::string adapters = faulty("adapters.txt", "modem | 1\n");
  const std::string addresses = faulty("addresses.txt", "remote | 10.0.0.2\n");
  const std::string names = faulty("names.txt", "fileserver\n");
  const std::string smb = faulty("smb.txt", "bogus | files\n");
  const std::string frames = faulty("frames.txt", "ping | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n");
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"tour", "--bogus", kBaseRegistry}, "nphost: unknown option --bogus\n" + nphost::tour_usage()},
      {{"tour", missing}, "nphost: " + missing + ": cannot read the file\n"},
      {{"tour", "--sockets", sockets, kBaseRegistry},
       "nphost: " + sockets + ": line 2: unknown line \"listen\" (process, bind or end)\n"},
      {{"tour", "--adapters", adapters, kBaseRegistry},
       "nphost: " + adapters + ":1: unknown entry modem (lan, lan-address, lan-added, lan-removed, wan or ras)\n"},
      {{"tour", "--local-addresses", addresses, kBaseRegistry},
       "nphost: " + addresses + ":1: unknown entry remote (local or ask)\n"},
      {{"tour", "--component1", "--names", names, kBaseRegistry},
       "nphost: " + names + ":1: a name needs its name and an address\n"},
      {{"tour", "--component1", "--smb", smb, kBaseRegistry}, "nphost: " + smb + ":1: not a step: bogus\n"},
      {{"tour", "--adapters", NPHOST_EXAMPLES_DIR "/adapters/base.txt", "--frames", frames, kBaseRegistry},
       "nphost: " + frames + ":1: unknown entry ping (send, receive, frame, pause or resume)\n"},
      {{"tour", "--events", missing + "/events.jsonl", kBaseRegistry},
       "nphost: cannot write the events to " + missing + "/events.jsonl\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run_nphost(scratch, c.arguments);
    EXPECT_EQ(outcome.exit_code, 2) << c.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

// The replay is chosen by the first word alone: its help, a refusal with its usage, and a run that
// replays its captures on the host run; elsewhere "replay" is a registry file of the tour.
TEST(NphostReplayTest, TheFirstWordChoosesTheReplay) {
  const testing_support::ScratchDir scratch;
  const Outcome help = run_nphost(scratch, {"replay", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, std::string(nphost::kReplayUsage));
  EXPECT_EQ(help.err, "");

  const Outcome refused = run_nphost(scratch, {"replay", "--registry", kBaseRegistry, "a.pcap"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "nphost: no host description (--host)\n" + std::string(nphost::kReplayUsage));

  const std::string not_a_word = (scratch / "replay").string();
  const Outcome main_job = run_nphost(scratch, {"tour", kBaseRegistry, not_a_word});
  EXPECT_EQ(main_job.exit_code, 2);
  EXPECT_EQ(main_job.err, "nphost: " + not_a_word + ": cannot read the file\n");

  const std::string capture = (scratch / "http.pcap").string();
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet,
                                  capture_builders::TcpConversation(capture_builders::v4_ends()).handshake().frames());
  const Outcome replayed = run_nphost(scratch, {"replay", "--host", NPHOST_EXAMPLES_DIR "/hosts/base.txt", "--registry",
                                                kBaseRegistry, "--out", (scratch / "out").string(), capture, capture});
  EXPECT_EQ(replayed.exit_code, 2) << "the same capture twice makes the same outputs";
  const Outcome run = run_nphost(scratch, {"replay", "--host", NPHOST_EXAMPLES_DIR "/hosts/base.txt", "--registry",
                                           kBaseRegistry, "--out", (scratch / "out").string(), capture});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\nnphost: replaying " + capture + ": "), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("nphost: no pool block left\nnphost: done\n")) << run.out;
}

// A well-formed registry file whose blob Corbel refuses: the reload fails, and Corbel, the kernel
// and every block still go away in order.
TEST(NphostRunTest, APolicyCorbelRefusesEndsInACleanUnload) {
  const testing_support::ScratchDir scratch;
  const std::string policy = (scratch / "refused.reg").string();
  std::ofstream(policy) << "[" CORBEL_PARAMETERS_KEY
                           "]\n"
                           "\"{00000000-0000-0000-0000-000000000001}\"=hex:53,44,38,37,00\n"
                           "\"USN\"=sz:\"{00000000-0000-0000-0000-000000000001}\"\n";
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--policy", policy, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const size_t refused = outcome.out.find("nphost: Config_Refresh: 0x");
  ASSERT_NE(refused, std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(" -- FAILED\n", refused), std::string::npos) << outcome.out;
  const size_t unloaded = outcome.out.find("nphost: DllUnload: 0x00000000\n", refused);
  EXPECT_NE(unloaded, std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: no pool block left\n", unloaded), std::string::npos) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: failed\n")) << outcome.out;
}

// Access checks without a policy: the user's token is pushed, each check runs both ways and finds
// no rule, and the token goes again.
TEST(NphostRunTest, AccessChecksPrintTheirAnswers) {
  const testing_support::ScratchDir scratch;
  const std::string checks = (scratch / "checks.txt").string();
  std::ofstream(checks) << "user | alice | CONTOSO\\alice | 2 | S-1-5-21-1-2-3-1001\n"
                           "check | SMBFolders | 5 | 10.0.0.5 tcp 445 | 2001:db8::9 50000 | \\\\srv\\C$ | alice\n";
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--checks", checks, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  for (const char* line : {
           "nphost: access token 10001 for alice: 0x00000000\n",
           "nphost: access check SMBFolders code 5 object \\\\srv\\C$ for alice by token: 0x00000000, allowed, "
           "report 0\n",
           "nphost: access check SMBFolders code 5 object \\\\srv\\C$ for alice with its record: 0x00000000, "
           "allowed, result 0x0, report 0, rule none\n",
           "nphost: access checks\n",
       }) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << outcome.out;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// Associations pushed by the host-authentication double: Corbel lists them newest first, a check
// takes its peer user from the association of its pair (none for a pair without one), and the
// double hears the removals at DISPATCH_LEVEL when it clears them.
TEST(NphostRunTest, AssociationsCarryTheirChecksPeerUsers) {
  const testing_support::ScratchDir scratch;
  const std::string checks = (scratch / "checks.txt").string();
  std::ofstream(checks)
      << "user | alice | CONTOSO\\alice | 2 | S-1-5-21-1-2-3-1001\n"
         "association | 1 | 0x2 | 0x1001 | 7 | 10.0.0.5 tcp 445 | 10.0.0.9 tcp 50000 | alice\n"
         "association | 0 | 0x1 | 0x2002 | 8 | 2001:db8::1 udp 500 | 2001:db8::2 udp 500 | -\n"
         "check | SMBFolders | 5 | 10.0.0.5 tcp 445 | 10.0.0.9 tcp 50000 | \\\\srv\\C$ | association\n"
         "check | TDI&WFP | 0 | 10.0.0.5 tcp 445 | 10.0.0.9 tcp 50000 | - | association\n";
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--checks", checks, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  size_t at = 0;
  for (const char* line : {
           "nphost: access token 10001 for alice: 0x00000000\n",
           "nphost: association spi 0x1001 10.0.0.5 tcp 445 <- 10.0.0.9 tcp 50000 for alice pushed: 0x00000000\n",
           "nphost: association event added: spi 0x1001, cookie 7, at IRQL 0\n",
           "nphost: association event added: spi 0x2002, cookie 8, at IRQL 0\n",
           "nphost: associations held, newest first:\n",
           "nphost:   spi 0x2002, cookie 8, direction 0, flags 0x1, token 0: 2001:db8::1 udp 500 <- 2001:db8::2 udp "
           "500\n",
           "nphost:   spi 0x1001, cookie 7, direction 1, flags 0x2, token 10001: 10.0.0.5 tcp 445 <- 10.0.0.9 tcp "
           "50000\n",
           "nphost: association of 10.0.0.5 tcp 445 <- 10.0.0.9 tcp 50000: 0x00000000, result 1, token 10001\n",
           "nphost: access check SMBFolders code 5 object \\\\srv\\C$ for the association's user by token: 0x00000000, "
           "allowed, report 0\n",
           // Outbound: direction byte 0 and look-up flags 13, where the association is inbound (1, 0x2).
           "nphost: association of 10.0.0.5 tcp 445 <- 10.0.0.9 tcp 50000: 0x00000000, result 0, token 0\n",
           "nphost: associations cleared: 0x00000000\n",
           "nphost: association event removed: spi 0x2002, cookie 8, at IRQL 2\n",
           "nphost: association event removed: spi 0x1001, cookie 7, at IRQL 2\n",
       }) {
    const size_t found = outcome.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << outcome.out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// Lives through the shipped Gatrel, without a policy or component 1, so that its manager holds
// nothing: each life's verdicts, in virtual time (a peer that stays silent costs no real wait), and what each side got.
TEST(NphostRunTest, ConnectionLivesPrintTheirVerdictsAndBytes) {
  const testing_support::ScratchDir scratch;
  const std::string lives = (scratch / "lives.txt").string();
  std::ofstream(lives) << "process 2200 C:\\Program Files\\App\\app.exe\n"
                          "life get tcp out process=2200 local=10.0.0.5:49152 remote=192.0.2.7:80\n"
                          "  send \"GET\"\n"
                          "  +1s recv \"OK\"\n"
                          "end\n"
                          "life nobody tcp out process=2200 local=10.0.0.5:49153 remote=192.0.2.8:80 peer=silent\n"
                          "end\n"
                          "life log udp in process=2200 local=[2001:db8::5]:514 remote=[2001:db8::9]:4000\n"
                          "  recv \"<13>up\"\n"
                          "end\n";
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--lives", lives, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  for (const char* line : {
           "nphost: loaded libgatrel.so, DriverEntry: 0x00000000\n",
           "nphost: life \"get\" tcp out 10.0.0.5:49152 -> 192.0.2.7:80 (process 2200): closed\n"
           "  +0.000 s ALE_RESOURCE_ASSIGNMENT_V4: ",
           "  +0.000 s ALE_AUTH_CONNECT_V4: permit",
           "  +1.000 s STREAM_V4 (received): ",
           "  peer got 3 byte(s): \"GET\"\n",
           "  application got 2 byte(s): \"OK\"\n",
           "nphost: life \"nobody\" tcp out 10.0.0.5:49153 -> 192.0.2.8:80 (process 2200): timed out\n",
           "  +21.000 s ALE_ENDPOINT_CLOSURE_V4: ",
           "nphost: life \"log\" udp in [2001:db8::5]:514 <- [2001:db8::9]:4000 (process 2200): closed\n",
           "  +0.000 s ALE_AUTH_RECV_ACCEPT_V6: permit",
           "  application got 6 byte(s): \"<13>up\"\n",
           "nphost: connection lives left no flow, list or MDL behind\n",
           "nphost: connection lives\n",
           "nphost: packet identifications: the active features (0x0) do not ask for them\n",
       }) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << outcome.out;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// With a policy whose features ask for packet identifications (bit 3), the packets of a pair that
// has an association are recorded in it after the lives: Gatrel logs the groups it walks, and the
// association's look-up finds a stored identification once.
TEST(NphostRunTest, PacketIdentificationsOfAnAssociatedPairAreFoundOnce) {
  const testing_support::ScratchDir scratch;
  const std::string policy =
      policy_file(scratch / "features.reg",
                  sd87::writer::ContainerBuilder().add(sd87::writer::ConfigInformationRecord().active_features(0x08)));
  const std::string lives = (scratch / "lives.txt").string();
  std::ofstream(lives) << "process 2200 C:\\a.exe\n"
                          "life get tcp out process=2200 local=10.0.0.5:49152 remote=192.0.2.7:80\nend\n";
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--policy", policy,
                                               "--lives", lives, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  size_t at = 0;
  for (const char* line : {
           "nphost: connection lives\n",
           "nphost: association spi 0x5001 10.0.0.5 tcp 49200 <- 192.0.2.80 tcp 443 pushed: 0x00000000\n",
           "| info | * Packets 1..3 info: Proto: 6; PktID: 000a..000c: local: 10.0.0.5:49200; remote: "
           "192.0.2.80:443\n",
           "| info | * Packets 4..4 info: Proto: 6; PktID: 0007..0007: local: 10.0.0.5:49200; remote: "
           "198.51.100.7:443\n",
           "nphost: look-up of identification 0x000b: 0x00000000, result 3 (found with the identification)\n",
           "nphost: look-up of identification 0x000b: 0x00000000, result 1 (found)\n",
           "nphost: association spi 0x5001 deleted: 0x00000000\n",
           "nphost: packet identifications\n",
       }) {
    const size_t found = outcome.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << outcome.out;
    at = found;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// Corbel's state record once Gatrel runs, and learning mode: the lives' reports stay queued while
// component 1 has not subscribed, and reach it in one batch once it has and a sender period passed.
TEST(NphostRunTest, TheStateRecordAndTheLearningModeBatch) {
  const testing_support::ScratchDir scratch;
  const std::string policy = policy_file(
      scratch / "learning.reg",
      sd87::writer::ContainerBuilder().add(
          sd87::writer::CurrentServerPolicyRecord().learning_mode_on(true).learning_mode_end_time(20991231235959ULL)));
  const std::string lives = (scratch / "lives.txt").string();
  std::ofstream(lives) << "process 2200 C:\\a.exe\n"
                          "life get tcp out process=2200 local=10.0.0.5:49152 remote=192.0.2.7:80\n"
                          "  send \"GET\"\n"
                          "end\n"
                          "life log udp in process=2200 local=10.0.0.5:514 remote=10.0.0.20:4000\n"
                          "  recv \"<13>up\"\n"
                          "end\n";
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--component1",
                                               "--policy", policy, "--lives", lives, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  size_t at = 0;
  for (const char* line : {
           "nphost: state record: 0x00000000, size 4096\n",
           // 10, 11, 18, 19: the SMB, HTTP, raw-stream signature and IP black-list gates, loaded.
           "nphost:   components: 1 6 10 11 15 18 19; user-mode service alive: 1\n",
           "nphost:   learning mode: flags 0x2 (on), end time 20991231235959, ",
           // Gatrel's connection helper: no live connection, the IDSConfig with none of its switches
           // on, no signature, no detection; its packet library: no detection, no blocked host.
           "nphost:   component 6 status: 01000000000000000001000000000000000000000000\n",
           "nphost:   component 15 status: 01010000000000000000000000000000000000000000\n",
           "nphost:   slot 0: status 0x887A002D, flags 0x40 (component 8 not registered), no text\n",
           "nphost: state record\n",
           // The gate loaded, not switched on (the policy has no raw-stream signature); the helper
           // as the state record shows it.
           "nphost: component 0x12: status 1\n",
           "nphost: connections: 0\n",
           "nphost: connection list freed: 0x00000000\n",
           "nphost: connection helper snapshot: live 0, IDS flags 0x01, signatures 0, detections 0\n",
           "nphost: connection helper\n",
           "nphost: connection lives\n",
           "nphost: component 1 received message 0x0D000001, 396 bytes\n"
           "nphost:   4 message(s) in 396 byte(s)\n"
           "nphost:   #1: version 1, direction 0, remote 192.0.2.7 tcp 80, local 10.0.0.5 tcp 49152, source PID 2200 "
           "(unique ",
           "nphost:   #3: version 1, direction 1, remote 10.0.0.20 udp 4000, local 10.0.0.5 udp 514, source none, "
           "destination PID 2200 (unique ",
           "nphost: learning-mode batches after one sender period with a subscriber: 1\n",
           "nphost: learning mode\n",
       }) {
    const size_t found = outcome.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << outcome.out;
    at = found;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// The raw-stream signature example switches the gate on, and the helper's snapshot shows its two
// signatures and the switches of its IDSConfig.
TEST(NphostRunTest, TheRawStreamSignatureExampleActivatesTheGate) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "raw_stream_signatures.json");
  ASSERT_FALSE(policy.empty());
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--policy", policy, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(nphost_child::without_driver_log(outcome.out)
                .find("nphost: state record\n"
                      "nphost: == connection-helper, with Gatrel\n"
                      "nphost: component 0x12: status 2\n"
                      "nphost: connections: 0\n"
                      "nphost: connection list freed: 0x00000000\n"
                      "nphost: connection helper snapshot: live 0, IDS flags 0x0B, signatures 2, detections 0\n"
                      "nphost: connection helper\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
}

// The example adapters: the WAN link named from the first RAS list, then from the second; the
// NICs, each an adapter of Gatrel's registered with Corbel and named from the Network class key, the
// second excluded by the example adapter lists, followed through an added address, an added NIC
// and a removed one; the packet library's control component lists both NICs.
TEST(NphostRunTest, AdapterConnectionsPrintTheirRecords) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--adapters",
                                               NPHOST_EXAMPLES_DIR "/adapters/base.txt", kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  size_t at = 0;
  for (const char* line : {
           "nphost: first RAS list of 2 pushed: 0x00000000\n",
           "nphost: WAN link \"Dial-up\" 02-00-54-55-4E-01 <- 00-15-5D-52-41-53 registered: 0x00000000\n",
           "nphost:   WAN {ADAD4444-0E0E-7A7A-A7A7-1C1C8C8C0000} \"Office dial-up\" \"555-0100\", address "
           "00-15-5D-52-41-53, status 1, filtered\n",
           "nphost: second RAS list of 1 pushed: 0x00000000\n",
           "nphost:   WAN {ADAD4444-0E0E-7A7A-A7A7-1C1C8C8C0000} \"Office dial-up (backup line)\" \"555-0199\", "
           "address 00-15-5D-52-41-53, status 1, filtered\n",
           "| dbg  | Unregistered WAN adapter GUID: {ADAD4444-0E0E-7A7A-A7A7-1C1C8C8C0000} Local: 00:15:5D:52:41:53 "
           "Remote: 02:00:54:55:4E:01\n",
           "nphost: adapter connections\n",
           "nphost: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} added, interface index 11\n",
           "nphost: NIC {1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F} added, interface index 12\n",
           // The packet library's control component, asked directly: no detection (before and
           // after unblocking every host), no tracked connection, the two NICs' GUIDs in the order Gatrel's monitor registered them.
           "nphost: component 15 code 0: 0x00000000, status 01010000000000000000000000000000000000000000\n",
           "nphost: component 15 code 1: 0x00000000\n",
           "nphost: component 15 code 0: 0x00000000, status 01010000000000000000000000000000000000000000\n",
           "nphost: component 15 code 2: 0x00000000, tracked connections 0 of 0\n",
           "nphost: component 15 code 4: 0x00000000, adapters 2, 36 bytes\n"
           "nphost:   adapter 1: {6B29FC40-CA47-1067-B31D-00DD010662DA}\n"
           "nphost:   adapter 2: {1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F}\n"
           "nphost: packet library\n",
           "nphost: Gatrel's adapters after Gatrel's load (indices, LUID, medium, flags, MTUs, adapter lists, name, "
           "addresses):\n",
           "nphost:   {6B29FC40-CA47-1067-B31D-00DD010662DA}: indices 1, 1; LUID 0x000600000B000000; medium ETHERNET; "
           "flags 0x0; MTU 1500 IP, 1500 link; filtered; \"Local Area Connection\"; IPv4 192.168.10.5; IPv6 "
           "2001:db8::5\n",
           "nphost:   {1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F}: indices 2, 2; LUID 0x000600000C000000; medium ETHERNET; "
           "flags 0x0; MTU 1500 IP, 1500 link; excluded; \"Lab network\"; IPv4 10.20.0.7\n",
           "nphost: address 192.168.10.6/24 added to NIC {6B29FC40-CA47-1067-B31D-00DD010662DA}\n",
           "nphost: Gatrel's adapters after the added addresses",
           "filtered; \"Local Area Connection\"; IPv4 192.168.10.5, 192.168.10.6; IPv6 2001:db8::5\n",
           "nphost: NIC {9A8B7C6D-5E4F-4A3B-8C2D-1E0F2A3B4C5D} added, interface index 13\n",
           "nphost: Gatrel's adapters after the added NICs",
           "nphost:   {9A8B7C6D-5E4F-4A3B-8C2D-1E0F2A3B4C5D}: indices 3, 3; LUID 0x000600000D000000; medium ETHERNET; "
           "flags 0x0; MTU 1500 IP, 1500 link; filtered; \"Docking station\"; IPv4 172.16.4.9\n",
           "nphost: NIC {1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F} removed\n",
           "nphost: Gatrel's adapters after the removed NICs",
           "nphost:   {1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F}: no adapter\n",
           "nphost: Gatrel's adapters\n",
       }) {
    const size_t found = outcome.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << outcome.out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// The example frames on the example adapters' NICs, with a policy whose active features ask for the
// MAC-frame callouts: once Gatrel's adapters are printed and before the adapters file's changes,
// each batch prints its line, then each record its NICs log and one verdict; the pause and the
// resume print, and the frames leave nothing behind. Which verdict each batch gets is the driver's
// callouts' and is not checked here.
TEST(NphostRunTest, FrameBatchesPrintTheirVerdictsAndTheirNicsRecords) {
  const testing_support::ScratchDir scratch;
  const std::string policy =
      policy_file(scratch / "frames.reg",
                  sd87::writer::ContainerBuilder().add(sd87::writer::ConfigInformationRecord().active_features(0x20)));
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--policy", policy,
                                               "--adapters", NPHOST_EXAMPLES_DIR "/adapters/base.txt", "--frames",
                                               NPHOST_EXAMPLES_DIR "/frames/base.txt", kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // nphost's lines from the frames' start to their end, the drivers' log lines left out.
  const size_t start = outcome.out.find("nphost: frames (");
  const size_t end = outcome.out.find("nphost: frames left no list or MDL behind\n");
  ASSERT_NE(start, std::string::npos) << outcome.out;
  ASSERT_NE(end, std::string::npos) << outcome.out;
  EXPECT_LT(outcome.out.find("nphost: Gatrel's adapters after Gatrel's load"), start);
  EXPECT_GT(outcome.out.find("nphost: address 192.168.10.6/24 added"), end);
  std::vector<std::string> lines;
  std::istringstream in(outcome.out.substr(start, end - start));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("nphost:")) lines.push_back(line);
  }
  const std::regex batch_line(R"(nphost: frame batch \d+: (send|receive) on NIC \{[0-9A-F-]+\} )"
                              R"(\(interface index 1[12]\): \d+ frame\(s\), L2 flags 0x[0-9A-F]+, NDIS port \d+)");
  const std::regex record_line(
      R"(nphost:   NIC \d+: (injected, )?(wire|stack|blocked|absorbed); NDIS port \d+; frames of \d+(, \d+)* bytes)");
  const std::regex verdict_line(R"(nphost:   verdict: (permit|block|absorb))");
  size_t batches = 0;
  std::vector<std::string> pauses;
  for (size_t n = 1; n < lines.size();) {
    if (lines[n].find(" paused") != std::string::npos || lines[n].find(" resumed") != std::string::npos) {
      pauses.push_back(lines[n++]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(lines[n], batch_line)) << lines[n];
    ++batches;
    size_t records = 0;
    for (++n; n < lines.size() && std::regex_match(lines[n], record_line); ++n) ++records;
    EXPECT_GE(records, 1u) << "batch " << batches;
    ASSERT_LT(n, lines.size());
    EXPECT_TRUE(std::regex_match(lines[n++], verdict_line)) << "batch " << batches;
  }
  EXPECT_EQ(batches, 8u);
  EXPECT_EQ(pauses, (std::vector<std::string>{"nphost: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} paused",
                                              "nphost: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} resumed"}));
  EXPECT_NE(outcome.out.find("nphost: frames left no list or MDL behind\nnphost: frames\n"), std::string::npos);
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// The example addresses: the host's own local either way, another address neither way, loopback
// only with the flag.
TEST(NphostRunTest, LocalAddressesPrintTheirAnswers) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--local-addresses",
                                               NPHOST_EXAMPLES_DIR "/addresses/base.txt", kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  size_t at = 0;
  for (const char* line : {
           "nphost: 3 local addresses pushed: 0x00000000\n",
           "nphost:   192.168.10.5: local 1, with loopback 1\n",
           "nphost:   2001:db8::5: local 1, with loopback 1\n",
           "nphost:   192.168.10.77: local 0, with loopback 0\n",
           "nphost:   127.0.0.1: local 0, with loopback 1\n",
           "nphost:   ::1: local 0, with loopback 1\n",
           "nphost: local addresses\n",
       }) {
    const size_t found = outcome.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << outcome.out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// The example name table: a literal converts without a request; the first name is asked of
// component 1 once, its request printed, and then comes from Corbel's cache; an unknown name fails
// with the table's answer.
TEST(NphostRunTest, NameResolutionsPrintTheirAnswersAndRequests) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--component1",
                                               "--names", NPHOST_EXAMPLES_DIR "/names/base.txt", kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  size_t at = 0;
  for (const char* line : {
           "nphost: resolved \"10.0.0.1\" (flags 0x08): 10.0.0.1, 0 request(s)\n",
           "nphost: component 1 received message 0x09010001, 52 bytes\n",
           "nphost:   name request for \"fileserver\": name length 20, name offset 0, data size 20, reply size 24\n",
           "| dbg  | KmToUmGetClientResponse result validation succeeded (0x00000000)\n",
           "nphost: resolved \"fileserver\" (flags 0x03): 192.0.2.10, 1 request(s)\n",
           "nphost: resolved \"fileserver\" (flags 0x03): 192.0.2.10, 0 request(s)\n",
           "nphost:   name request for \"no-such-host\": name length 24, name offset 0, data size 24, reply size 24\n",
           "| err  | KmToUmGetClientResponse failed: 0xC0000225\n",
           "nphost: resolved \"no-such-host\" (flags 0x03): failed 0xC0000225, 1 request(s)\n",
           "nphost: name resolutions\n",
       }) {
    const size_t found = outcome.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << outcome.out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// The example sockets, bound before and after Gatrel loads: each owner as the connection helper
// answers for its address, none for the sockets of the process that ended, none once all closed;
// without the resource-release layer the endpoint-table monitor's snapshots take the place of the
// releases.
class NphostSocketsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NphostSocketsTest, SocketsPrintTheirOwnersUntilTheyClose) {
  const testing_support::ScratchDir scratch;
  const bool release_layer = std::string(GetParam()) == "10.0.19045";
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--os-profile", GetParam(), "--sockets",
                           NPHOST_EXAMPLES_DIR "/sockets/base.txt", kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  for (const std::string line : {
           "nphost: udp socket 0.0.0.0:53 bound before Gatrel by process 3200, endpoint 0x",
           "nphost: tcp listener [2001:db8::5]:8443 bound after Gatrel by process 3204, endpoint 0x",
           "nphost: endpoint owners with Gatrel running (request 0 of component {6, 0}):\n",
           "  udp 10.0.0.5:53 (bound to 0.0.0.0:53): process 3200, session [2-0], incoming\n",
           "  tcp 10.0.0.5:443: process 3204, session [2-0], incoming\n",
           "  udp [2001:db8::5]:5005 (bound to [::]:5005): process 3208, session [2-0], incoming\n",
           "nphost: process 3204 ended, its 2 socket(s) closed\n",
           "  tcp 10.0.0.5:443: no owner (0xC0000225)\n",
           "nphost: endpoint owners after every socket closed: each bound socket's process, no owner of a closed "
           "one\n",
           "(by process monitor)",
           release_layer ? "(by Callback)" : "(by NSI monitor)",
       }) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << outcome.out;
  }
  EXPECT_EQ(outcome.out.find("-- FAILED"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("no resource-release layer") != std::string::npos, !release_layer);
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Systems, NphostSocketsTest, ::testing::Values("10.0.19045", "6.0.6002"));

// The virtual-connection manager asks user mode about the inbound connections the registry example
// holds, and component 1 replies as each life says: at once or late, allowing or dropping, or
// never (the wait ends at the reply time-out, the connection allowed). An outbound connection no
// rule makes authentication mandatory for is only announced, and a loopback one not even that.
// Each life prints the notices component 1 got in order, with the reply each new connection got,
// and its virtual connection is removed before the next life.
TEST(NphostRunTest, UserModeRepliesDecideTheConnectionsHeldForThem) {
  const testing_support::ScratchDir scratch;
  const std::string lives = (scratch / "lives.txt").string();
  std::ofstream(lives) << "process 2200 C:\\a.exe\n"
                          "life allowed tcp in process=2200 local=10.0.0.5:8443 remote=203.0.113.9:51000\n"
                          "  user-mode allow\n  recv \"HELLO\"\nend\n"
                          "life late tcp in process=2200 local=10.0.0.5:8443 remote=203.0.113.9:51001\n"
                          "  association\n  user-mode late 2s allow\n  recv \"HELLO\"\nend\n"
                          "life dropped tcp in process=2200 local=10.0.0.5:8443 remote=203.0.113.9:51002\n"
                          "  user-mode drop\n  recv \"HELLO\"\nend\n"
                          "life unanswered udp in process=2200 local=10.0.0.5:514 remote=203.0.113.9:4000\n"
                          "  user-mode never\n  recv \"log\"\nend\n"
                          "life outbound tcp out process=2200 local=10.0.0.5:49152 remote=192.0.2.7:80\n"
                          "  user-mode drop\n  send \"GET\"\nend\n"
                          "life loopback tcp out process=2200 local=127.0.0.1:49156 remote=127.0.0.1:8080\n"
                          "  user-mode drop\n  send \"ping\"\nend\n";
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--component1", "--lives", lives,
                           kBaseRegistry, NPHOST_EXAMPLES_DIR "/registry/hold_inbound.reg"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::string inbound = ": protocol 6, inbound, 10.0.0.5 tcp 8443 <- 203.0.113.9 tcp ";
  size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           std::string("nphost: loaded libgatrel.so, DriverEntry: 0x00000000\n"),
           "nphost: life \"allowed\" tcp in 10.0.0.5:8443 <- 203.0.113.9:51000 (process 2200): closed\n"
           "  user-mode: allow\n",
           std::string("  held at ALE_AUTH_RECV_ACCEPT_V4: completed, re-authorized: permit\n"),
           "  user mode got 0x02010001 (new connection, reply wanted) number 1" + inbound +
               "51000, PID 2200, cookie #1",
           ", wait 0, authentication not required; reply: allow\n  user mode got 0x02000002 (established) number 2" +
               inbound,
           "  user mode got 0x02000003 (closed) number 3" + inbound,
           "  user mode got 0x02000004 (removed) number 4" + inbound,
           // The association is pushed before the life and cleared after it.
           std::string("nphost: association spi 0x6002 10.0.0.5 tcp 8443 <- 203.0.113.9 tcp 51001 for no user pushed: "
                       "0x00000000\n"),
           "nphost: life \"late\" tcp in 10.0.0.5:8443 <- 203.0.113.9:51001 (process 2200): closed\n"
           "  user-mode: late 2s allow\n",
           std::string("  +2.000 s ALE_AUTH_RECV_ACCEPT_V4 (re-authorization): permit"),
           std::string("; reply: late 2s allow\n"),
           std::string("nphost: associations cleared: 0x00000000\n"),
           "nphost: life \"dropped\" tcp in 10.0.0.5:8443 <- 203.0.113.9:51002 (process 2200): pended\n"
           "  user-mode: drop\n",
           std::string("  application got 0 byte(s)\n"),
           std::string("; reply: drop\n  user mode got 0x02000003 (closed) number 10"),
           "nphost: life \"unanswered\" udp in 10.0.0.5:514 <- 203.0.113.9:4000 (process 2200): closed\n"
           "  user-mode: never\n",
           std::string("  +60.000 s ALE_AUTH_RECV_ACCEPT_V4 (re-authorization): permit"),
           std::string("  application got 3 byte(s): \"log\""),
           std::string("; reply: never\n"),
           "nphost: life \"outbound\" tcp out 10.0.0.5:49152 -> 192.0.2.7:80 (process 2200): closed\n"
           "  user-mode: drop\n",
           std::string("  +0.000 s ALE_AUTH_CONNECT_V4: permit by filter 7 (1 callout(s))\n"),
           std::string("  user mode got 0x02000001 (new connection) number "),
           std::string(": protocol 6, outbound, 10.0.0.5 tcp 49152 -> 192.0.2.7 tcp 80, PID 2200, cookie #5, wait 0\n"),
           "nphost: life \"loopback\" tcp out 127.0.0.1:49156 -> 127.0.0.1:8080 (process 2200): closed\n"
           "  user-mode: drop\n",
           std::string("  peer got 4 byte(s): \"ping\"\n"),
           std::string("nphost: connection lives\n"),
       }) {
    const size_t found = outcome.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << outcome.out;
    at = found;
  }
  // Neither the outbound life nor the loopback one is held; the loopback one is not announced.
  const size_t outbound = outcome.out.find("nphost: life \"outbound\"");
  EXPECT_EQ(outcome.out.find("  held at ", outbound), std::string::npos) << outcome.out;
  const size_t loopback = outcome.out.find("nphost: life \"loopback\"");
  EXPECT_EQ(outcome.out.find("  user mode got ", loopback), std::string::npos) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// Conversations through the stream-inspection callout with the inspector double of Gatrel's hosted
// image: data accepted; absorbed (the peer's FIN too) and given back in parts, then the end of the
// stream, to an application that takes some of it only later; 2 MiB given back to an application
// that takes them late, so the inbound stream pauses and resumes; and a disconnect by the inspector.
TEST(NphostRunTest, InspectedLivesAcceptAbsorbPauseAndDisconnect) {
  const testing_support::ScratchDir scratch;
  const std::string lives = (scratch / "lives.txt").string();
  std::ofstream(lives) << "process 2200 C:\\a.exe\n"
                          "life accepted tcp out process=2200 local=10.0.0.5:49152 remote=192.0.2.7:80\n"
                          "  inspect accept\n  send \"GET\"\n  +10ms recv \"OK\"\n  fin\n  peer-fin\nend\n"
                          "life absorbed tcp out process=2200 local=10.0.0.5:49153 remote=192.0.2.7:80\n"
                          "  inspect accept absorb absorb accept\n"
                          "  consumer at 55ms\n"
                          "  give-back at 60ms in all\n  give-back at 50ms in 4 bytes\n  give-back at 70ms in end\n"
                          "  send \"GET\"\n  +10ms recv \"HTTP 200\"\n  +1ms peer-fin\n  +80ms fin\nend\n"
                          "life paused tcp out process=2200 local=10.0.0.5:49154 remote=192.0.2.7:80\n"
                          "  inspect accept absorb accept\n  consumer at 200ms\n  give-back at 20ms in all\n"
                          "  send \"GET\"\n  +10ms recv 2097152 bytes\n  +20ms recv \"tail\"\n  +5ms send \"ack\"\n"
                          "  +200ms peer-fin\n  fin\nend\n"
                          "life disconnected tcp out process=2200 local=10.0.0.5:49155 remote=192.0.2.7:80\n"
                          "  inspect accept disconnect\n  give-back at 100ms in end\n"
                          "  send \"GET\"\n  +10ms recv \"MZ\"\nend\n";
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--lives", lives, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  size_t at = 0;
  for (const char* line : {
           "nphost: loaded libgatrel_hosted.so, DriverEntry: 0x00000000\n",
           "nphost: life \"accepted\" tcp out 10.0.0.5:49152 -> 192.0.2.7:80 (process 2200): closed\n"
           "  inspector: accept\n",
           "  +0.010 s STREAM_V4 (received): permit by filter ",
           "  stream to the peer: delivered 3, FIN\n"
           "  stream to the application: delivered 2, FIN\n"
           "  peer got 3 byte(s): \"GET\"; FIN\n"
           "  application got 2 byte(s): \"OK\"; FIN\n",
           // The FIN waits behind the absorbed bytes until the inspector ends the stream; the
           // give-backs play in time order whatever their order in the file.
           "nphost: life \"absorbed\" tcp out 10.0.0.5:49153 -> 192.0.2.7:80 (process 2200): closed\n",
           "  inspector: accept absorb absorb accept\n",
           "  +0.010 s STREAM_V4 (received): block by filter ",
           ", absorbed (1 callout(s))\n  +0.011 s STREAM_V4 (received): block by filter ",
           ", absorbed (1 callout(s))\n"
           "  +0.050 s the inspector gives back 4 inbound byte(s): 0x00000000\n"
           "  +0.055 s the application takes injected data: 1 list(s) handed back\n"
           "  +0.060 s the inspector gives back 4 inbound byte(s): 0x00000000\n"
           "  +0.070 s the inspector ends the inbound stream: 0x00000000\n"
           "  +0.091 s STREAM_V4 (sent): permit by filter ",
           "  +0.091 s ALE_RESOURCE_RELEASE_V4: ",
           " s 2 injected list(s) still held at the life's end, handed back\n"
           "  stream to the peer: delivered 3, FIN\n"
           "  stream to the application: absorbed 8, injected 8, FIN\n",
           "  application got 8 byte(s): \"HTTP 200\"; 8 absorbed; FIN\n",
           // The 2 MiB given back reach the pause threshold while the application has not taken
           // them: the next inbound chunk is deferred, sent data still inspected; once taken, the
           // stream goes on.
           "nphost: life \"paused\" tcp out 10.0.0.5:49154 -> 192.0.2.7:80 (process 2200): closed\n",
           "  +0.020 s the inspector gives back 2097152 inbound byte(s): 0x00000000\n"
           "  +0.030 s STREAM_V4 (received): none (1 callout(s))\n"
           "  +0.035 s STREAM_V4 (sent): permit by filter ",
           "  +0.200 s the application takes injected data: 1 list(s) handed back\n",
           "  stream to the peer: delivered 6, FIN\n"
           "  stream to the application: absorbed 2097152, injected 2097152, held 4, continued 4, delivered 4, FIN\n",
           "nphost: life \"disconnected\" tcp out 10.0.0.5:49155 -> 192.0.2.7:80 (process 2200): reset\n",
           "  +0.010 s STREAM_V4 (received): none (1 callout(s))\n",
           "  +0.100 s the inspector ends the inbound stream: 0xC0000225\n",
           "  application got 0 byte(s); the connection dropped\n",
           "nphost: connection lives left no flow, list or MDL behind\n",
           "nphost: connection lives\n",
       }) {
    const size_t found = outcome.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << outcome.out;
    at = found;
  }
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// Lives that script an inspector need an image whose inspectors can be scripted: the shipped one
// named instead fails once the kernel runs, and everything still unloads.
TEST(NphostRunTest, ScriptedInspectorsNeedGatrelsHostedImage) {
  const testing_support::ScratchDir scratch;
  const std::string lives = (scratch / "lives.txt").string();
  std::ofstream(lives) << "process 2200 C:\\a.exe\n"
                          "life get tcp out process=2200 local=10.0.0.5:49152 remote=192.0.2.7:80\n"
                          "  inspect accept\n"
                          "end\n";
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--gatrel",
                                               NPHOST_SHIPPED_GATREL, "--lives", lives, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  const size_t failed = outcome.out.find("nphost: libgatrel.so does not export HostedVconnInspectors -- FAILED\n");
  ASSERT_NE(failed, std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("DriverEntry"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: DllUnload: 0x00000000\n", failed), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: no pool block left\n", failed), std::string::npos) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: failed\n")) << outcome.out;
}

// Gatrel's load makes injection handles and NDIS pools and announces the connection helper
// (component {6, 0}); its unload removes every one of them. The load's figures grow with Gatrel's
// modules, so only their presence is checked.
TEST(NphostRunTest, GatrelsUnloadRemovesTheInjectionHandlesAndPoolsItsLoadMade) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::string load_line = "nphost: after Gatrel's load: ";
  const size_t loaded = outcome.out.find(load_line);
  ASSERT_NE(loaded, std::string::npos) << outcome.out;
  unsigned long handles = 0, list_pools = 0, buffer_pools = 0, objects = 0;
  ASSERT_EQ(std::sscanf(outcome.out.c_str() + loaded + load_line.size(),
                        "%lu injection handle(s), %lu net buffer list pool(s), %lu net buffer pool(s), "
                        "%lu NDIS generic object(s)\n",
                        &handles, &list_pools, &buffer_pools, &objects),
            4)
      << outcome.out.substr(loaded, 200);
  EXPECT_GT(handles, 0u);
  EXPECT_GT(list_pools, 0u);
  EXPECT_GT(objects, 0u);
  EXPECT_NE(outcome.out.find("nphost: after Gatrel's load: component {6, 0} (connection helper) activated\n", loaded),
            std::string::npos)
      << outcome.out;
  const size_t unloaded = outcome.out.find("nphost: unload of Gatrel: 0x00000000\n", loaded);
  ASSERT_NE(unloaded, std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: after Gatrel's unload: 0 injection handle(s), 0 net buffer list pool(s), "
                             "0 net buffer pool(s), 0 NDIS generic object(s)\n",
                             unloaded),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: after Gatrel's unload: component {6, 0} (connection helper) gone\n", unloaded),
            std::string::npos)
      << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// An image that passes the checks made before the kernel starts (an ELF shared object exporting
// the entry) but does not load (no program headers) fails once the kernel runs: Gatrel was never
// entered, Corbel still unloads and the kernel stops with nothing left behind.
TEST(NphostRunTest, AnImageThatDoesNotLoadStillStopsTheKernel) {
  const testing_support::ScratchDir scratch;
  const std::string image = (scratch / "no-segments.so").string();
  std::filesystem::copy_file(NPHOST_SHIPPED_GATREL, image);
  {
    constexpr std::streamoff kElfProgramHeaderCount = 56;
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(kElfProgramHeaderCount);
    file.write("\0\0", 2);
  }
  const Outcome outcome =
      run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--gatrel", image, kBaseRegistry});
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const size_t failed = outcome.out.find("nphost: cannot load " + image);
  ASSERT_NE(failed, std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("DriverEntry"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: DllUnload: 0x00000000\n", failed), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: no pool block left\n", failed), std::string::npos) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: failed\n")) << outcome.out;
}

// nphost with the example processes (their users' logon sessions) and name table, playing these
// SMB locking steps.
Outcome run_smb_steps(const testing_support::ScratchDir& scratch, const std::string& text) {
  const std::string steps = (scratch / "smb.txt").string();
  std::ofstream(steps) << text;
  return run_nphost(scratch, {"tour", "--sandbox", (scratch / "sandbox").string(), "--component1", "--processes",
                              NPHOST_EXAMPLES_DIR "/processes/base.txt", "--names",
                              NPHOST_EXAMPLES_DIR "/names/base.txt", "--smb", steps, kBaseRegistry});
}

// Each of `lines` in `out`, in that order.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << out;
    if (found != std::string::npos) at = found;
  }
}

// Without a policy the intervals are the defaults (a context lifetime of 300 s). alice (session 1)
// asks for the lock, which the client gives her blocking others; carol's access (session 3) is
// blocked and audited, alice's own in kernel mode passes. Released, the context is still there
// after 290 s and gone, its clean-up notice sent, 20 s later.
TEST(NphostRunTest, SmbLockingBlocksTheOtherUserUntilTheContextExpires) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_smb_steps(scratch,
                                        "client | lock blocking\n"
                                        "acquire | files.example.net\n"
                                        "access | files.example.net | 1 | user | allowed\n"
                                        "acquire | files.example.net\n"
                                        "access | files.example.net | 3 | user | blocked\n"
                                        "access | files.example.net | 1 | kernel | allowed\n"
                                        "release | files.example.net\n"
                                        "release | files.example.net\n"
                                        "wait | 290s | 0 clean-up notices\n"
                                        "wait | 20s | 1 clean-up notice\n");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  expect_in_order(outcome.out,
                  {
                      "nphost: the user-mode client answers the next lock intention: lock blocking\n",
                      "nphost:   name request for \"files.example.net\": name length 34, name offset 0, data size "
                      "34, reply size 24\n",
                      "nphost: acquired \"files.example.net\": 0x00000000, context 1, 1 reference(s) held\n",
                      "nphost: access of session [1-1] to \"files.example.net\" in user mode\n",
                      "nphost: component 1 received message 0x08010002, 38 bytes\n",
                      "nphost:   lock intention: server 192.0.2.20, session [1-1], system access 0, change owner "
                      "0; the client's answer: lock blocking, 0x00000000\n",
                      "nphost:   allowed, activity reported: 0x00000000\n",
                      "nphost: acquired \"files.example.net\": 0x00000000, context 1, 2 reference(s) held\n",
                      "nphost: access of session [1-3] to \"files.example.net\" in user mode\n",
                      "nphost:   owner [1-1] (\"CONTOSO\\alice\"), accessing [1-3] (\"CONTOSO\\carol\")\n",
                      "nphost:   audit: Loc=0.0.0.0:0 -> Rem=192.0.2.20:0 P=0 | SMBClient | Obj= | "
                      "Subj=CONTOSO\\carol | Access=Denied",
                      "nphost:   blocked, reported to the audit\n",
                      "nphost: access of session [1-1] to \"files.example.net\" in kernel mode\n",
                      "nphost:   allowed, activity reported: 0x00000000\n",
                      "nphost: released \"files.example.net\": context 1, 1 reference(s) left\n",
                      "nphost: released \"files.example.net\": context 1, 0 reference(s) left\n",
                      "nphost: 290000 ms passed on the virtual clock\n",
                      "nphost:   0 clean-up notice(s), 0 expected\n",
                      "nphost: component 1 received message 0x08010003, 24 bytes\n",
                      "nphost: 20000 ms passed on the virtual clock\n",
                      "nphost:   clean-up notice: the context of 192.0.2.20 is gone\n",
                      "nphost:   1 clean-up notice(s), 1 expected\n",
                      "nphost: SMB client locking\n",
                  });
  // Only the first access asked the client.
  const size_t first = outcome.out.find("nphost:   lock intention:");
  EXPECT_EQ(outcome.out.find("nphost:   lock intention:", first + 1), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("-- FAILED"), std::string::npos) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;
}

// An outcome other than the file expects fails the run, which still ends cleanly. The client only
// replies: nothing is locked, so the other user passes.
TEST(NphostRunTest, AnSmbDecisionOtherThanExpectedFailsTheRun) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_smb_steps(scratch,
                                        "client | reply\n"
                                        "acquire | files.example.net\n"
                                        "access | files.example.net | 1 | user | allowed\n"
                                        "access | files.example.net | 3 | user | blocked\n");
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  expect_in_order(outcome.out, {
                                   "client's answer: reply, 0x00000000\n",
                                   "nphost: access of session [1-3] to \"files.example.net\" in user mode\n",
                                   "nphost:   allowed, activity reported: 0x00000000 -- FAILED\n",
                                   "nphost: released \"files.example.net\": context 1, 0 reference(s) left\n",
                                   "nphost: SMB client locking -- FAILED\n",
                                   "nphost: no pool block left\n",
                               });
  EXPECT_TRUE(outcome.out.ends_with("nphost: failed\n")) << outcome.out;
}
}  // namespace
