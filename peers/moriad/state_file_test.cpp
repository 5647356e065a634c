/*
 * Tests the moriad state text and the file that holds it. The parse cases fix which texts
 * parse_state accepts and which words its MalformedState message must contain. The format test
 * checks that format_state writes all three keys in a fixed order and that the result parses back
 * to the same State. The StateFile tests each use their own scratch directory. They check that a
 * missing file reads as the defaults and is not created, and that each setter keeps the other
 * keys. A malformed file is reported with its path and left as it is, and a change made through
 * another object or another process shows at the next read.
 */
#include "moriad/state_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/support/scratch.h"

namespace peers::moriad {
namespace {

using ::testing_support::expect_child_succeeded;
using ::testing_support::ScratchDir;
using ::testing_support::start_child;

// The status every expected State uses when the text gives none; format_state({}) writes it as
// status=0xC00000A3.
constexpr NTSTATUS kDeviceNotReady = STATUS_DEVICE_NOT_READY;

// --- The text ------------------------------------------------------------------------------------

struct ParseCase {
  // Becomes the test's name through the name generator at the end of the instantiation, so it must
  // be a valid test name and unique in the suite.
  const char* name;
  const char* text;
  // Compared whole through State's operator==, so mode, value and status all count; error cases
  // leave it value-initialised because it is never read.
  State state;        // when error is empty
  const char* error;  // a part of the MalformedState message; empty when the text is well formed
};

class StateParseTest : public ::testing::TestWithParam<ParseCase> {};

// An empty error means the text must parse to c.state. Otherwise parse_state must throw
// MalformedState, and the message only has to contain c.error, so a case can give just the part it
// cares about, such as "is not a 32-bit number".
TEST_P(StateParseTest, ReadsTheFormatAndNothingElse) {
  const ParseCase& c = GetParam();
  if (std::string_view(c.error).empty()) {
    EXPECT_EQ(parse_state(c.text), c.state);
    return;
  }
  try {
    parse_state(c.text);
    // Reached only when parse_state returned; an exception of any other type is not caught here
    // and fails the test as unexpected.
    ADD_FAILURE() << "accepted " << c.text;
  } catch (const MalformedState& error) {
    EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
  }
}

// Keys may come in any order and be left out, but each key may appear once, every line needs its
// line feed, and blanks, comments and spaces are refused; "mode = answers" is read as key "mode ".
// A carriage return stays in the value and shows as \x0D in the message. A state takes decimal or
// 0x hex up to 4294967295; one past that, a minus sign, nothing, a bare 0x or trailing letters are
// refused. A status of 0x00000000 or 0x40000000 is refused as not a warning or error.
INSTANTIATE_TEST_SUITE_P(
    State, StateParseTest,
    ::testing::Values(
        ParseCase{"EmptyIsTheDefaults", "", {Mode::answers, 0, kDeviceNotReady}, ""},
        ParseCase{"EveryKey", "mode=answers\nstate=1\nstatus=0xC00000A3\n", {Mode::answers, 1, kDeviceNotReady}, ""},
        ParseCase{
            "AnyOrderAndKeysLeftOut", "status=0xc0000001\nmode=fails\n", {Mode::fails, 0, STATUS_UNSUCCESSFUL}, ""},
        ParseCase{"HexState", "state=0x10\n", {Mode::answers, 16, kDeviceNotReady}, ""},
        ParseCase{"LargestState", "state=4294967295\n", {Mode::answers, 0xFFFFFFFF, kDeviceNotReady}, ""},
        ParseCase{"Absent", "mode=absent\n", {Mode::absent, 0, kDeviceNotReady}, ""},
        ParseCase{"LastLineCut", "mode=answers\nstate=1", {}, "line 2: no line feed"},
        ParseCase{"UnknownMode", "mode=sometimes\n", {}, "line 1: mode=\"sometimes\" is not answers, fails or absent"},
        ParseCase{"CarriageReturn", "mode=answers\r\n", {}, "mode=\"answers\\x0D\""},
        ParseCase{"Spaces", "mode = answers\n", {}, "unknown key \"mode \""},
        ParseCase{"UnknownKey", "colour=blue\n", {}, "line 1: unknown key \"colour\""},
        ParseCase{"KeyTwice", "mode=answers\nmode=fails\n", {}, "line 2: mode given a second time"},
        ParseCase{"StatePast32Bits", "state=4294967296\n", {}, "is not a 32-bit number"},
        ParseCase{"NegativeState", "state=-1\n", {}, "is not a 32-bit number"},
        ParseCase{"EmptyState", "state=\n", {}, "is not a 32-bit number"},
        ParseCase{"HexWithoutDigits", "state=0x\n", {}, "is not a 32-bit number"},
        ParseCase{"TrailingLetters", "state=12ab\n", {}, "is not a 32-bit number"},
        ParseCase{"SuccessIsNoFailure", "status=0x00000000\n", {}, "is not a warning or error NTSTATUS"},
        ParseCase{"InformationalIsNoFailure", "status=0x40000000\n", {}, "is not a warning or error"},
        ParseCase{"BlankLine", "mode=answers\n\n", {}, "line 2: \"\" is not key=value"},
        ParseCase{"Comment", "# set by hand\n", {}, "line 1: \"# set by hand\" is not key=value"}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return param.param.name; });

// The defaults come out as mode, state, status in that order. The loop then round-trips States
// away from the defaults, including the full 32-bit value 0xDEADBEEF, a status other than
// kDeviceNotReady, and absent with a nonzero value.
TEST(StateFormatTest, WritesEveryKeyInOrderAndReadsBack) {
  EXPECT_EQ(format_state({}), "mode=answers\nstate=0\nstatus=0xC00000A3\n");
  for (const State& state : {State{Mode::answers, 0xDEADBEEF, kDeviceNotReady},
                             State{Mode::fails, 1, STATUS_BUFFER_OVERFLOW}, State{Mode::absent, 7, kDeviceNotReady}}) {
    EXPECT_EQ(parse_state(format_state(state)), state) << format_state(state);
  }
}

TEST(StateFormatTest, TheStateFileHasItsNameInTheChosenDirectory) {
  // Only the directory is chosen; state_file_in joins it with the fixed name moriad.state.
  EXPECT_EQ(state_file_in("/var/lib/np"), std::filesystem::path("/var/lib/np/moriad.state"));
}

// --- The file ------------------------------------------------------------------------------------

class StateFileTest : public ::testing::Test {
 protected:
  // Each test has its own fixture and so its own ScratchDir, which means no state file carries
  // over between tests.
  std::filesystem::path path() const { return state_file_in(directory_.path()); }

  // Binary mode returns the bytes exactly as written, so the line feeds are compared too.
  std::string content() const {
    std::ifstream in(path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Writes any text unchecked, so a test can put a malformed file in place before a StateFile
  // reads it.
  void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }

  ScratchDir directory_;
};

// read gives the defaults for a missing file instead of failing, and it must not create the file.
TEST_F(StateFileTest, AMissingFileIsTheDefaults) {
  StateFile file(path());
  EXPECT_EQ(file.read(), State{});
  EXPECT_FALSE(std::filesystem::exists(path())) << "reading creates nothing";
}

// Each setter keeps the keys it does not name. After these three calls, the status given with
// fails is still in the file although mode is back to answers, and the value 5 survives the second
// set_mode. The file is then in format_state's key order.
TEST_F(StateFileTest, EachChangeKeepsTheOtherKeys) {
  StateFile file(path());
  file.set_mode(Mode::fails, STATUS_UNSUCCESSFUL);
  file.set_value(5);
  file.set_mode(Mode::answers);
  EXPECT_EQ(content(), "mode=answers\nstate=5\nstatus=0xC0000001\n");
  EXPECT_EQ(file.read(), (State{Mode::answers, 5, STATUS_UNSUCCESSFUL}));
}

// Two objects on one path do not share memory, yet the reader sees each of the writer's changes at
// its next read.
TEST_F(StateFileTest, AnotherObjectSeesTheChangesAtItsNextRead) {
  StateFile reader(path());
  StateFile writer(path());
  EXPECT_EQ(reader.read().value, 0u);
  writer.set_value(9);
  EXPECT_EQ(reader.read().value, 9u);
  writer.set_mode(Mode::absent);
  EXPECT_EQ(reader.read().mode, Mode::absent);
}

// set_mode refuses a failure status with answers and a success status with fails by throwing
// std::invalid_argument, and nothing is written: the file still does not exist afterwards.
TEST_F(StateFileTest, AFailureStatusGoesWithModeFailsOnly) {
  StateFile file(path());
  EXPECT_THROW(file.set_mode(Mode::answers, STATUS_DEVICE_NOT_READY), std::invalid_argument);
  EXPECT_THROW(file.set_mode(Mode::fails, STATUS_SUCCESS), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// The message is the path, ": ", then the parse message. set_value on a malformed file also throws
// instead of overwriting it, so the bytes stay. Once the file is removed, set_value starts from
// the defaults, so only the value differs from State{}.
TEST_F(StateFileTest, AMalformedFileIsReportedAndLeftAsItIs) {
  write("mode=sometimes\n");
  StateFile file(path());
  try {
    file.read();
    ADD_FAILURE() << "read a malformed file";
  } catch (const MalformedState& error) {
    EXPECT_EQ(std::string(error.what()),
              path().string() + ": line 1: mode=\"sometimes\" is not answers, fails or absent");
  }
  EXPECT_THROW(file.set_value(1), MalformedState);
  EXPECT_EQ(content(), "mode=sometimes\n");

  std::filesystem::remove(path());
  file.set_value(1);
  EXPECT_EQ(file.read(), (State{Mode::answers, 1, STATUS_DEVICE_NOT_READY}));
}

// A read in a missing directory gives the defaults, but a change does not create the directory and
// throws std::system_error.
TEST_F(StateFileTest, AChangeNeedsTheDirectory) {
  StateFile file(directory_.path() / "missing" / kStateFileName);
  EXPECT_EQ(file.read(), State{});
  EXPECT_THROW(file.set_value(1), std::system_error);
}

// The parent's object reads 0 before the child runs and 3 after it, so a change written by another
// process shows at this object's next read.
TEST_F(StateFileTest, AnotherProcessChangesTheSameFile) {
  StateFile file(path());
  EXPECT_EQ(file.read().value, 0u);
  expect_child_succeeded(start_child([this] {
    StateFile(path()).set_value(3);
    return true;
  }));
  EXPECT_EQ(file.read().value, 3u);
}

}  // namespace
}  // namespace peers::moriad
