// The Rovan stand-in: CreateComponentProxyV2 (rovan/component_proxy.h) answers from a fixture
// directory, or from an answer source that a host program hands it, and every call its objects
// receive is recorded. Tests and host programs script it here; docs/reports.md gives the fixture's
// form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "um/types.h"

namespace peers::rovan {

// A fixture that cannot be used; the text names the file and, for a bad line, its number.
class MalformedFixture : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a request the manifest does not name fails with (0x80070001, "Incorrect function").
inline constexpr HRESULT kUnknownRequest = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);

// What QueryActive does: writes 1, writes 0, or fails (E_FAIL) without writing.
enum class Activity { active, inactive, fails };

enum class AnswerKind {
  // The request succeeds with an answer holding the file.
  answer,
  // The request fails with the code, no answer.
  fail,
  // The request succeeds without an answer object.
  none,
  // The request succeeds with an answer whose GetData fails with the code.
  broken,
};

struct Answer {
  AnswerKind kind = AnswerKind::answer;
  // For `answer`: the ComponentData type and the file that gives the data; for type 3 the file's
  // Windows path in the sandbox instead, which the answer gives as it is. Without a file (an
  // answer source's), `bytes` are the data: UTF-8 text that type 2 gives as UTF-16.
  uint32_t type = 2;
  std::filesystem::path file;
  std::u16string windowsPath;
  std::string bytes;
  // For `fail` and `broken`.
  HRESULT code = S_OK;
};

struct ComponentFixture {
  Activity activity = Activity::active;
  // By request name.
  std::map<std::u16string, Answer> answers;
};

// The component's fixture, <directory>/<component>/answers; nullopt when the component has no
// folder there (it offers no reporting) or its name is no single file-name component. Throws
// MalformedFixture for a bad manifest or an answer file that is missing.
std::optional<ComponentFixture> read_component(const std::filesystem::path& directory, std::u16string_view component);

// Reads every component's manifest in the directory; throws MalformedFixture for the first bad
// one, or when the directory does not exist.
void check_fixtures(const std::filesystem::path& directory);

// Where CreateComponentProxyV2 looks from now on (each proxy reads its component's manifest when
// made). Empty, the start: every component offers no reporting.
void set_fixture_directory(std::filesystem::path directory);

// What a host program answers for a component when CreateComponentProxyV2 is called: its fixture,
// made then, or nullopt when it offers no reporting. It runs on the caller's thread; when it throws,
// the proxy is null and the error is printed on standard error, as for a malformed manifest.
using AnswerSource = std::function<std::optional<ComponentFixture>(std::u16string_view component)>;

// While a source is set, CreateComponentProxyV2 asks it instead of the fixture directory; an empty
// one hands back to the directory.
void set_answer_source(AnswerSource source);

// Large answers made on demand, well-formed UTF-8 XML text:
//   a configuration of at least `bytes` bytes: <full><rules> and <rule name="rule-N" .../> rows;
//   an audit answer of `events` events, shaped as the intrusion-prevention "full" answer:
//     <full><section path="event-registration-settings" source="generated" sourceName="generated">
//     <section path="events-list"> and <event name="EVENT_N"><a name="enabled" value="1"/></event>.
std::string generated_configuration(size_t bytes);
std::string generated_events(size_t events);

enum class Operation { create, query_active, request_data, request_data_ex, get_data, release_proxy, release_answer };

struct Call {
  Operation operation;
  std::u16string component;
  // The request's name (also on the answer's calls); empty for the others.
  std::u16string request;
  // What the call returned: for `create` S_OK with a proxy, S_FALSE without one (no folder) and
  // E_FAIL for a malformed manifest; for releases S_OK.
  HRESULT result;
  // RequestDataEx's parameter block (empty when it was null); CreateComponentProxyV2's second
  // argument as its four bytes.
  std::vector<uint8_t> parameters;
};

// Every call since the start or the last clear, in order.
std::vector<Call> calls();
void clear_calls();

// Proxies and answers made and not yet released.
size_t live_objects();

}  // namespace peers::rovan
