// What nphost does before the kernel starts, in process: what its command line asks for, and each
// command line and input it refuses, with the text it prints on standard error then. That the
// executable prints that text and exits with status 2 is run once for each kind of refusal
// (nphost_test.cpp).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "sd87/net_addr_text.h"
#include "testing/support/scratch.h"
#include "tour/tour.h"

namespace {

// Most cases end with this registry file, so that only the option or file under test can be at
// fault.
const std::string kExampleRegistry = NPHOST_EXAMPLES_DIR "/registry/base.reg";

// nphost's preparation for `arguments`, the registry files loaded into a store of the case's own;
// it prints nothing.
nphost::Preparation prepared_for(const std::vector<std::string>& arguments) {
  // A fresh store for each call, so registry files loaded in one case never carry over into the
  // next.
  platform::Registry registry;
  // Both streams are captured around prepare so that the two expectations below can check it
  // prints nothing; a refusal comes back as text instead.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  nphost::Preparation prepared = nphost::prepare(arguments, registry);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  return prepared;
}

// What nphost prints on standard error for `arguments` before it exits with status 2; empty when it
// takes them.
std::string refusal_of(const std::vector<std::string>& arguments) { return prepared_for(arguments).refusal; }

// Help, version and list are answered whatever else the line holds. In the third case "-h" sits
// between an option and an unknown option and still gives no refusal, and "--list" wins over
// "--only lives".
TEST(NphostCommandLineTest, HelpAndVersion) {
  const struct {
    std::vector<std::string> arguments;
    nphost::Request request;
  } cases[] = {
      {{"--help"}, nphost::Request::help},
      {{"-h"}, nphost::Request::help},
      {{"--policy", "x.reg", "-h", "--bogus"}, nphost::Request::help},
      {{"--version"}, nphost::Request::version},
      {{"--list"}, nphost::Request::list},
      {{"--only", "lives", "--list"}, nphost::Request::list},
  };
  for (const auto& c : cases) {
    const nphost::Preparation prepared = prepared_for(c.arguments);
    // The first argument labels a failing case in the test's output.
    EXPECT_EQ(prepared.request, c.request) << c.arguments[0];
    EXPECT_EQ(prepared.refusal, "");
  }
}

// Each option must begin a usage line after two spaces, or follow a comma as a second spelling on
// such a line, and be followed by a space. A word only mentioned inside another option's text
// therefore does not count.
TEST(NphostCommandLineTest, TheUsageNamesEveryOptionOnALineOfItsOwn) {
  const std::string text = nphost::tour_usage();
  EXPECT_TRUE(text.starts_with("usage: nphost tour [<scenario.json>]")) << text;
  for (const std::string word :
       {"<scenario.json>",   "<registry file>", "--list",         "--only",         "--corbel",
        "--gatrel",          "--sandbox",       "--component1",   "--moriad-state", "--policy",
        "--processes",       "--events",        "--conversation", "--checks",       "--urls",
        "--lives",           "--os-profile",    "--sockets",      "--adapters",     "--frames",
        "--local-addresses", "--names",         "--smb",          "--help",         "--version"}) {
    EXPECT_TRUE(text.find("\n  " + word + " ") != std::string::npos ||
                text.find(", " + word + " ") != std::string::npos)
        << word;
  }
}

// Each faulty command line is refused with its reason on the first line and the whole tour usage
// after it. The "--frames needs --adapters" refusal holds even in the case where --adapters is
// given, together with "--only frames". Because --only takes the words after it as stages, a
// registry path after it is refused as a stage name, and "lifes" after "urls" is read as a second
// stage.
TEST(NphostCommandLineTest, AFaultyCommandLinePrintsTheUsage) {
  const struct {
    std::vector<std::string> arguments;
    std::string first_line;
  } cases[] = {
      {{"--bogus", kExampleRegistry}, "nphost: unknown option --bogus"},
      {{"-x", kExampleRegistry}, "nphost: unknown option -x"},
      {{}, "nphost: no registry file"},
      {{"--component1"}, "nphost: no registry file"},
      {{kExampleRegistry, "--policy"}, "nphost: --policy needs a value"},
      {{"--names", NPHOST_EXAMPLES_DIR "/names/base.txt", kExampleRegistry}, "nphost: --names needs --component1"},
      {{"--smb", NPHOST_EXAMPLES_DIR "/smb/base.txt", kExampleRegistry}, "nphost: --smb needs --component1"},
      {{"--frames", NPHOST_EXAMPLES_DIR "/frames/base.txt", kExampleRegistry}, "nphost: --frames needs --adapters"},
      {{"--adapters", NPHOST_EXAMPLES_DIR "/adapters/base.txt", "--frames", NPHOST_EXAMPLES_DIR "/frames/base.txt",
        kExampleRegistry, "--only", "frames"},
       "nphost: --frames needs --adapters"},
      {{kExampleRegistry, "--only"}, "nphost: --only needs a stage"},
      {{"--only", "--list"}, "nphost: --only needs a stage"},
      {{"--only", "lifes", kExampleRegistry}, "nphost: no stage lifes (nphost tour --list)"},
      {{"--only", "urls", "lifes", kExampleRegistry}, "nphost: no stage lifes (nphost tour --list)"},
      {{"--only", kExampleRegistry}, "nphost: no stage " + kExampleRegistry + " (nphost tour --list)"},
      {{"--block-page", "x.txt", kExampleRegistry}, "nphost: unknown option --block-page"},
  };
  // Exact equality, so nothing may be printed besides the reason line and the usage.
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.arguments), c.first_line + "\n" + nphost::tour_usage());
}

// Each refused input: one line naming the file, for standard error (nothing goes to standard output,
// where the kernel's run would print its first line).
TEST(NphostCommandLineTest, AFaultyInputStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  const std::string missing = (scratch / "missing").string();
  const std::string broken_registry = (scratch / "broken.reg").string();
  std::ofstream(broken_registry) << "; a value before its key\n\"TraceMask\"=dword:0000000f\n";
  const std::string broken_processes = (scratch / "processes.txt").string();
  std::ofstream(broken_processes) << "# name | when | ...\nexplorer.exe | later\n";
  // Only an interactive process has a logon session of its own to end.
  const std::string broken_logoff = (scratch / "logoff.txt").string();
  std::ofstream(broken_logoff) << "Service | before | 0 | Advapi | S-1-5-18 | system | C:\\s.exe | s.exe\n"
                                  "logoff | Service\n";
  const std::string broken_checks = (scratch / "checks.txt").string();
  std::ofstream(broken_checks) << "user | alice | alice | 1\ncheck | TDI&WFP | 9 | 10.0.0.1 | 10.0.0.2 | - | -\n";
  const std::string broken_association = (scratch / "association.txt").string();
  // The fourth field "0x1g" is not a number, and the fault names the 32-bit limit 4294967295.
  std::ofstream(broken_association)
      << "user | alice | alice | 1\nassociation | 1 | 0 | 0x1g | 1 | 10.0.0.1 | 10.0.0.2 | alice\n";
  const std::string association_of_nobody = (scratch / "nobody.txt").string();
  std::ofstream(association_of_nobody) << "association | 1 | 0 | 1 | 1 | 10.0.0.1 | 10.0.0.2 | bob\n";
  const std::string broken_lives = (scratch / "lives.txt").string();
  std::ofstream(broken_lives) << "process 8 C:\\a.exe\nlife a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:0\n";
  const std::string undeclared_process = (scratch / "undeclared.txt").string();
  // No process line declares process 8, and the fault names the life and carries no line number.
  std::ofstream(undeclared_process) << "life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\nend\n";
  // The user-mode answers: outside a life, twice in one, words that are no answer, and lives that
  // have them without component 1; association lines with words, or twice.
  const std::string lone_answer = (scratch / "lone-answer.txt").string();
  std::ofstream(lone_answer) << "process 8 C:\\a.exe\nuser-mode allow\n";
  const std::string tcp_life = "process 8 C:\\a.exe\nlife a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n";
  const std::string second_answer = (scratch / "second-answer.txt").string();
  std::ofstream(second_answer) << tcp_life << "  user-mode allow\n  send \"x\"\n  user-mode drop\nend\n";
  const std::string unknown_answer = (scratch / "unknown-answer.txt").string();
  // "late 5s" with no answer after the delay is not a user-mode answer.
  std::ofstream(unknown_answer) << tcp_life << "  user-mode late 5s\nend\n";
  const std::string long_delay = (scratch / "long-delay.txt").string();
  // 3601s is one second over an hour, the longest delay taken.
  std::ofstream(long_delay) << tcp_life << "  user-mode late 3601s allow\nend\n";
  const std::string second_association = (scratch / "second-association.txt").string();
  std::ofstream(second_association) << tcp_life << "  association\n  association\nend\n";
  const std::string association_words = (scratch / "association-words.txt").string();
  std::ofstream(association_words) << tcp_life << "  association 10.0.0.2\nend\n";
  // Lines keep their numbers once nphost's are taken out.
  const std::string after_answer = (scratch / "after-answer.txt").string();
  std::ofstream(after_answer) << tcp_life << "  user-mode never\n  bogus\nend\n";
  // A user-mode answer run without --component1; the refusal carries no line number.
  std::ofstream(scratch / "no-component1.txt") << tcp_life << "  user-mode allow\nend\n";
  // The inspector's lines: outside a life, twice, answers and times that are no such thing, timed
  // lines without an inspector, and an inspected UDP life.
  std::string seventeen_answers = "  inspect";
  // Seventeen answers, one more than the 16 an inspect line may hold.
  for (int i = 0; i < 17; ++i) seventeen_answers += " accept";
  // Only the start of each error is compared, so entries ending in ", " or "at " check the opening
  // of a longer message.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } inspection_faults[] = {
      {"lone-inspect", "process 8 C:\\a.exe\ninspect accept\n",
       "line 2: user-mode, association, inspect, give-back and consumer lines belong inside a life"},
      {"second-inspect", tcp_life + "  inspect accept\n  inspect block\nend\n",
       "line 4: the life has an inspect line already"},
      {"unknown-inspector-answer", tcp_life + "  inspect accept maybe\nend\n",
       "line 3: an inspector answer is accept, "},
      {"no-answers", tcp_life + "  inspect\nend\n", "line 3: an inspect line names the inspector's answers"},
      {"many-answers", tcp_life + seventeen_answers + "\nend\n", "line 3: at most 16 inspector answers"},
      {"no-bytes", tcp_life + "  inspect absorb\n  give-back at 5ms in 0 bytes\nend\n",
       "line 4: a give-back is at <n>ms|<n>s in|out all|<n> bytes|end"},
      {"late-give-back", tcp_life + "  inspect absorb\n  give-back at 3601s out all\nend\n",
       "line 4: a give-back is at "},
      {"no-time", tcp_life + "  inspect absorb\n  consumer 5ms\nend\n", "line 4: a consumer line is at "},
      {"no-inspector", tcp_life + "  give-back at 5ms in end\n  consumer at 6ms\nend\n",
       "line 3: give-back and consumer lines need an inspect line"},
      {"inspected-udp",
       "process 8 C:\\a.exe\nlife a udp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  inspect accept\nend\n",
       "life \"a\" is UDP, whose connections have no stream inspector"},
  };
  const std::string broken_profile = (scratch / "profile.txt").string();
  std::ofstream(broken_profile) << "mac-frame = perhaps\n";
  const std::string broken_state = (scratch / "moriad.state").string();
  std::ofstream(broken_state) << "mode=on\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string line_starts;
  };
  std::vector<Case> cases = {
      {{missing}, missing + ": cannot read the file"},
      {{kExampleRegistry, broken_registry}, broken_registry + ": line 2: "},
      {{"--policy", missing, kExampleRegistry}, missing + ": cannot read the file"},
      {{"--policy", broken_registry, kExampleRegistry}, broken_registry + ": line 2: "},
      {{"--processes", missing, kExampleRegistry}, missing + ": no such file"},
      {{"--processes", broken_processes, kExampleRegistry}, broken_processes + ":2: "},
      {{"--processes", broken_logoff, kExampleRegistry}, broken_logoff + ":2: "},
      {{"--moriad-state", broken_state, kExampleRegistry}, broken_state + ": line 1: "},
      {{"--checks", missing, kExampleRegistry}, missing + ": no such file"},
      {{"--checks", broken_checks, kExampleRegistry}, broken_checks + ":2: "},
      {{"--checks", broken_association, kExampleRegistry},
       broken_association + ":2: not a number up to 4294967295: 0x1g"},
      {{"--checks", association_of_nobody, kExampleRegistry}, association_of_nobody + ":1: no user bob above"},
      {{"--conversation", missing, kExampleRegistry}, missing + ": no such file"},
      {{"--conversation", scratch.path().string(), kExampleRegistry}, scratch.path().string() + ": not a file"},
      {{"--corbel", missing, kExampleRegistry}, missing + ": no such file"},
      {{"--lives", missing, kExampleRegistry}, missing + ": no such file"},
      {{"--os-profile", missing, kExampleRegistry},
       missing + ": no such file, and no profile is named so (10.0.19045, 6.1.7601, 6.0.6002)"},
      {{"--os-profile", "99", kExampleRegistry}, "99: no such file, and no profile is named so ("},
      {{"--os-profile", broken_profile, kExampleRegistry}, broken_profile + ": line 1: "},
      {{"--lives", broken_lives, kExampleRegistry}, broken_lives + ": line 2: not an endpoint"},
      {{"--lives", undeclared_process, kExampleRegistry}, undeclared_process + ": life \"a\" runs in process 8"},
      {{"--component1", "--lives", lone_answer, kExampleRegistry},
       lone_answer + ": line 2: user-mode, association, inspect, give-back and consumer lines belong inside a life"},
      {{"--component1", "--lives", second_answer, kExampleRegistry},
       second_answer + ": line 5: the life has a user-mode answer already"},
      {{"--component1", "--lives", unknown_answer, kExampleRegistry},
       unknown_answer + ": line 3: a user-mode answer is allow, drop, check, "},
      {{"--component1", "--lives", long_delay, kExampleRegistry},
       long_delay + ": line 3: a user-mode delay is <n>ms or <n>s"},
      {{"--lives", after_answer, kExampleRegistry}, after_answer + ": line 4: unknown step \"bogus\""},
      {{"--lives", (scratch / "no-component1.txt").string(), kExampleRegistry},
       (scratch / "no-component1.txt").string() + ": user-mode answers need --component1"},
      {{"--lives", second_association, kExampleRegistry},
       second_association + ": line 4: the life has an association line already"},
      {{"--lives", association_words, kExampleRegistry},
       association_words + ": line 3: an association line has no more words"},
  };
  for (const auto& fault : inspection_faults) {
    const std::string file = (scratch / (std::string(fault.name) + ".txt")).string();
    std::ofstream(file) << fault.text;
    cases.push_back({{"--lives", file, kExampleRegistry}, file + ": " + fault.error});
  }
  for (const auto& c : cases) {
    const std::string refusal = refusal_of(c.arguments);
    // Only a prefix is compared, but the single newline must be the last character. A refused
    // input is therefore one line with no usage after it, unlike a refused command line.
    EXPECT_TRUE(refusal.starts_with("nphost: " + c.line_starts)) << refusal;
    EXPECT_EQ(refusal.find('\n'), refusal.size() - 1) << refusal;
  }
}

// A file's text and the fault nphost names for it, after the file's name.
struct FileFault {
  std::string text;
  // The fault after the file name and separator, compared exactly.
  std::string fault;
};

// Writes each case's text into `file_name` of `scratch` and expects nphost, given `options`, the file
// and the example registry, to refuse it with one line: "nphost: <file><separator><fault>".
void expect_file_refusals(const testing_support::ScratchDir& scratch, const char* file_name,
                          std::vector<std::string> options, const std::string& separator,
                          const std::vector<FileFault>& cases) {
  // The same file is rewritten for each case; std::ofstream truncates it, so no text of an earlier
  // case remains.
  const std::string file = (scratch / file_name).string();
  // `options` is taken by value, so the file and registry are added to this call's copy only.
  options.insert(options.end(), {file, kExampleRegistry});
  for (const FileFault& c : cases) {
    std::ofstream(file) << c.text;
    EXPECT_EQ(refusal_of(options), "nphost: " + file + separator + c.fault + "\n") << c.text;
  }
}

// Each refused sockets file: one line naming the file, the line and the fault.
TEST(NphostCommandLineTest, AFaultySocketsFileStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  // Most faults carry a line number. An undeclared process 9 does not, and neither does a repeated
  // end, which is reported on the line of the second end.
  const std::vector<FileFault> cases = {
      {"process 8 C:\\a.exe\nbind later 8 udp 10.0.0.1:53\n", "line 2: bind before or after Gatrel loads"},
      {"process 8 C:\\a.exe\nbind before 8 udp 10.0.0.1:0\n", "line 2: a bound socket has a port"},
      {"process 8 C:\\a.exe\nbind before 8 tcp 10.0.0.1:80\n", "line 2: a socket is udp or tcp-listen"},
      {"process 8 C:\\a.exe\nbind before 8 udp 10.0.0.1\n", "line 2: not an endpoint: \"10.0.0.1\""},
      {"process 8 C:\\a.exe\nbind after 9 udp 10.0.0.1:53\n", "process 9 is not declared"},
      {"process 8 C:\\a.exe\nend 8\nend 8\n", "line 3: process 8 ends twice"},
      {"process 8 C:\\a.exe\nlisten 8\n", "line 2: unknown line \"listen\" (process, bind or end)"},
  };
  expect_file_refusals(scratch, "sockets.txt", {"--sockets"}, ": ", cases);
}

// Each refused adapters file: one line naming the file, the line and the fault.
TEST(NphostCommandLineTest, AFaultyAdaptersFileStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  const std::vector<FileFault> cases = {
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1\n",
       "1: a LAN NIC needs a GUID, a hardware address, a media status and an IPv4 address, and may have an IPv6 "
       "address"},
      {"lan | 6B29FC40-CA47-1067-B31D-00DD010662DA | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24\n",
       "1: not a braced GUID: 6B29FC40-CA47-1067-B31D-00DD010662DA"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-1-02-03 | 1 | 10.0.0.5/24\n",
       "1: not a hardware address of 1 to 32 bytes: 00-15-5D-1-02-03"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03- | 1 | 10.0.0.5/24\n",
       "1: not a hardware address of 1 to 32 bytes: 00-15-5D-01-02-03-"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 2 | 10.0.0.5/24\n",
       "1: not a number up to 1: 2"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5\n",
       "1: not an IPv4 address with a prefix length: 10.0.0.5"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 2001:db8::5/64\n",
       "1: not an IPv4 address with a prefix length: 2001:db8::5/64"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/33\n",
       "1: not a number up to 32: 33"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24 | 10.0.0.6/24\n",
       "1: not an IPv6 address with a prefix length: 10.0.0.6/24"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24 | 2001:db8::5/129\n",
       "1: not a number up to 128: 129"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24\n"
       "lan-added | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-04 | 1 | 10.0.0.6/24\n",
       "2: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} given twice"},
      {"lan-added | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24\n"
       "lan | {1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F} | 00-15-5D-0A-0B-0C | 0 | 10.20.0.7/16\n",
       "2: a lan line comes before the lan-added lines"},
      {"lan-address | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 10.0.0.6/24\n",
       "1: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} is not one of the lan lines"},
      {"lan-added | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24\n"
       "lan-address | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 10.0.0.6/24\n",
       "2: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} is not one of the lan lines"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24\n"
       "lan-address | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 2001:db8::6/64\n",
       "2: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} has no IPv6 interface"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24\n"
       "lan-address | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n",
       "2: a NIC's new address needs the NIC's GUID and the address"},
      {"lan-removed | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n",
       "1: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} is not declared"},
      {"lan | {6B29FC40-CA47-1067-B31D-00DD010662DA} | 00-15-5D-01-02-03 | 1 | 10.0.0.5/24\n"
       "lan-removed | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n"
       "lan-removed | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n",
       "3: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} is removed twice"},
      {"lan-removed | {6B29FC40-CA47-1067-B31D-00DD010662DA} | now\n", "1: a removed NIC is its GUID"},
      {"wan | 02-00-54-55-4E-01 | 00-15-5D | Dial-up\n", "1: a WAN link's addresses differ in length"},
      {"wan | 02-00-54-55-4E-01 | 00-15-5D-52-41-53 | \n", "1: a WAN link needs a name"},
      {"# a comment\nras | 3 | {6B29FC40-CA47-1067-B31D-00DD010662DA} | VPN | x\n", "2: not a number up to 2: 3"},
      {"ras | 0 | {6B29FC40-CA47-1067-B31D-00DD010662DA} | VPN | x\n", "1: a RAS entry goes in push 1 or 2"},
      {"ras | one | {6B29FC40-CA47-1067-B31D-00DD010662DA} | VPN | x\n", "1: not a number up to 2: one"},
      {"modem | 1\n", "1: unknown entry modem (lan, lan-address, lan-added, lan-removed, wan or ras)"},
  };
  // Adapters faults begin with the bare line number, hence ":" as the separator.
  expect_file_refusals(scratch, "adapters.txt", {"--adapters"}, ":", cases);
}

// The example adapters file: two NICs at the start, the first dual-stack; an address for the first,
// a NIC added and the second removed.
TEST(NphostCommandLineTest, TheExampleAdaptersFileHoldsItsNicsAndTheirChanges) {
  // Only the adapters file is added to the example registry, so the preparation holds its parse.
  const nphost::Preparation prepared =
      prepared_for({"--adapters", NPHOST_EXAMPLES_DIR "/adapters/base.txt", kExampleRegistry});
  ASSERT_EQ(prepared.refusal, "");
  const nphost::AdaptersFile& file = prepared.inputs.adapters;
  // Compares the whole NetAddr bytewise with memcmp, so every byte of the parsed address must
  // match, as well as the prefix length.
  const auto same = [](const nphost::NicAddress& nic, const char* address, int prefix_length) {
    const NetAddr expected = sd87::writer::parse_net_addr(address);
    return std::memcmp(&nic.address, &expected, sizeof expected) == 0 && nic.prefix_length == prefix_length;
  };
  ASSERT_EQ(file.lans.size(), 2u);
  EXPECT_EQ(platform::guid_text(file.lans[0].guid), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(file.lans[0].address, (std::vector<UCHAR>{0x00, 0x15, 0x5D, 0x01, 0x02, 0x03}));
  EXPECT_EQ(file.lans[0].status, 1);
  EXPECT_TRUE(same(file.lans[0].ipv4, "192.168.10.5", 24));
  ASSERT_TRUE(file.lans[0].ipv6);
  EXPECT_TRUE(same(*file.lans[0].ipv6, "2001:db8::5", 64));
  EXPECT_EQ(file.lans[1].status, 0);
  EXPECT_TRUE(same(file.lans[1].ipv4, "10.20.0.7", 16));
  EXPECT_FALSE(file.lans[1].ipv6);
  // The address line adds one address to the first NIC and is kept apart from the NICs' own
  // addresses.
  ASSERT_EQ(file.added_addresses.size(), 1u);
  EXPECT_EQ(platform::guid_text(file.added_addresses[0].guid), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_TRUE(same(file.added_addresses[0].address, "192.168.10.6", 24));
  // A NIC added later is kept apart from the lan lines present at the start.
  ASSERT_EQ(file.added_lans.size(), 1u);
  EXPECT_EQ(platform::guid_text(file.added_lans[0].guid), "{9A8B7C6D-5E4F-4A3B-8C2D-1E0F2A3B4C5D}");
  EXPECT_TRUE(same(file.added_lans[0].ipv4, "172.16.4.9", 16));
  ASSERT_EQ(file.removed_lans.size(), 1u);
  EXPECT_EQ(platform::guid_text(file.removed_lans[0]), "{1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F}");
  EXPECT_EQ(file.wans.size(), 1u);
  EXPECT_EQ(file.first_ras_list.size(), 2u);
  EXPECT_EQ(file.second_ras_list.size(), 1u);
}

const std::string kExampleAdapters = NPHOST_EXAMPLES_DIR "/adapters/base.txt";
const std::string kExampleFrames = NPHOST_EXAMPLES_DIR "/frames/base.txt";

// Each refused frames file: one line naming the file, the line and the fault. Its NICs are those of
// the example adapters file's lan lines.
TEST(NphostCommandLineTest, AFaultyFramesFileStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  // A batch line on the first NIC of the example adapters file, which has a lan line there.
  const std::string send = "send | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n";
  // A TCP frame with no fields, to which the cases append one field at a time.
  const std::string tcp = "frame | tcp | 192.168.10.5:1 | 10.0.0.7:2";
  std::string sixty_five = send;
  for (int n = 0; n < 65; ++n) sixty_five += tcp + "\n";
  // A TCP frame without payload is 14 + 20 + 20 = 54 bytes, so a split must lie between 1 and 53.
  // The bound for "split 54" is 53, and "split 0" and a repeated 14 break the increasing order. A
  // hex frame of 1519 bytes is one over the 1518 taken. Options count 1 to 10 words and only go
  // with IPv4.
  const std::vector<FileFault> cases = {
      {"# only comments\n", ": no batch"},
      {tcp + "\n", ":1: a frame line needs a send or receive line above it"},
      {send, ": the last batch has no frame"},
      {send + send + tcp + "\n", ":2: the batch above has no frame"},
      {send + "pause | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n", ":2: the batch above has no frame"},
      {"send\n", ":1: a batch needs its NIC's GUID"},
      {"send | 6B29FC40\n", ":1: not a braced GUID: 6B29FC40"},
      {"send | {9A8B7C6D-5E4F-4A3B-8C2D-1E0F2A3B4C5D}\n",
       ":1: NIC {9A8B7C6D-5E4F-4A3B-8C2D-1E0F2A3B4C5D} is not one of the adapters file's lan lines"},
      {"receive | {6B29FC40-CA47-1067-B31D-00DD010662DA} | l2-flags 0x1g\n",
       ":1: not a number up to 4294967295: 0x1g"},
      {"receive | {6B29FC40-CA47-1067-B31D-00DD010662DA} | port\n", ":1: port needs a value"},
      {"receive | {6B29FC40-CA47-1067-B31D-00DD010662DA} | port 1 | port 2\n", ":1: port given twice"},
      {"receive | {6B29FC40-CA47-1067-B31D-00DD010662DA} | flags 8\n",
       ":1: unknown field \"flags 8\" (l2-flags or port)"},
      {send + "frame | icmp | 192.168.10.5:1 | 10.0.0.7:2\n", ":2: a frame is tcp, udp or hex"},
      {send + "frame | udp | 192.168.10.5:1\n", ":2: a udp frame needs its two endpoints"},
      {send + "frame | tcp | 192.168.10.5 | 10.0.0.7:2\n",
       ":2: not an endpoint (10.0.0.5:80 or [2001:db8::5]:80): 192.168.10.5"},
      {send + "frame | tcp | 192.168.10.5:1 | [2001:db8::7]:2\n", ":2: the endpoints are of different families"},
      {send + "frame | tcp | [2001:db8::5]:1 | [2001:db8::7]:2 | options 1\n", ":2: options go with IPv4 endpoints"},
      {send + tcp + " | options 0\n", ":2: options are 1 to 10 words"},
      {send + tcp + " | options 11\n", ":2: not a number up to 10: 11"},
      {send + tcp + " | payload 1401\n", ":2: not a number up to 1400: 1401"},
      {send + tcp + " | to ff-ff-ff\n", ":2: not a 6-byte hardware address: ff-ff-ff"},
      {send + tcp + " | to ff-ff-ff-ff-ff-fg\n", ":2: not a hardware address of 1 to 32 bytes: ff-ff-ff-ff-ff-fg"},
      {send + tcp + " | split 14 14\n", ":2: MDL splits go in increasing order inside the frame: 14 14"},
      {send + tcp + " | split 0\n", ":2: MDL splits go in increasing order inside the frame: 0"},
      {send + tcp + " | split 54\n", ":2: not a number up to 53: 54"},
      {send + tcp + " | checksum 1\n", ":2: unknown field \"checksum 1\" (options, payload, to or split)"},
      {send + "frame | hex\n", ":2: a hex frame needs its bytes"},
      {send + "frame | hex | ff f\n", ":2: not a frame of two hex digits a byte: ff f"},
      {send + "frame | hex | fg\n", ":2: not a frame of two hex digits a byte: fg"},
      {send + "frame | hex | " + std::string(1519 * 2, 'a') + "\n", ":2: a hex frame has 1 to 1518 bytes"},
      {send + "frame | hex | ff ff | payload 2\n", ":2: unknown field \"payload 2\" (split)"},
      {sixty_five, ":66: a batch holds at most 64 frames"},
      {"resume | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n",
       ":1: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} is not paused"},
      {"pause | {6B29FC40-CA47-1067-B31D-00DD010662DA}\npause | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n",
       ":2: NIC {6B29FC40-CA47-1067-B31D-00DD010662DA} is paused already"},
      {"pause | {6B29FC40-CA47-1067-B31D-00DD010662DA} | now\n", ":1: pause names a NIC's GUID"},
      {"ping | {6B29FC40-CA47-1067-B31D-00DD010662DA}\n",
       ":1: unknown entry ping (send, receive, frame, pause or resume)"},
  };
  // The frames file needs the adapters file, whose lan lines name the NICs a batch may use.
  expect_file_refusals(scratch, "frames.txt", {"--adapters", kExampleAdapters, "--frames"}, "", cases);
}

// The frames meet Gatrel's MAC-frame callouts only where Gatrel uses the layers: an OS profile
// without them, one older than 6.3, and Corbel's option that sends packet checks elsewhere are
// refused for the frames file.
TEST(NphostCommandLineTest, FramesWithoutTheMacFrameLayersAreRefused) {
  // Three ways to lack the layers: a named profile that lacks them, a custom profile of version
  // 6.2.9200, which is below 6.3, and a registry value that forces packet checks through the LWF.
  const testing_support::ScratchDir scratch;
  const std::string old_profile = (scratch / "profile.txt").string();
  std::ofstream(old_profile) << "version = 6.2.9200\n";
  const std::string lwf = (scratch / "lwf.reg").string();
  // Written as a second registry file, which loads after the example one and adds the value.
  std::ofstream(lwf) << "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Corbel\\Parameters]\n"
                        "\"ForceUseLWFForNetPacketAccessChecks\"=dword:00000001\n";
  const std::string needed = "nphost: " + kExampleFrames + ": the frames need Gatrel's MAC-frame layers, ";
  const struct {
    std::vector<std::string> arguments;
    std::string refusal;
  } cases[] = {
      {{"--os-profile", "6.1.7601"}, needed + "which the OS profile 6.1.7601 lacks\n"},
      {{"--os-profile", old_profile}, needed + "which Gatrel uses from system 6.3 on, not on the OS profile custom\n"},
      {{lwf}, needed + "which Corbel's \"ForceUseLWFForNetPacketAccessChecks\" turns off\n"},
  };
  for (const auto& c : cases) {
    // Each case's arguments follow the example registry. A bare path such as the lwf file is
    // therefore read as one more registry file.
    std::vector<std::string> arguments = {"--adapters", kExampleAdapters, "--frames", kExampleFrames, kExampleRegistry};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(refusal_of(arguments), c.refusal);
  }
}

// The example frames file: its batches on the example adapters' NICs, built into Ethernet frames.
TEST(NphostCommandLineTest, TheExampleFramesFileHoldsItsBatches) {
  const nphost::Preparation prepared =
      prepared_for({"--adapters", kExampleAdapters, "--frames", kExampleFrames, kExampleRegistry});
  ASSERT_EQ(prepared.refusal, "");
  using Kind = nphost::FrameStep::Kind;
  const std::vector<nphost::FrameStep>& steps = prepared.inputs.frames.steps;
  std::vector<Kind> kinds;
  for (const nphost::FrameStep& step : steps) kinds.push_back(step.kind);
  // The example file's ten steps in order: sends, receives, a pause and its resume between them.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kSend, Kind::kReceive, Kind::kReceive, Kind::kSend, Kind::kPause,
                                      Kind::kSend, Kind::kResume, Kind::kSend, Kind::kReceive, Kind::kSend}));
  ASSERT_EQ(steps.size(), kinds.size());
  // Formats the bytes in [from, from + count) as lowercase hex, two digits per byte.
  const auto hex = [](const std::vector<UCHAR>& bytes, size_t from, size_t count) {
    std::string text;
    char pair[3];
    for (size_t n = from; n < from + count; ++n) {
      std::snprintf(pair, sizeof pair, "%02x", bytes[n]);
      text += pair;
    }
    return text;
  };
  // A send: to the peer from the NIC, IPv4, TCP 49200 -> 445, identification 1, 100 letters.
  ASSERT_EQ(steps[0].frames.size(), 2u);
  const std::vector<UCHAR>& first = steps[0].frames[0].bytes;
  // 14 bytes of Ethernet header, 20 of IPv4, 20 of TCP and the 100 payload letters, 154 bytes in
  // all.
  ASSERT_EQ(first.size(), 14u + 20 + 20 + 100);
  // Destination is the peer and source the first NIC's hardware address, then type 0800 for IPv4.
  EXPECT_EQ(hex(first, 0, 14), "020000000001" "00155d010203" "0800");
  EXPECT_EQ(hex(first, 14, 20), "4500008c" "00010000" "80060000" "c0a80a05" "0a000007");
  EXPECT_EQ(hex(first, 34, 4), "c03001bd");
  EXPECT_EQ(first[54], 'a');
  // 54 bytes is headers only: this second frame of the batch has no payload.
  EXPECT_EQ(steps[0].frames[1].bytes.size(), 54u);
  // A receive: from the peer to the NIC, over three MDLs.
  const nphost::FrameStep& answer = steps[1];
  ASSERT_EQ(answer.frames.size(), 1u);
  // A receive reverses the pair: the NIC's address is the destination and the peer's the source.
  EXPECT_EQ(hex(answer.frames[0].bytes, 0, 12), "00155d010203" "020000000001");
  // Splits at 14 and 34 give three MDLs: the Ethernet header, the IPv4 header, and the rest.
  EXPECT_EQ(answer.frames[0].mdl_splits, (std::vector<ULONG>{14, 34}));
  // Multi-destination, broadcast.
  EXPECT_EQ(steps[2].l2_flags, 8u);
  EXPECT_EQ(hex(steps[2].frames[0].bytes, 0, 6), "ffffffffffff");
  // Steps carry their own NIC: the fourth step is on the second NIC, and the pause after it on the
  // first.
  EXPECT_EQ(platform::guid_text(steps[3].nic), "{1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F}");
  EXPECT_EQ(platform::guid_text(steps[4].nic), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  // IPv4 with three words of options: no-operations, then the end of the list.
  const std::vector<UCHAR>& options = steps[7].frames[0].bytes;
  // 0x48 is version 4 with a header of 8 words, 20 bytes plus three 4-byte option words.
  EXPECT_EQ(options[14], 0x48);
  // The 12 option bytes start after the fixed 20-byte header: eleven no-operations of 01, then 00.
  EXPECT_EQ(hex(options, 34, 12), "010101010101010101010100");
  // IPv6 on NDIS port 1.
  EXPECT_EQ(steps[8].ndis_port, 1u);
  const std::vector<UCHAR>& ipv6 = steps[8].frames[0].bytes;
  // 14 bytes of Ethernet, a 40-byte IPv6 header, 20 of TCP and 64 of payload.
  ASSERT_EQ(ipv6.size(), 14u + 40 + 20 + 64);
  // Type 86dd for IPv6, and the first header byte 60 carries version 6.
  EXPECT_EQ(hex(ipv6, 12, 3), "86dd60");
  // Payload length 0x0054 = 84 = 20 + 64, next header 06 for TCP, then a hop limit of 0x80.
  EXPECT_EQ(hex(ipv6, 18, 4), "0054" "0680");
  // Source port 443 first, then 49400: this frame's TCP ports are the reverse of the first send's.
  EXPECT_EQ(hex(ipv6, 54, 4), "01bbc0f8");
  // Bytes as given.
  EXPECT_EQ(steps[9].frames[0].bytes.size(), 42u);
  // A hex frame is kept as given; its type bytes at offset 12 read 0806, ARP.
  EXPECT_EQ(hex(steps[9].frames[0].bytes, 12, 2), "0806");
}

// Each refused local-addresses file: one line naming the file, the line and the fault.
TEST(NphostCommandLineTest, AFaultyLocalAddressesFileStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  // A local line takes an address and an optional second field, which must be an IPv4 broadcast
  // beside an IPv4 address. An ask line names exactly one address. Bad addresses are refused with
  // two different wordings: out-of-range text as "not an address" and an empty field as "not an
  // IPv4 or IPv6 address".
  const std::vector<FileFault> cases = {
      {"local\n", "1: a local address needs an address and may have a broadcast address"},
      {"local | 10.0.0.2 | 10.0.0.255 | 1\n", "1: a local address needs an address and may have a broadcast address"},
      {"local | 10.0.0.300\n", "1: not an address: '10.0.0.300'"},
      {"# the host\nlocal | \n", "2: not an IPv4 or IPv6 address: "},
      {"local | 2001:db8::5 | 10.0.0.255\n", "1: a broadcast address goes with an IPv4 address and is one"},
      {"local | 10.0.0.2 | ff02::1\n", "1: a broadcast address goes with an IPv4 address and is one"},
      {"ask | 10.0.0.2 | 10.0.0.3\n", "1: an address asked about is one address"},
      {"remote | 10.0.0.2\n", "1: unknown entry remote (local or ask)"},
  };
  // Local-address faults begin with the bare line number, hence ":" as the separator.
  expect_file_refusals(scratch, "addresses.txt", {"--local-addresses"}, ":", cases);
}

// Each refused name table: one line naming the file (and the line) and the fault.
TEST(NphostCommandLineTest, AFaultyNameTableStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  // A name line takes exactly a name and one address, which must be IPv4; a file of comments alone
  // is refused as having no name.
  const std::vector<FileFault> cases = {
      {"fileserver\n", ":1: a name needs its name and an address"},
      {"# a comment\n | 192.0.2.10\n", ":2: a name needs its name and an address"},
      {"fileserver | 192.0.2.10 | 192.0.2.11\n", ":1: a name needs its name and an address"},
      {"fileserver | 2001:db8::1\n", ":1: not an IPv4 address: 2001:db8::1"},
      {"fileserver | 192.0.2.300\n", ":1: not an address: '192.0.2.300'"},
      {"# only comments\n", ": no name"},
  };
  // The name table needs --component1, so it is given ahead of --names.
  expect_file_refusals(scratch, "names.txt", {"--component1", "--names"}, "", cases);
}

// Each refused SMB locking file: one line naming the file (and the line) and the fault.
TEST(NphostCommandLineTest, AFaultySmbLockingFileStopsItBeforeTheKernelStarts) {
  const testing_support::ScratchDir scratch;
  const std::string held = "acquire | files\n";
  const std::vector<FileFault> cases = {
      {"bogus | files\n", ":1: not a step: bogus"},
      {"client\n", ":1: client needs an answer"},
      {"client | lock | weak\n", ":1: client needs an answer"},
      {"client | \n", ":1: a client answer is \"lock [blocking] [weak]\", \"unlock\" or \"reply\": "},
      {"client | lock lock\n", ":1: a client answer is \"lock [blocking] [weak]\", \"unlock\" or \"reply\": lock lock"},
      {"client | lock blocking blocking\n",
       ":1: a client answer is \"lock [blocking] [weak]\", \"unlock\" or \"reply\": lock blocking blocking"},
      {"client | lock strong\n",
       ":1: a client answer is \"lock [blocking] [weak]\", \"unlock\" or \"reply\": lock strong"},
      {"client | unlock blocking\n",
       ":1: a client answer is \"lock [blocking] [weak]\", \"unlock\" or \"reply\": unlock blocking"},
      {"acquire\n", ":1: acquire needs a server name"},
      {"acquire | \n", ":1: acquire needs a server name"},
      {"acquire | a | b\n", ":1: acquire needs a server name"},
      {"acquire | fil\xc3\xa9s\n", ":1: not ASCII: fil\xc3\xa9s"},
      {"release | files\n", ":1: no context of \"files\" held above"},
      {held + "release | files\nrelease | files\n", ":3: no context of \"files\" held above"},
      {"access | files | 1 | user | allowed\n", ":1: no context of \"files\" held above"},
      {held + "release | files\naccess | files | 1 | user | allowed\n", ":3: no context of \"files\" held above"},
      {held + "access | other | 1 | user | allowed\n", ":2: no context of \"other\" held above"},
      {held + "access | files | 1 | user\n", ":2: access needs a server name, a session, a mode and a decision"},
      {held + "access | files | one | user | allowed\n", ":2: not a number up to 4294967295: one"},
      {held + "access | files | 4294967296 | user | allowed\n", ":2: not a number up to 4294967295: 4294967296"},
      {held + "access | files | 1 | system | allowed\n", ":2: an access's mode is user or kernel: system"},
      {held + "access | files | 1 | user | denied\n", ":2: an access's decision is allowed or blocked: denied"},
      {"wait\n", ":1: wait needs a time"},
      {"wait | 15\n", ":1: not a time (\"30s\", \"250ms\", at most an hour): 15"},
      {"wait | 3601s\n", ":1: not a time (\"30s\", \"250ms\", at most an hour): 3601s"},
      {"wait | 15s | 1\n", ":1: a wait's count reads \"<n> clean-up notices\": 1"},
      {"wait | 15s | one clean-up notice\n", ":1: not a number up to 1000: one"},
      {"wait | 15s | 1 clean-up notice | x\n", ":1: wait needs a time"},
      {"# only comments\n", ": no step"},
  };
  expect_file_refusals(scratch, "smb.txt", {"--component1", "--smb"}, "", cases);
  // A missing SMB file is named with ": no such file", unlike the ":<line>:" form of the faults
  // within a file.
  const std::string missing = (scratch / "missing").string();
  EXPECT_EQ(refusal_of({"--component1", "--smb", missing, kExampleRegistry}),
            "nphost: " + missing + ": no such file\n");
}

}  // namespace
