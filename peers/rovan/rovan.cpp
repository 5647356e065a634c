#include "rovan/rovan.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "rovan/component_proxy.h"

namespace peers::rovan {

namespace {

constexpr char kManifestName[] = "answers";

struct Recorder {
  std::mutex lock;
  std::filesystem::path directory;
  AnswerSource source;
  std::vector<Call> calls;
};

// A function-local static is built on first use, so the entry point works whatever the order of
// static initialisation.
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// Kept outside the Recorder's lock, since proxies and answers can be released from any thread.
std::atomic<size_t> g_liveObjects{0};

void Record(Operation operation, std::u16string_view component, std::u16string_view request, HRESULT result,
            std::vector<uint8_t> parameters = {}) {
  Recorder& r = recorder();
  std::lock_guard hold(r.lock);
  r.calls.push_back(Call{operation, std::u16string(component), std::u16string(request), result, std::move(parameters)});
}

std::filesystem::path FixtureDirectory() {
  Recorder& r = recorder();
  std::lock_guard hold(r.lock);
  return r.directory;
}

// Hands back a copy, so CreateComponentProxyV2 calls the source without holding the lock, and a
// source may itself call set_answer_source or trigger records.
AnswerSource Source() {
  Recorder& r = recorder();
  std::lock_guard hold(r.lock);
  return r.source;
}

// A component's folder name: one plain file-name component.
bool IsFolderName(std::u16string_view name) {
  // The folder must be a direct child of the fixture directory: "." and ".." are refused, as is
  // any name containing a separator or a control unit.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (const char16_t unit : name) {
    if (unit < 0x20 || unit == u'/' || unit == u'\\') return false;
  }
  return true;
}

[[noreturn]] void Malformed(const std::filesystem::path& file, size_t line, const std::string& problem) {
  std::string text = file.string();
  if (line != 0) text += ":" + std::to_string(line);
  throw MalformedFixture(text + ": " + problem);
}

// A 32-bit number, decimal or "0x" and hexadecimal digits, nothing else.
std::optional<uint32_t> Number(const std::string& word) {
  // Signs are refused here because stoull would otherwise accept "-1" and wrap it to the largest
  // value.
  if (word.empty() || word[0] == '-' || word[0] == '+') return std::nullopt;
  try {
    size_t used = 0;
    // A leading "0x" selects base 16: "0x80004005" uses all 10 characters and passes, while "12ab"
    // in base 10 uses only 2 and is refused.
    const unsigned long long value = std::stoull(word, &used, word.starts_with("0x") ? 16 : 10);
    if (used != word.size() || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

// Splits on whitespace, so a request name or file name in a manifest cannot contain spaces.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// "generate <request> <type> configuration <bytes>" or "... events <count>": an answer made now.
Answer Generated(const std::filesystem::path& manifest, size_t number, const std::vector<std::string>& words) {
  // The caller has already checked that there are five words. The fifth is a byte count for a
  // configuration but an event count for events.
  const std::optional<uint32_t> type = Number(words[2]);
  if (!type) Malformed(manifest, number, "the type \"" + words[2] + "\" is no number");
  if (*type == 3) Malformed(manifest, number, "a generated answer is no file name (type 3)");
  const std::optional<uint32_t> size = Number(words[4]);
  if (!size) Malformed(manifest, number, "the size \"" + words[4] + "\" is no number");
  Answer answer;
  answer.type = *type;
  if (words[3] == "configuration") {
    answer.bytes = generated_configuration(*size);
  } else if (words[3] == "events") {
    answer.bytes = generated_events(*size);
  } else {
    Malformed(manifest, number, "a generated answer is a configuration or events, not \"" + words[3] + "\"");
  }
  return answer;
}

// Line numbers start at 1, and blank lines or lines whose first word begins with "#" are skipped.
// Without an "active" line the component counts as active.
ComponentFixture ParseManifest(const std::filesystem::path& folder) {
  const std::filesystem::path manifest = folder / kManifestName;
  std::ifstream in(manifest);
  if (!in) Malformed(manifest, 0, "cannot be read");
  ComponentFixture fixture;
  bool activitySeen = false;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const std::vector<std::string> words = Words(line);
    if (words.empty() || words[0].starts_with("#")) continue;
    const std::string& key = words[0];
    if (key == "active") {
      if (words.size() != 2) Malformed(manifest, number, "\"active\" takes one word: yes, no or fails");
      if (activitySeen) Malformed(manifest, number, "\"active\" given twice");
      activitySeen = true;
      if (words[1] == "yes") {
        fixture.activity = Activity::active;
      } else if (words[1] == "no") {
        fixture.activity = Activity::inactive;
      } else if (words[1] == "fails") {
        fixture.activity = Activity::fails;
      } else {
        Malformed(manifest, number, "\"active\" is yes, no or fails, not \"" + words[1] + "\"");
      }
      continue;
    }
    Answer answer;
    // The keyword fixes the word count, the keyword itself included: answer 4, generate 5, fail
    // and broken 3, none 2.
    size_t expected = 0;
    if (key == "answer") {
      expected = 4;
    } else if (key == "generate") {
      expected = 5;
    } else if (key == "fail" || key == "broken") {
      expected = 3;
      answer.kind = key == "fail" ? AnswerKind::fail : AnswerKind::broken;
    } else if (key == "none") {
      expected = 2;
      answer.kind = AnswerKind::none;
    } else {
      Malformed(manifest, number, "unknown keyword \"" + key + "\"");
    }
    if (words.size() != expected)
      Malformed(manifest, number, "\"" + key + "\" takes " + std::to_string(expected - 1) + " words");
    if (key == "generate") {
      answer = Generated(manifest, number, words);
    } else if (answer.kind == AnswerKind::answer) {
      const std::optional<uint32_t> type = Number(words[2]);
      if (!type) Malformed(manifest, number, "the type \"" + words[2] + "\" is no number");
      answer.type = *type;
      // A type-3 path is never checked on disk; the answer hands it over as it is.
      if (answer.type == 3) {
        answer.windowsPath = platform::to_utf16(words[3]);
      } else {
        // The file is resolved inside the component's folder and must exist now, although its
        // contents are read only when a request builds an answer.
        answer.file = folder / words[3];
        if (!std::filesystem::is_regular_file(answer.file)) {
          Malformed(manifest, number, "no file " + answer.file.string());
        }
      }
    } else if (answer.kind != AnswerKind::none) {
      const std::optional<uint32_t> code = Number(words[2]);
      // The code needs its top bit set to count as a failure: 0x80004005 passes, while 0x1 is
      // refused.
      if (!code || *code < 0x80000000u) Malformed(manifest, number, "\"" + words[2] + "\" is no failure code");
      answer.code = static_cast<HRESULT>(*code);
    }
    // Request names are unique across all keywords, so a "fail" and an "answer" line for the same
    // name also clash.
    if (!fixture.answers.emplace(platform::to_utf16(words[1]), answer).second) {
      Malformed(manifest, number, "the request \"" + words[1] + "\" is given twice");
    }
  }
  return fixture;
}

[[noreturn]] void Trap(void* /*object*/) {
  std::fputs("rovan: a slot that is not served was called\n", stderr);
  std::abort();
}

struct AnswerState {
  std::u16string component;
  std::u16string request;
  Answer answer;
  // What the data points at: the file's bytes (type 1 and unknown types) or a text with its zero.
  std::string bytes;
  std::u16string text;
};

// The row first and nothing but plain members, so the row's address is the object's.
struct AnswerObject {
  IComponentDataSource row;
  AnswerState* state;
};

// The record comes before the deletes because it reads the state's names.
void ReleaseAnswer(IComponentDataSource* self) {
  auto* object = reinterpret_cast<AnswerObject*>(self);
  Record(Operation::release_answer, object->state->component, object->state->request, S_OK);
  delete object->state;
  delete object;
  --g_liveObjects;
}

// A broken answer fails with its code and writes nothing. Types 2 and 3 point at the UTF-16 text,
// terminator included, and leave size untouched. Any other type gives the bytes and their length,
// valid until release.
HRESULT GetData(IComponentDataSource* self, ComponentData* data) {
  AnswerState* object = reinterpret_cast<AnswerObject*>(self)->state;
  HRESULT result = S_OK;
  if (data == nullptr) {
    result = E_POINTER;
  } else if (object->answer.kind == AnswerKind::broken) {
    result = object->answer.code;
  } else {
    data->type = object->answer.type;
    if (object->answer.type == 2 || object->answer.type == 3) {
      data->data = object->text.c_str();
    } else {
      data->data = object->bytes.data();
      data->size = static_cast<uint32_t>(object->bytes.size());
    }
  }
  Record(Operation::get_data, object->component, object->request, result);
  return result;
}

struct ProxyState {
  std::u16string component;
  ComponentFixture fixture;
};

struct ProxyObject {
  IVEXAComponentProxyV2 row;
  ProxyState* state;
};

void ReleaseProxy(IVEXAComponentProxyV2* self) {
  auto* object = reinterpret_cast<ProxyObject*>(self);
  Record(Operation::release_proxy, object->state->component, {}, S_OK);
  delete object->state;
  delete object;
  --g_liveObjects;
}

// With Activity::fails the flag is left unwritten and E_FAIL is returned.
HRESULT QueryActive(IVEXAComponentProxyV2* self, uint32_t* active) {
  const ProxyState* object = reinterpret_cast<ProxyObject*>(self)->state;
  HRESULT result = S_OK;
  if (active == nullptr) {
    result = E_POINTER;
  } else if (object->fixture.activity == Activity::fails) {
    result = E_FAIL;
  } else {
    *active = object->fixture.activity == Activity::active ? 1 : 0;
  }
  Record(Operation::query_active, object->component, {}, result);
  return result;
}

// The answer object of a request that succeeds with one, its data read from the file now.
HRESULT MakeAnswer(const ProxyState& proxy, const std::u16string& request, const Answer& answer,
                   IComponentDataSource** out) {
  // Held in a unique_ptr so that an early return for an unreadable file frees the state without
  // touching the live count.
  auto object = std::make_unique<AnswerState>();
  object->component = proxy.component;
  object->request = request;
  object->answer = answer;
  // A broken answer gets an object with neither text nor bytes, since GetData fails before it
  // would read them.
  if (answer.kind == AnswerKind::answer && answer.type == 3) {
    object->text = answer.windowsPath;
  } else if (answer.kind == AnswerKind::answer) {
    // An empty path means the bytes came from an answer source or a "generate" line.
    if (answer.file.empty()) {
      object->bytes = answer.bytes;
    } else {
      std::ifstream in(answer.file, std::ios::binary);
      // The file is read again for each request, so one that has vanished since parsing fails here
      // and no answer object is made.
      if (!in) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      object->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (answer.type == 2) object->text = platform::to_utf16(object->bytes);
  }
  ++g_liveObjects;
  *out = &(new AnswerObject{IComponentDataSource{&ReleaseAnswer, &Trap, &GetData}, object.release()})->row;
  return S_OK;
}

HRESULT Request(Operation operation, IVEXAComponentProxyV2* self, const WCHAR* request, const void* parameters,
                IComponentDataSource** answer) {
  const ProxyState* object = reinterpret_cast<ProxyObject*>(self)->state;
  const std::u16string name = request != nullptr ? std::u16string(request) : std::u16string();
  std::vector<uint8_t> block;
  // A non-null block is copied for exactly kRequestParametersSize bytes; RequestData passes null,
  // so its record carries no parameters.
  if (parameters != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(parameters);
    block.assign(bytes, bytes + ::rovan::kRequestParametersSize);
  }
  HRESULT result = S_OK;
  if (answer == nullptr) {
    result = E_POINTER;
  } else {
    *answer = nullptr;
    // A null request name counts as unknown and is recorded as an empty name.
    const auto found = request != nullptr ? object->fixture.answers.find(name) : object->fixture.answers.end();
    if (found == object->fixture.answers.end()) {
      result = kUnknownRequest;
    } else if (found->second.kind == AnswerKind::fail) {
      result = found->second.code;
    } else if (found->second.kind != AnswerKind::none) {
      // When the answer file cannot be read, MakeAnswer's failure code becomes the request's
      // result, and *answer stays null.
      result = MakeAnswer(*object, name, found->second, answer);
    }
  }
  Record(operation, object->component, name, result, std::move(block));
  return result;
}

HRESULT RequestData(IVEXAComponentProxyV2* self, const WCHAR* request, IComponentDataSource** answer) {
  return Request(Operation::request_data, self, request, nullptr, answer);
}

HRESULT RequestDataEx(IVEXAComponentProxyV2* self, const WCHAR* request, const void* parameters,
                      IComponentDataSource** answer) {
  return Request(Operation::request_data_ex, self, request, parameters, answer);
}

}  // namespace

std::optional<ComponentFixture> read_component(const std::filesystem::path& directory, std::u16string_view component) {
  if (!IsFolderName(component)) return std::nullopt;
  const std::filesystem::path folder = directory / platform::to_utf8(component);
  // With no fixture directory set, every component offers no reporting.
  if (directory.empty() || !std::filesystem::is_directory(folder)) return std::nullopt;
  return ParseManifest(folder);
}

void check_fixtures(const std::filesystem::path& directory) {
  // Only subfolders are parsed and plain files are ignored; a subfolder that lacks its answers
  // file throws "cannot be read".
  if (!std::filesystem::is_directory(directory)) Malformed(directory, 0, "no such directory");
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_directory()) ParseManifest(entry.path());
  }
}

void set_answer_source(AnswerSource source) {
  Recorder& r = recorder();
  std::lock_guard hold(r.lock);
  r.source = std::move(source);
}

// Rows are added while the text plus the closing tags stays under `bytes`, so the result reaches
// at least `bytes` and may overshoot by part of one row. With bytes of 28 or less (13 opening plus
// 15 closing characters), no rows are added. Every third rule blocks, and ports run from 1024 to
// 65535.
std::string generated_configuration(size_t bytes) {
  std::string text = "<full><rules>";
  constexpr std::string_view kEnd = "</rules></full>";
  for (size_t n = 0; text.size() + kEnd.size() < bytes; ++n) {
    text += "<rule name=\"rule-" + std::to_string(n) + "\" action=\"" + (n % 3 == 0 ? "block" : "allow") +
            "\" protocol=\"tcp\" remotePort=\"" + std::to_string(1024 + n % 64512) + "\"/>";
  }
  return text.append(kEnd);
}

std::string generated_events(size_t events) {
  std::string text =
      "<full><section path=\"event-registration-settings\" source=\"generated\" sourceName=\"generated\">"
      "<section path=\"events-list\">";
  // With zero events, only the wrapping sections are returned.
  for (size_t n = 0; n < events; ++n) {
    text += "<event name=\"EVENT_" + std::to_string(n) + "\"><a name=\"enabled\" value=\"1\"/></event>";
  }
  return text.append("</section></section></full>");
}

void set_fixture_directory(std::filesystem::path directory) {
  Recorder& r = recorder();
  std::lock_guard hold(r.lock);
  r.directory = std::move(directory);
}

std::vector<Call> calls() {
  Recorder& r = recorder();
  std::lock_guard hold(r.lock);
  return r.calls;
}

void clear_calls() {
  Recorder& r = recorder();
  std::lock_guard hold(r.lock);
  r.calls.clear();
}

size_t live_objects() { return g_liveObjects.load(); }

}  // namespace peers::rovan

extern "C" IVEXAComponentProxyV2* CreateComponentProxyV2(const WCHAR* componentName, int reserved) {
  using namespace peers::rovan;
  const std::u16string component = componentName != nullptr ? std::u16string(componentName) : std::u16string();
  // The int's four bytes are logged as the call's parameters.
  std::vector<uint8_t> argument(sizeof(reserved));
  std::memcpy(argument.data(), &reserved, sizeof(reserved));
  std::optional<ComponentFixture> fixture;
  const AnswerSource source = Source();
  try {
    // Any std::exception, from parsing or from the source, leads to E_FAIL and a null proxy;
    // nullopt leads to S_FALSE.
    fixture = source ? source(component) : read_component(FixtureDirectory(), component);
  } catch (const std::exception& malformed) {
    // A bad manifest, or a source that could not make its answers.
    std::fprintf(stderr, "rovan: %s\n", malformed.what());
    Record(Operation::create, component, {}, E_FAIL, std::move(argument));
    return nullptr;
  }
  if (!fixture) {
    Record(Operation::create, component, {}, S_FALSE, std::move(argument));
    return nullptr;
  }
  // Only slots 0, 6, 8 and 10 are served and every other slot traps, matching the offsets the
  // header asserts.
  auto* object = new ProxyObject{IVEXAComponentProxyV2{&ReleaseProxy, &Trap, &Trap, &Trap, &Trap, &Trap, &QueryActive,
                                                       &Trap, &RequestData, &Trap, &RequestDataEx},
                                 new ProxyState{component, std::move(*fixture)}};
  ++g_liveObjects;
  Record(Operation::create, component, {}, S_OK, std::move(argument));
  return &object->row;
}
