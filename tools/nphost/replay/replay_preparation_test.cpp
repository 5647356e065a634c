// What nphost replay does before the kernel starts, in process: its command line, each command line
// and input it refuses with the text it prints then, and the inputs of a run. That the executable
// chooses the replay by the first word, prints that text and exits with status 2 is run once
// (nphost_test.cpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nphost/preparation.h"
#include "testing/captures/builders.h"
#include "testing/nphost/subcommand_preparation_test_support.h"
#include "testing/support/scratch.h"

namespace {

// The example registry and host that the cases refusing other inputs pair with.
const std::string kRegistryFile = NPHOST_EXAMPLES_DIR "/registry/base.reg";
const std::string kExampleHost = NPHOST_EXAMPLES_DIR "/hosts/base.txt";

// The replay's preparation for `arguments` (those after "replay"), the registry files loaded into a
// store of the case's own; it prints nothing.
nphost::ReplayPreparation replay_prepared_for(const std::vector<std::string>& arguments) {
  // A fresh preparation for each call; its text goes nowhere, so the tests read only the returned
  // refusal and fields.
  return subcommand_preparation_test::prepared_quietly(nphost::prepare_replay, arguments);
}

// A capture file of one small conversation.
std::string capture_file(const testing_support::ScratchDir& scratch, const std::string& name) {
  // The parent folder is made so that names with a folder, like "other/a.pcapng", work.
  const std::filesystem::path file = scratch / name;
  std::filesystem::create_directories(file.parent_path());
  const capture_builders::TcpConversation conversation =
      capture_builders::TcpConversation(capture_builders::v4_ends()).handshake();
  // Written in the pcap format whatever the name's extension, so "second.pcapng" and "plain" hold
  // pcap data too.
  capture_builders::write_capture(file, capture_builders::Format::kPcap, captures::LinkType::kEthernet,
                                  conversation.frames());
  return file.string();
}

TEST(NphostReplayCommandLineTest, Help) {
  // The third case puts -h after --host and before an unknown option: help is still the request
  // and nothing is refused, so --bogus is never reported.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--host", "h.txt", "-h", "--bogus"}}) {
    const nphost::ReplayPreparation prepared = replay_prepared_for(arguments);
    EXPECT_EQ(prepared.request, nphost::Request::help) << arguments[0];
    EXPECT_EQ(prepared.refusal, "");
  }
}

TEST(NphostReplayCommandLineTest, TheUsageNamesEveryOptionOnALineOfItsOwn) {
  // The usage must start with the given first line and name each listed option on a line of its
  // own.
  subcommand_preparation_test::expect_usage(
      nphost::kReplayUsage, "usage: nphost replay --host <file>",
      {"<capture>", "--host", "--out", "--chunking", "--registry", "--corbel", "--gatrel", "--sandbox", "--component1",
       "--moriad-state", "--policy", "--processes", "--os-profile", "--help"});
}

TEST(NphostReplayCommandLineTest, EachOptionIsTaken) {
  const testing_support::ScratchDir scratch;
  const std::string first = capture_file(scratch, "first.pcap");
  const std::string second = capture_file(scratch, "second.pcapng");
  const std::string sandbox = (scratch / "sandbox").string();
  // Captures are taken both before and after options and are kept in order. The two --registry
  // files both count, so the option adds a file each time it is given.
  const nphost::ReplayPreparation prepared = replay_prepared_for(
      {"--host", kExampleHost, first, "--out", (scratch / "out").string(), "--chunking", "random:42", "--registry",
       kRegistryFile, "--component1", "--sandbox", sandbox, "--os-profile", "6.1.7601", "--registry",
       NPHOST_EXAMPLES_DIR "/registry/hold_inbound.reg", second});
  ASSERT_EQ(prepared.refusal, "");
  const nphost::ReplayOptions& options = prepared.options;
  EXPECT_EQ(options.host, kExampleHost);
  EXPECT_EQ(options.out, scratch / "out");
  EXPECT_EQ(options.chunking.mode, nphost::replay::ChunkingMode::kRandom);
  EXPECT_EQ(options.chunking.seed, 42u);
  EXPECT_EQ(options.captures, (std::vector<std::filesystem::path>{first, second}));
  EXPECT_EQ(options.registry_files.size(), 2u);
  EXPECT_TRUE(options.component1);
  EXPECT_EQ(options.sandbox, sandbox);
  // The OS profile given by name lands in the host run, not in the options.
  EXPECT_EQ(prepared.host_run.os_profile.name, "6.1.7601");
}

TEST(NphostReplayCommandLineTest, TheChunkings) {
  const testing_support::ScratchDir scratch;
  const std::string capture = capture_file(scratch, "a.pcap");
  using Kind = nphost::replay::ChunkingMode;
  // With no --chunking the mode is captured with seed 0. The largest 32-bit seed is accepted, and
  // the last --chunking given wins over an earlier one.
  const struct {
    std::vector<std::string> chunking;  // the words
    Kind kind;
    uint32_t seed;
  } cases[] = {
      {{}, Kind::kCaptured, 0},
      {{"--chunking", "captured"}, Kind::kCaptured, 0},
      {{"--chunking", "bytes"}, Kind::kBytes, 0},
      {{"--chunking", "random:0"}, Kind::kRandom, 0},
      {{"--chunking", "random:4294967295"}, Kind::kRandom, 4294967295u},
      {{"--chunking", "bytes", "--chunking", "random:7"}, Kind::kRandom, 7},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{
        "--host", kExampleHost, "--registry", kRegistryFile, "--out", scratch.path().string(), capture};
    // The chunking words come after the capture, so options placed after a capture still count.
    arguments.insert(arguments.end(), c.chunking.begin(), c.chunking.end());
    const nphost::ReplayPreparation prepared = replay_prepared_for(arguments);
    // arguments.back() names the failing case: it is the last chunking word, or the capture when
    // none is given.
    ASSERT_EQ(prepared.refusal, "") << arguments.back();
    EXPECT_EQ(prepared.inputs.chunking.mode, c.kind) << arguments.back();
    EXPECT_EQ(prepared.inputs.chunking.seed, c.seed) << arguments.back();
  }
}

TEST(NphostReplayCommandLineTest, AFaultyCommandLinePrintsTheUsage) {
  // Each refusal here follows from the words alone, so this capture need not exist.
  const std::string capture = "a.pcap";
  const std::vector<std::string> good{"--host", kExampleHost, "--registry", kRegistryFile, capture};
  const auto with = subcommand_preparation_test::after_good(good);
  // Cases not built with `with` leave out a required option: the host is missed first, then the
  // registry, then the capture. When the registry file stands as a bare word, it is read as a
  // second capture, so no registry is given.
  subcommand_preparation_test::expect_usage_refusals(
      nphost::prepare_replay, nphost::kReplayUsage,
      {
          {with({"--bogus"}), "nphost: unknown option --bogus"},
          {with({"--lives", "lives.txt"}), "nphost: unknown option --lives"},
          {with({"--version"}), "nphost: unknown option --version"},
          {with({"--out"}), "nphost: --out needs a value"},
          {with({"--chunking"}), "nphost: --chunking needs a value"},
          {with({"--registry"}), "nphost: --registry needs a value"},
          {with({"--policy"}), "nphost: --policy needs a value"},
          {{"--registry", kRegistryFile, capture, "--host"}, "nphost: --host needs a value"},
          {with({"--host", kExampleHost}), "nphost: --host given twice (one host a run)"},
          {with({"--chunking", "chunky"}), "nphost: --chunking \"chunky\": not captured, random:<seed> or bytes"},
          {with({"--chunking", "random"}), "nphost: --chunking \"random\": not captured, random:<seed> or bytes"},
          {with({"--chunking", "random:"}),
           "nphost: --chunking \"random:\": the seed is not a decimal number from 0 to 4294967295"},
          {with({"--chunking", "random:x"}),
           "nphost: --chunking \"random:x\": the seed is not a decimal number from 0 to 4294967295"},
          {with({"--chunking", "random:-1"}),
           "nphost: --chunking \"random:-1\": the seed is not a decimal number from 0 to 4294967295"},
          {with({"--chunking", "random:18446744073709551616"}),
           "nphost: --chunking \"random:18446744073709551616\": the seed is not a decimal number from 0 to 4294967295"},
          {{}, "nphost: no host description (--host)"},
          {{"--registry", kRegistryFile, capture}, "nphost: no host description (--host)"},
          {{"--host", kExampleHost, capture, kRegistryFile}, "nphost: no registry file (--registry)"},
          {{"--host", kExampleHost, "--registry", kRegistryFile}, "nphost: no capture"},
      });
}

// Each case refuses with one line ending in a newline and makes no output folder. The host,
// registry, capture and each optional file are checked by name.
TEST(NphostReplayCommandLineTest, AFaultyInputStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  const std::string missing = (scratch / "missing").string();
  const std::string capture = capture_file(scratch, "a.pcap");
  const std::string same_name = (scratch / "other").string();
  std::filesystem::create_directories(same_name);
  // Same stem "a" as the first capture in another folder: the outputs are named by stem, so both
  // would write a.stack.pcap and a.wire.pcap despite the different extensions.
  const std::string twin = capture_file(scratch, "other/a.pcapng");
  const std::string bad_host = (scratch / "host.txt").string();
  std::ofstream(bad_host) << "nic 1 mac 02-00-00-00-00-01 address 192.0.2.5\nmap tcp 445 to 0\n";
  const std::string no_nic = (scratch / "no-nic.txt").string();
  std::ofstream(no_nic) << "# no NIC\n";
  const std::string plain_file = capture_file(scratch, "plain");
  const std::string broken_registry = (scratch / "broken.reg").string();
  std::ofstream(broken_registry) << "; a value before its key\n\"TraceMask\"=dword:0000000f\n";
  const std::string out = (scratch / "out").string();
  const struct {
    std::vector<std::string> arguments;  // besides --out
    std::string err;
  } cases[] = {
      {{"--host", missing, "--registry", kRegistryFile, capture}, "nphost: " + missing + ": no such file\n"},
      {{"--host", scratch.path().string(), "--registry", kRegistryFile, capture},
       "nphost: " + scratch.path().string() + ": not a file\n"},
      {{"--host", bad_host, "--registry", kRegistryFile, capture},
       "nphost: " + bad_host + ": line 2: not a port from 1 to 65535: \"0\"\n"},
      {{"--host", no_nic, "--registry", kRegistryFile, capture},
       "nphost: " + no_nic + ": no nic line: the protected host needs a NIC\n"},
      {{"--host", kExampleHost, "--registry", kRegistryFile, missing}, "nphost: " + missing + ": no such file\n"},
      {{"--host", kExampleHost, "--registry", kRegistryFile, capture, twin},
       "nphost: " + twin + ": its outputs would be those of " + capture + " (a.stack.pcap, a.wire.pcap)\n"},
      {{"--host", kExampleHost, "--registry", missing, capture}, "nphost: " + missing + ": cannot read the file\n"},
      {{"--host", kExampleHost, "--registry", broken_registry, capture},
       "nphost: " + broken_registry + ": line 2: a value line before any [key] section\n"},
      {{"--host", kExampleHost, "--registry", kRegistryFile, "--corbel", missing, capture},
       "nphost: " + missing + ": no such file\n"},
      {{"--host", kExampleHost, "--registry", kRegistryFile, "--gatrel", missing, capture},
       "nphost: " + missing + ": no such file\n"},
      {{"--host", kExampleHost, "--registry", kRegistryFile, "--processes", missing, capture},
       "nphost: " + missing + ": no such file\n"},
      {{"--host", kExampleHost, "--registry", kRegistryFile, "--os-profile", missing, capture},
       "nphost: " + missing + ": no such file, and no profile is named so (10.0.19045, 6.1.7601, 6.0.6002)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // --out is added last, and its folder must not exist after a refusal.
    arguments.insert(arguments.end(), {"--out", out});
    EXPECT_EQ(replay_prepared_for(arguments).refusal, c.err);
    EXPECT_FALSE(std::filesystem::exists(out)) << "made for a refused run: " << c.err;
  }
  // --out naming an existing plain file is refused as not a folder.
  EXPECT_EQ(
      replay_prepared_for({"--host", kExampleHost, "--registry", kRegistryFile, "--out", plain_file, capture}).refusal,
      "nphost: " + plain_file + ": not a folder\n");
}

// A copy of the shipped Gatrel image with the ELF header's word at `offset` (two bytes) changed.
std::string patched_image(const testing_support::ScratchDir& scratch, const std::string& name, size_t offset,
                          UINT16 value) {
  // The shipped Gatrel image is copied, then the two bytes at `offset` are overwritten low byte
  // first, the order the image's header already holds.
  const std::filesystem::path file = scratch / name;
  std::filesystem::copy_file(NPHOST_SHIPPED_GATREL, file);
  std::fstream image(file, std::ios::binary | std::ios::in | std::ios::out);
  image.seekp(static_cast<std::streamoff>(offset));
  const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  image.write(bytes, 2);
  return file.string();
}

// Inputs the kernel would only fail on once it ran, refused before it starts with the reason: a
// driver image that is none, or lacks its entry, a capture libpcap finds a fault in before its end,
// and a Moriad state file whose folder does not exist.
TEST(NphostReplayCommandLineTest, WhatTheRunWouldFailOnIsRefusedBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  const std::string capture = capture_file(scratch, "a.pcap");
  const std::string text = (scratch / "notes.so").string();
  std::ofstream(text) << "not an image";
  // Offsets of e_type and e_machine in the ELF header; type 2 is an executable, not the shared
  // object a driver image must be.
  constexpr size_t kElfType = 16;
  constexpr size_t kElfMachine = 18;
  const std::string executable = patched_image(scratch, "executable.so", kElfType, 2);
  const std::string other_machine = patched_image(scratch, "arm.so", kElfMachine, 183);
  const std::string two_links = (scratch / "two-links.pcapng").string();
  {
    // The pcapng block length sits at offset 4. Skipping that many bytes drops the raw capture's
    // section header, so only its interface block is appended, which gives the file a second
    // interface with another link type.
    const std::vector<captures::CapturedFrame> frames =
        capture_builders::TcpConversation(capture_builders::v4_ends()).handshake().frames();
    capture_builders::Bytes bytes = capture_builders::encode_capture(capture_builders::Format::kPcapng,
                                                                     capture_builders::kLinkEthernet, frames);
    const capture_builders::Bytes raw =
        capture_builders::encode_capture(capture_builders::Format::kPcapng, capture_builders::kLinkRaw, {});
    bytes.insert(bytes.end(), raw.begin() + (raw[4] | raw[5] << 8), raw.end());  // its interface block
    capture_builders::write_file(two_links, bytes);
  }
  // The folder "gone" is never made.
  const std::string no_folder = (scratch / "gone" / "moriad.state").string();
  const std::string out = (scratch / "out").string();
  const std::vector<std::string> base{"--host", kExampleHost, "--registry", kRegistryFile, "--out", out};
  // --corbel given the Gatrel image is refused for lacking DllInitialize, so each driver option
  // checks for its own entry.
  const struct {
    std::vector<std::string> arguments;  // besides base
    std::string err;
  } cases[] = {
      {{"--corbel", text, capture}, "nphost: " + text + ": not a driver image: no ELF file\n"},
      {{"--gatrel", executable, capture},
       "nphost: " + executable + ": not a driver image: an ELF file of type 2, not a shared object\n"},
      {{"--gatrel", other_machine, capture},
       "nphost: " + other_machine + ": not a driver image: an ELF file for another machine (class 2, machine 183)\n"},
      {{"--corbel", NPHOST_SHIPPED_GATREL, capture},
       std::string("nphost: ") + NPHOST_SHIPPED_GATREL + ": not a driver image: it exports no DllInitialize\n"},
      {{two_links},
       "nphost: " + two_links +
           ": an interface has a type 101 different from the type of the first interface\n"},
      {{"--moriad-state", no_folder, capture},
       "nphost: " + no_folder + ": its folder " + (scratch / "gone").string() +
           " does not exist, so no state file can be made there\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(replay_prepared_for(arguments).refusal, c.err);
    EXPECT_FALSE(std::filesystem::exists(out)) << "made for a refused run: " << c.err;
  }
}

// A Moriad state file not made yet, in a folder that exists, is all defaults: the run goes on and
// says so before the kernel starts.
TEST(NphostReplayCommandLineTest, AMoriadStateFileNotMadeYetIsTheDefaults) {
  // The state file is in an existing folder but not made; preparation goes on, adds a note, and
  // still makes no file.
  const testing_support::ScratchDir scratch;
  const std::string state = (scratch / "moriad.state").string();
  const nphost::ReplayPreparation prepared =
      replay_prepared_for({"--host", kExampleHost, "--registry", kRegistryFile, "--out", (scratch / "out").string(),
                           "--moriad-state", state, capture_file(scratch, "a.pcap")});
  ASSERT_EQ(prepared.refusal, "");
  EXPECT_EQ(prepared.host_run.notes,
            std::vector<std::string>{
                state + " does not exist yet: the Moriad double answers from the defaults, no protection"});
  EXPECT_FALSE(std::filesystem::exists(state));
}

// The output folder, two levels deep with neither level existing, is made by the preparation.
// Captures are named by their file stem, without the extension.
TEST(NphostReplayCommandLineTest, ARunsInputs) {
  const testing_support::ScratchDir scratch;
  const std::string first = capture_file(scratch, "http.pcap");
  const std::string second = capture_file(scratch, "smb.pcapng");
  const std::filesystem::path out = scratch / "outputs" / "today";
  const nphost::ReplayPreparation prepared =
      replay_prepared_for({"--host", kExampleHost, "--registry", kRegistryFile, "--out", out.string(), first, second});
  ASSERT_EQ(prepared.refusal, "");
  EXPECT_EQ(prepared.request, nphost::Request::run);
  EXPECT_TRUE(std::filesystem::is_directory(out)) << "the output folder is made";
  EXPECT_EQ(prepared.inputs.out, out);
  ASSERT_EQ(prepared.inputs.captures.size(), 2u);
  EXPECT_EQ(prepared.inputs.captures[0].file, first);
  EXPECT_EQ(prepared.inputs.captures[0].name, "http");
  EXPECT_EQ(prepared.inputs.captures[1].name, "smb");
  EXPECT_EQ(prepared.inputs.host.nics.size(), 1u);
  EXPECT_EQ(prepared.inputs.chunking.mode, nphost::replay::ChunkingMode::kCaptured);
  // The example scripts inspectors: Gatrel's hosted image, whose inspectors are scripted.
  EXPECT_TRUE(prepared.host_run.script_inspectors);
  EXPECT_EQ(prepared.host_run.gatrel.filename().string(), "libgatrel_hosted.so");

  // By default the outputs go to the current folder.
  const nphost::ReplayPreparation here =
      replay_prepared_for({"--host", kExampleHost, "--registry", kRegistryFile, first});
  ASSERT_EQ(here.refusal, "");
  EXPECT_EQ(here.inputs.out, ".");
}

TEST(NphostReplayCommandLineTest, AFileThatIsNoCaptureIsRefusedNamingIt) {
  const testing_support::ScratchDir scratch;
  // Text with a capture's extension: the refusal names the file and stays on a single line, whose
  // reason text is not fixed here.
  const std::string text = (scratch / "notes.pcap").string();
  std::ofstream(text) << "frames";
  const std::string refusal =
      replay_prepared_for({"--host", kExampleHost, "--registry", kRegistryFile, "--out", scratch.path().string(), text})
          .refusal;
  EXPECT_TRUE(refusal.starts_with("nphost: " + text + ": ")) << refusal;
  EXPECT_EQ(refusal.find('\n'), refusal.size() - 1) << refusal;
}

}  // namespace
