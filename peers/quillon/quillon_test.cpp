// The double against a libcorbel.so loaded as nphost loads it: every Corbel routine is found by
// its export name, the double's and the test's alike.

#include "quillon/quillon.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corbel/driver.h"
#include "km/km.h"
#include "quillon/connection_reply.h"
#include "quillon/name_table.h"
#include "quillon/system_thread.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using peers::quillon::Answer;
using peers::quillon::CorbelRoutines;
using peers::quillon::make_message;
using peers::quillon::NameTable;
using peers::quillon::Quillon;
using peers::quillon::ReceivedMessage;
using peers::quillon::resolved_address;
using peers::quillon::SystemThread;
using platform::seconds;

class QuillonTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // RTLD_NOW binds every symbol at load, so a library with an unresolved dependency fails here
    // instead of on its first call. RTLD_LOCAL keeps its symbols out of the global namespace, so
    // routines are reached only through dlsym on this handle.
    corbel_ = dlopen(QUILLON_TEST_CORBEL_PATH, RTLD_NOW | RTLD_LOCAL);
    // dlerror supplies the loader's own reason, which is printed with the failed assertion.
    ASSERT_NE(corbel_, nullptr) << dlerror();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    // DllInitialize runs before any routine is looked up by a test. started_ is set only after it
    // returns STATUS_SUCCESS, so a failed load or initialisation never leads TearDown to call
    // DllUnload.
    ASSERT_EQ(routine<decltype(DllInitialize)>("DllInitialize")(&service_key), STATUS_SUCCESS);
    started_ = true;
  }

  // Teardown runs in the reverse order of SetUp: DllUnload through the still-open handle, then
  // dlclose, then the kernel fixture.
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(routine<decltype(DllUnload)>("DllUnload")(), STATUS_SUCCESS);
    }
    // A failed dlopen leaves corbel_ null, and dlclose is skipped for it.
    if (corbel_ != nullptr) dlclose(corbel_);
    KernelTest::TearDown();
  }

  // decltype of the header's declaration gives the exact function type, so each call through the
  // returned pointer is checked against Corbel's prototype. A name the library does not export
  // yields the null pointer that dlsym returns.
  template <typename Routine>
  Routine* routine(const char* name) const {
    return reinterpret_cast<Routine*>(lookup(name));
  }

  void* lookup(const char* name) const { return dlsym(corbel_, name); }

  // The resolver is bound to this fixture's handle, so the double calls into the same loaded copy
  // of Corbel that the test drives.
  CorbelRoutines by_name() const {
    return CorbelRoutines::by_name([this](const char* name) { return lookup(name); });
  }

  // Folds two outcomes into one value: the component's status when the query succeeds, or the
  // failing NTSTATUS cast to ULONG. Callers can then compare against either COMPONENT_ACTIVATED or
  // STATUS_NOT_FOUND.
  ULONG component1_status() const {
    // The all-ones start makes a status that the routine never wrote stand out.
    ULONG status = 0xFFFFFFFF;
    const NTSTATUS result = routine<decltype(Component_Mgmt_Get_Status)>("Component_Mgmt_Get_Status")(
        &peers::quillon::kDescriptor, &status);
    return NT_SUCCESS(result) ? status : static_cast<ULONG>(result);
  }

  // What Corbel's senders do for each request: take component 1's routine with a use, call it
  // with the request code, give the use back.
  NTSTATUS call_component1(ULONG code, PVOID request) const {
    // Both out-parameters start null. If the lookup fails, the status is returned before the
    // control routine is called, and no Unlock is made for a use that was never taken.
    ComponentObject* component = nullptr;
    ComponentUserControlFn control = nullptr;
    NTSTATUS status = routine<decltype(Component_Singleton_Get_User_Control)>("Component_Singleton_Get_User_Control")(
        COMPONENT_KMTOUM_SERVER, &component, &control);
    if (!NT_SUCCESS(status)) return status;
    status = control(KmToUmRequestCodeArgument(code), request);
    // The use is given back after the control routine returns, whatever status it gave, and that
    // status is what the caller sees.
    routine<decltype(Component_Unlock)>("Component_Unlock")(&component);
    return status;
  }

  // Every request-kind block goes through the KMTOUM_CODE_REQUEST code.
  NTSTATUS request_component1(KmToUmRequest& request) const { return call_component1(KMTOUM_CODE_REQUEST, &request); }

  // Pairs the query's status with the byte read back, so a failing query can be checked for
  // leaving the answer untouched.
  struct QueryAnswer {
    NTSTATUS status;
    UCHAR subscribed;  // 0x7F when component 1 left it as the sender set it
  };
  // A kind-3 query about `type`.
  QueryAnswer ask_subscribed(ULONG type) const {
    // The block is zeroed so that only the kind and the query fields carry values.
    KmToUmRequest request = {};
    request.kind = KMTOUM_REQUEST_SUBSCRIBER_QUERY;
    request.query.message_type = type;
    // The 0x7F sentinel sits outside the 0 and 1 that a successful answer writes.
    request.query.subscribed = 0x7F;
    const NTSTATUS status = request_component1(request);
    return {status, request.query.subscribed};
  }

  // The pair lives on this stack frame and points into the caller's vectors, so it and both
  // buffers stay valid only for the duration of the call. Passing no response sends a null reply
  // pointer, as a notification would.
  NTSTATUS send(const std::vector<UCHAR>& message, std::vector<UCHAR>* response = nullptr) const {
    KmToUmSendPair pair = {reinterpret_cast<const KmToUmMessageHeader*>(message.data()),
                           response == nullptr ? nullptr : response->data()};
    KmToUmRequest request = {};
    request.kind = KMTOUM_REQUEST_SEND;
    request.send = &pair;
    return request_component1(request);
  }

 private:
  // Null until dlopen succeeds in SetUp.
  void* corbel_ = nullptr;
  // Set only after DllInitialize succeeds.
  bool started_ = false;
};

// A response buffer of `size` bytes, its size field set as the senders set it and the rest 0xEE.
std::vector<UCHAR> response_buffer(ULONG size) {
  // The first 4 bytes hold the buffer's own size in host order. For example, response_buffer(8)
  // gives 8, 0, 0, 0 followed by four 0xEE bytes, and any 0xEE byte still present later was never
  // written.
  std::vector<UCHAR> response(size, 0xEE);
  std::memcpy(response.data(), &size, 4);
  return response;
}

// memcpy reads the u32 without assuming the vector's data is aligned for ULONG.
ULONG size_field(const std::vector<UCHAR>& response) {
  ULONG size;
  std::memcpy(&size, response.data(), 4);
  return size;
}

// Checks the full lifecycle. Install makes component 1 ACTIVATED; uninstall removes it, so its
// status lookup fails with STATUS_NOT_FOUND; a second uninstall reports the same STATUS_NOT_FOUND.
TEST_F(QuillonTest, RegistersAsComponent1ActivatedAndUnregisters) {
  Quillon quillon(by_name());
  EXPECT_FALSE(quillon.installed());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  EXPECT_TRUE(quillon.installed());
  EXPECT_EQ(component1_status(), static_cast<ULONG>(COMPONENT_ACTIVATED));
  EXPECT_EQ(quillon.uninstall(), STATUS_SUCCESS);
  EXPECT_FALSE(quillon.installed());
  EXPECT_EQ(component1_status(), static_cast<ULONG>(STATUS_NOT_FOUND));
  EXPECT_EQ(quillon.uninstall(), STATUS_NOT_FOUND);
}

// The double goes out of scope still installed, and its destructor alone must remove component 1.
TEST_F(QuillonTest, TheDestructorUnregisters) {
  {
    Quillon quillon(by_name());
    ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  }
  EXPECT_EQ(component1_status(), static_cast<ULONG>(STATUS_NOT_FOUND));
}

// While one double holds component 1, another's install collides and leaves it uninstalled. Once
// the first uninstalls, the same second double can install.
TEST_F(QuillonTest, OnlyOneDoubleIsInstalledAtATime) {
  Quillon first(by_name());
  Quillon second(by_name());
  ASSERT_EQ(first.install(), STATUS_SUCCESS);
  EXPECT_EQ(second.install(), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_FALSE(second.installed());
  ASSERT_EQ(first.uninstall(), STATUS_SUCCESS);
  EXPECT_EQ(second.install(), STATUS_SUCCESS);
}

// Component 1 here is registered straight through Corbel, not by a double. The double must refuse
// to displace it, and the test unregisters it itself because no double owns it.
TEST_F(QuillonTest, ARegisteredComponent1IsNotReplaced) {
  const ComponentDescriptor other = {COMPONENT_KMTOUM_SERVER, 0, 0};
  ASSERT_EQ(routine<decltype(Component_Notify_Loaded)>("Component_Notify_Loaded")(&other, nullptr), STATUS_SUCCESS);
  Quillon quillon(by_name());
  EXPECT_EQ(quillon.install(), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_FALSE(quillon.installed());
  EXPECT_EQ(component1_status(), static_cast<ULONG>(COMPONENT_LOADED)) << "the first registration stays";
  EXPECT_EQ(routine<decltype(Component_Notify_Unloaded)>("Component_Notify_Unloaded")(&other), STATUS_SUCCESS);
}

TEST_F(QuillonTest, LookingUpByNameNamesTheMissingExport) {
  // The resolver hides exactly one export and forwards every other name to the real lookup.
  const auto missing = [this](const char* name) -> void* {
    return std::strcmp(name, "Component_Notify_Changed_Status") == 0 ? nullptr : lookup(name);
  };
  try {
    CorbelRoutines::by_name(missing);
    // Reached only if by_name returns instead of throwing.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Corbel does not export Component_Notify_Changed_Status");
  }
}

// A message with 3 payload bytes is 23 bytes long and one with 4 payload bytes is 24, so
// make_message puts a 20-byte head before the payload. The observer sees each full message's size.
TEST_F(QuillonTest, RecordsEveryMessageAndTellsItsObserver) {
  Quillon quillon(by_name());
  std::vector<std::pair<ULONG, size_t>> observed;
  quillon.on_message([&](const ReceivedMessage& m) { observed.emplace_back(m.type, m.bytes.size()); });
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  const auto audit = make_message(KMTOUM_MSG_AUDIT, {1, 2, 3});
  auto response = response_buffer(24);
  const auto resolve = make_message(KMTOUM_MSG_RESOLVE_ADDRESS, {192, 0, 2, 1});
  EXPECT_EQ(send(audit), STATUS_SUCCESS);
  EXPECT_EQ(send(resolve, &response), STATUS_SUCCESS);

  const auto received = quillon.messages();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].type, KMTOUM_MSG_AUDIT);
  EXPECT_EQ(received[0].bytes, audit);
  // The audit was sent with no response buffer, so its recorded response size is 0.
  EXPECT_EQ(received[0].response_size, 0u);
  EXPECT_EQ(received[1].type, KMTOUM_MSG_RESOLVE_ADDRESS);
  EXPECT_EQ(received[1].bytes, resolve);
  // The 24 comes from the size field that response_buffer(24) wrote into the buffer.
  EXPECT_EQ(received[1].response_size, 24u);
  EXPECT_EQ(observed,
            (std::vector<std::pair<ULONG, size_t>>{{KMTOUM_MSG_AUDIT, 23}, {KMTOUM_MSG_RESOLVE_ADDRESS, 24}}));
}

// Types set to true answer 1 and types set to false answer 0. 0x5010003 was never set and also
// answers 0. Each query is recorded in the order it was asked, and none counts as a message.
TEST_F(QuillonTest, AnswersSubscriberQueriesAsSet) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.set_subscribed(KMTOUM_MSG_LEARNING_MODE, true);
  quillon.set_subscribed(KMTOUM_MSG_AUDIT, false);
  struct Case {
    ULONG type;
    UCHAR subscribed;
  };
  for (const Case c : {Case{KMTOUM_MSG_LEARNING_MODE, 1}, Case{KMTOUM_MSG_AUDIT, 0}, Case{0x5010003, 0}}) {
    // Tags any failure inside the loop with the type being checked.
    SCOPED_TRACE(c.type);
    const QueryAnswer answer = ask_subscribed(c.type);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.subscribed, c.subscribed);
  }
  EXPECT_EQ(quillon.subscriber_queries(), (std::vector<ULONG>{KMTOUM_MSG_LEARNING_MODE, KMTOUM_MSG_AUDIT, 0x5010003}));
  EXPECT_TRUE(quillon.messages().empty());
}

// A failure set for a type persists across queries until set_subscribed answers that type again,
// and a later failure replaces an earlier one. A failing query leaves the 0x7F sentinel in place.
TEST_F(QuillonTest, ASubscriberQueryFailsAsSetUntilTheTypeIsAnsweredAgain) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.set_subscribed(KMTOUM_MSG_LEARNING_MODE, true);
  quillon.fail_subscriber_query(KMTOUM_MSG_LEARNING_MODE, STATUS_DEVICE_NOT_READY);
  QueryAnswer answer = ask_subscribed(KMTOUM_MSG_LEARNING_MODE);
  EXPECT_EQ(answer.status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(answer.subscribed, 0x7F) << "the answer untouched";
  quillon.fail_subscriber_query(KMTOUM_MSG_LEARNING_MODE, STATUS_ACCESS_DENIED);
  EXPECT_EQ(ask_subscribed(KMTOUM_MSG_LEARNING_MODE).status, STATUS_ACCESS_DENIED) << "the latest failure";
  quillon.set_subscribed(KMTOUM_MSG_LEARNING_MODE, false);
  answer = ask_subscribed(KMTOUM_MSG_LEARNING_MODE);
  EXPECT_EQ(answer.status, STATUS_SUCCESS) << "answered again";
  EXPECT_EQ(answer.subscribed, 0);

  quillon.fail_subscriber_query(KMTOUM_MSG_LEARNING_MODE, STATUS_ACCESS_DENIED);
  EXPECT_EQ(ask_subscribed(KMTOUM_MSG_AUDIT).status, STATUS_SUCCESS) << "only the type named fails";
  // STATUS_SUCCESS is not a failure, so it is refused with invalid_argument. The refused call
  // queries nothing.
  EXPECT_THROW(quillon.fail_subscriber_query(KMTOUM_MSG_AUDIT, STATUS_SUCCESS), std::invalid_argument);
  // Four queries were made: three about LEARNING_MODE, including the two that failed, and one
  // about AUDIT.
  EXPECT_EQ(quillon.subscriber_queries(), (std::vector<ULONG>{KMTOUM_MSG_LEARNING_MODE, KMTOUM_MSG_LEARNING_MODE,
                                                              KMTOUM_MSG_LEARNING_MODE, KMTOUM_MSG_AUDIT}))
      << "failed queries are recorded too";
}

// Each case breaks exactly one thing. All must return STATUS_INVALID_PARAMETER and leave both the
// message record and the query record empty.
TEST_F(QuillonTest, MalformedRequestsAreRefusedAndRecordedNowhere) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  const auto good = make_message(KMTOUM_MSG_AUDIT, {});
  auto short_message = make_message(KMTOUM_MSG_AUDIT, {});
  // A size field of 19 is one byte less than the 20-byte head that every message carries.
  const ULONG nineteen = 19;
  std::memcpy(short_message.data(), &nineteen, 4);
  auto tiny_response = response_buffer(8);
  // A response size of 3 cannot hold its own 4-byte size field.
  const ULONG three = 3;
  std::memcpy(tiny_response.data(), &three, 4);
  // Shared by the cases whose defect lies elsewhere, so that only the named defect differs from a
  // valid send.
  KmToUmSendPair pair = {reinterpret_cast<const KmToUmMessageHeader*>(good.data()), nullptr};

  struct Case {
    const char* why;
    // std::function lets lambdas with different captures share one array.
    std::function<NTSTATUS()> run;
  };
  const Case cases[] = {
      {"a descriptor for a request code",
       [&] {
         KmToUmRequest request = {};
         request.send = &pair;
         // Calls the double's control routine directly, passing a descriptor pointer where a
         // request code is expected.
         return Quillon::user_control(&peers::quillon::kDescriptor, &request);
       }},
      {"request code 3",
       [&] {
         KmToUmRequest request = {};
         request.send = &pair;
         // 3 is none of the request codes used elsewhere here.
         return call_component1(3, &request);
       }},
      {"no request block", [&] { return Quillon::user_control(nullptr, nullptr); }},
      {"another kind",
       [&] {
         KmToUmRequest request = {};
         request.kind = 1;
         request.send = &pair;
         return request_component1(request);
       }},
      {"a send without its pair",
       [&] {
         // A zeroed block leaves the send pointer null.
         KmToUmRequest request = {};
         return request_component1(request);
       }},
      {"a message shorter than its head", [&] { return send(short_message); }},
      {"a response that cannot hold its size field", [&] { return send(good, &tiny_response); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.run(), STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(quillon.messages().empty());
  EXPECT_TRUE(quillon.subscriber_queries().empty());
}

// Describes one scripted answer to type 0x8010002, sent with a 12-byte buffer: the expected
// status, the size field afterwards and the 8 bytes after it.
struct AnswerCase {
  const char* why;
  Answer answer;
  NTSTATUS expected;
  ULONG size_field;
  std::vector<UCHAR> after_size_field;  // the rest of a 12-byte response
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.why; }

class QuillonAnswerTest : public QuillonTest, public ::testing::WithParamInterface<AnswerCase> {};

// The 12-byte buffer leaves 8 bytes after the size field. That is why a 10-byte payload is cut to
// its first 8 bytes and a 3-byte payload leaves five 0xEE bytes.
TEST_P(QuillonAnswerTest, AnswersAsScripted) {
  const AnswerCase& c = GetParam();
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  // Queues one answer for this type. The single send below consumes it.
  quillon.script(0x8010002, c.answer);
  auto response = response_buffer(12);
  EXPECT_EQ(send(make_message(0x8010002, {}), &response), c.expected);
  EXPECT_EQ(size_field(response), c.size_field);
  EXPECT_EQ(std::vector<UCHAR>(response.begin() + 4, response.end()), c.after_size_field);
}

// The names are built from the case index, because gtest names allow only letters, digits and
// underscores, and the why strings contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Modes, QuillonAnswerTest,
    ::testing::Values(AnswerCase{"immediate: the payload after the size field",
                                 Answer::immediate({1, 2, 3}),
                                 STATUS_SUCCESS,
                                 12,
                                 {1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                      AnswerCase{"immediate: a payload cut to the buffer",
                                 Answer::immediate({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                                 STATUS_SUCCESS,
                                 12,
                                 {1, 2, 3, 4, 5, 6, 7, 8}},
                      AnswerCase{"late: the same, later",
                                 Answer::late(seconds(2), {4}),
                                 STATUS_SUCCESS,
                                 12,
                                 {4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                      AnswerCase{"failure: the status, the buffer untouched", Answer::failure(STATUS_ACCESS_DENIED),
                                 STATUS_ACCESS_DENIED, 12, std::vector<UCHAR>(8, 0xEE)},
                      AnswerCase{"wrong size: the payload and another size",
                                 Answer::wrong_size(16, {5, 6}),
                                 STATUS_SUCCESS,
                                 16,
                                 {5, 6, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}),
    [](const ::testing::TestParamInfo<AnswerCase>& case_info) { return "case" + std::to_string(case_info.index); });

// The two scripts for 0x8010002 are consumed in the order they were queued. 0x8010003 has no
// script, and 0x8010002 has none left on its third send, so both fall to the default.
TEST_F(QuillonTest, ScriptsArePerTypeAndInOrderAndTheDefaultAnswersTheRest) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.script(0x8010002, Answer::failure(STATUS_ACCESS_DENIED));
  quillon.script(0x8010002, Answer::failure(STATUS_CANCELLED));
  quillon.set_default_answer(Answer::failure(STATUS_END_OF_FILE));
  EXPECT_EQ(send(make_message(0x8010003, {})), STATUS_END_OF_FILE);
  EXPECT_EQ(send(make_message(0x8010002, {})), STATUS_ACCESS_DENIED);
  EXPECT_EQ(send(make_message(0x8010002, {})), STATUS_CANCELLED);
  EXPECT_EQ(send(make_message(0x8010002, {})), STATUS_END_OF_FILE);
}

// The order of precedence is: a queued script, then the type's responder, then the default answer.
// Passing nullptr to respond removes the responder.
TEST_F(QuillonTest, AResponderAnswersItsTypeWhenNoScriptedAnswerIsLeft) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  std::vector<std::vector<UCHAR>> seen;
  quillon.respond(0x8010002, [&](const ReceivedMessage& message) {
    seen.push_back(message.bytes);
    return Answer::failure(STATUS_ACCESS_DENIED);
  });
  quillon.script(0x8010002, Answer::failure(STATUS_CANCELLED));
  quillon.set_default_answer(Answer::failure(STATUS_END_OF_FILE));
  const auto message = make_message(0x8010002, {7});

  EXPECT_EQ(send(message), STATUS_CANCELLED) << "a scripted answer comes first";
  EXPECT_EQ(send(message), STATUS_ACCESS_DENIED);
  EXPECT_EQ(send(make_message(0x8010003, {})), STATUS_END_OF_FILE) << "other types keep the default";
  quillon.respond(0x8010002, nullptr);
  EXPECT_EQ(send(message), STATUS_END_OF_FILE);
  // The responder saw only one message. The scripted answer bypassed it, and after its removal the
  // default answered.
  EXPECT_EQ(seen, std::vector<std::vector<UCHAR>>{message});
}

// The responder runs inside component 1's control routine while the send is still in progress, and
// it re-enters that routine through ask_subscribed. The send must complete without deadlock.
TEST_F(QuillonTest, AResponderMayCallCorbelWhileItsSenderWaits) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.set_subscribed(KMTOUM_MSG_LEARNING_MODE, true);
  // The responder asks component 1 a question through Corbel, as the client's answer may
  // depend on what Corbel says, and answers with what it learnt.
  quillon.respond(0x5010003, [&](const ReceivedMessage&) {
    const QueryAnswer answer = ask_subscribed(KMTOUM_MSG_LEARNING_MODE);
    return Answer::immediate({static_cast<UCHAR>(answer.status), answer.subscribed});
  });
  auto response = response_buffer(8);
  EXPECT_EQ(send(make_message(0x5010003, {}), &response), STATUS_SUCCESS);
  // Reading the bytes: size 8, then 0 as the low byte of STATUS_SUCCESS, 1 for subscribed, and the
  // two untouched 0xEE bytes.
  EXPECT_EQ(response, (std::vector<UCHAR>{8, 0, 0, 0, 0, 1, 0xEE, 0xEE}));
  EXPECT_EQ(quillon.subscriber_queries(), std::vector<ULONG>{KMTOUM_MSG_LEARNING_MODE});
}

// A name-resolution request as Corbel lays it out: the name's length, offset 0 and the data
// area's size after the head, then the name (a data area of 1 byte for a shorter name).
std::vector<UCHAR> resolve_request(std::u16string_view name) {
  // The length is in bytes, at 2 per UTF-16 unit. For example, u"slow" gives length 8, data size
  // 8, a 20-byte payload and a 40-byte message. The empty name gives length 0 and a data area of 1
  // byte, so the payload is 13 bytes.
  const auto length = static_cast<ULONG>(name.size() * 2);
  const ULONG data_size = length < 2 ? 1 : length;
  // The zero fill leaves the offset field at payload byte 4 as 0.
  std::vector<UCHAR> payload(12 + data_size, 0);
  std::memcpy(payload.data(), &length, 4);
  std::memcpy(payload.data() + 8, &data_size, 4);
  std::memcpy(payload.data() + 12, name.data(), length);
  return make_message(KMTOUM_MSG_RESOLVE_ADDRESS, payload);
}

// The name cases share one table and a reply buffer of kResolveReplySize bytes. That size is 24,
// since untouched replies here keep 24 in the size field.
struct NameCase {
  const char* why;
  std::vector<UCHAR> request;
  NTSTATUS expected;
  ULONG size_field;
  ULONG address;  // the reply's u32 at byte 20; 0xEEEEEEEE untouched
  // The virtual time the send should take. Only the late entry expects a nonzero value.
  platform::Time delay = 0;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.why; }

class QuillonNameTableTest : public QuillonTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(QuillonNameTableTest, AnswersNameRequestsFromItsTable) {
  const NameCase& c = GetParam();
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  NameTable table;
  table.add(u"fileserver", 0xC0000207)
      .add(u"FILESERVER", 0xC0000208)
      .add(u"", 0x0A000001)
      .add(u"slow", Answer::late(seconds(3), resolved_address(0xC0000209)))
      .add(u"refused", Answer::failure(STATUS_ACCESS_DENIED))
      .add(u"resized", Answer::wrong_size(20, resolved_address(0xC000020A)));
  // responder() is taken before the next add, so the name added afterwards must not be found.
  quillon.respond(KMTOUM_MSG_RESOLVE_ADDRESS, table.responder());
  table.add(u"added later", 1);  // the responder kept a copy
  auto response = response_buffer(peers::quillon::kResolveReplySize);
  // Read from the fixture's virtual clock. Only the late answer should move it during the send.
  const ULONGLONG start = KeQueryInterruptTime();

  EXPECT_EQ(send(c.request, &response), c.expected);
  EXPECT_EQ(size_field(response), c.size_field);
  ULONG address;
  std::memcpy(&address, response.data() + 20, 4);
  EXPECT_EQ(address, c.address);
  EXPECT_EQ(KeQueryInterruptTime() - start, c.delay);
}

// Overwrites one u32 at byte `at` in a copy of the request. The payload starts after the 20-byte
// head, so byte 20 is the name length and byte 24 is its offset.
std::vector<UCHAR> with_name_field(std::vector<UCHAR> request, size_t at, ULONG value) {
  std::memcpy(request.data() + at, &value, 4);
  return request;
}

INSTANTIATE_TEST_SUITE_P(
    Names, QuillonNameTableTest,
    ::testing::Values(NameCase{"a known name", resolve_request(u"fileserver"), STATUS_SUCCESS, 24, 0xC0000207},
                      NameCase{"names differ by case", resolve_request(u"FILESERVER"), STATUS_SUCCESS, 24, 0xC0000208},
                      NameCase{"the empty name", resolve_request(u""), STATUS_SUCCESS, 24, 0x0A000001},
                      NameCase{"late", resolve_request(u"slow"), STATUS_SUCCESS, 24, 0xC0000209, seconds(3)},
                      NameCase{"a failure", resolve_request(u"refused"), STATUS_ACCESS_DENIED, 24, 0xEEEEEEEE},
                      NameCase{"a reply of another size", resolve_request(u"resized"), STATUS_SUCCESS, 20, 0xC000020A},
                      NameCase{"an unknown name", resolve_request(u"added later"), STATUS_NOT_FOUND, 24, 0xEEEEEEEE},
                      NameCase{"a request without its name fields",
                               make_message(KMTOUM_MSG_RESOLVE_ADDRESS, {1, 0, 0, 0}), STATUS_INVALID_PARAMETER, 24,
                               0xEEEEEEEE},
                      NameCase{"a name past the message", with_name_field(resolve_request(u"fileserver"), 20, 22),
                               STATUS_INVALID_PARAMETER, 24, 0xEEEEEEEE},
                      NameCase{"a name offset past the message",
                               with_name_field(resolve_request(u"fileserver"), 24, 0xFFFFFFF0),
                               STATUS_INVALID_PARAMETER, 24, 0xEEEEEEEE},
                      NameCase{"a name of odd length", with_name_field(resolve_request(u"fileserver"), 20, 19),
                               STATUS_INVALID_PARAMETER, 24, 0xEEEEEEEE}),
    [](const ::testing::TestParamInfo<NameCase>& case_info) { return "case" + std::to_string(case_info.index); });

// A held answer keeps the sender blocked even after an hour of virtual time. Only release_held
// completes it, with the answer it is given.
TEST_F(QuillonTest, ANameTheClientNeverAnswersHoldsItsSender) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.respond(KMTOUM_MSG_RESOLVE_ADDRESS, NameTable().add(u"silent", Answer::held()).responder());
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  auto response = response_buffer(peers::quillon::kResolveReplySize);
  // The sender runs on its own thread, and run_until_idle lets it reach its wait before time
  // advances.
  SystemThread sender([&] { result = send(resolve_request(u"silent"), &response); });
  run_until_idle();
  advance(seconds(3600));
  EXPECT_FALSE(sender.finished());
  EXPECT_EQ(quillon.held_count(), 1u);
  quillon.release_held(Answer::immediate(resolved_address(0x7F000001)));
  sender.join();
  EXPECT_EQ(result, STATUS_SUCCESS);
  // The address is stored in host order, so its low byte is at reply byte 20 and its high byte is
  // at byte 23.
  EXPECT_EQ(response[20], 0x01);
  EXPECT_EQ(response[23], 0x7F);
}

// One time unit before the 10-second delay the sender is still blocked. It finishes at exactly
// start plus 10 seconds of virtual time.
TEST_F(QuillonTest, ALateAnswerWaitsItsDelayOfVirtualTimeOnTheSendersThread) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.set_default_answer(Answer::late(seconds(10)));
  const ULONGLONG start = KeQueryInterruptTime();
  std::atomic<ULONGLONG> answered_at{0};
  SystemThread sender([&] {
    send(make_message(KMTOUM_MSG_AUDIT, {}));
    answered_at = KeQueryInterruptTime();
  });
  run_until_idle();
  advance(seconds(10) - 1);
  EXPECT_FALSE(sender.finished());
  sender.join();
  EXPECT_EQ(answered_at, start + seconds(10));
}

// Held senders are released first in, first out, one per release_held call.
TEST_F(QuillonTest, HeldSendersWaitForTheirReleaseInOrder) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.set_default_answer(Answer::held());
  std::atomic<NTSTATUS> first{STATUS_PENDING};
  std::atomic<NTSTATUS> second{STATUS_PENDING};
  auto first_response = response_buffer(8);
  SystemThread first_sender([&] { first = send(make_message(KMTOUM_MSG_AUDIT, {1}), &first_response); });
  run_until_idle();
  SystemThread second_sender([&] { second = send(make_message(KMTOUM_MSG_AUDIT, {2})); });
  run_until_idle();
  EXPECT_EQ(quillon.held_count(), 2u);
  advance(seconds(3600));
  EXPECT_FALSE(first_sender.finished());
  EXPECT_FALSE(second_sender.finished());

  quillon.release_held(Answer::wrong_size(4, {9}));
  first_sender.join();
  EXPECT_EQ(first, STATUS_SUCCESS);
  // wrong_size(4, {9}) writes 4 as the size field and 9 as the first payload byte. The remaining
  // bytes keep 0xEE.
  EXPECT_EQ(first_response, (std::vector<UCHAR>{4, 0, 0, 0, 9, 0xEE, 0xEE, 0xEE}));
  EXPECT_FALSE(second_sender.finished());
  EXPECT_EQ(quillon.held_count(), 1u);
  // A held answer cannot be used to release a sender, so it is refused with invalid_argument and
  // the second sender stays held.
  EXPECT_THROW(quillon.release_held(Answer::held()), std::invalid_argument);
  quillon.release_held(Answer::failure(STATUS_ACCESS_DENIED));
  second_sender.join();
  EXPECT_EQ(second, STATUS_ACCESS_DENIED);
  // With no sender left held, a release is a logic_error.
  EXPECT_THROW(quillon.release_held(Answer::immediate()), std::logic_error);
}

// The sender's thread is owned outside the double's scope, so it can be joined after the
// destructor has completed its send with STATUS_CANCELLED. Component 1 is gone afterwards.
TEST_F(QuillonTest, TheDestructorCancelsHeldSendersBeforeItUnregisters) {
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::unique_ptr<SystemThread> sender;
  {
    Quillon quillon(by_name());
    ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
    quillon.set_default_answer(Answer::held());
    sender = std::make_unique<SystemThread>([&] { result = send(make_message(KMTOUM_MSG_AUDIT, {})); });
    run_until_idle();
    ASSERT_EQ(quillon.held_count(), 1u);
  }
  sender->join();
  EXPECT_EQ(result, STATUS_CANCELLED);
  EXPECT_EQ(component1_status(), static_cast<ULONG>(STATUS_NOT_FOUND));
}

// An asynchronous send as Corbel's senders prepare it: a zeroed block with its event initialised,
// the message, and a reply buffer of `reply_size` bytes (none for 0) filled as response_buffer
// fills it. Flags are read as the sender reads them, interlocked.
struct AsyncSend {
  // The block points into these vectors, which is why copying is deleted: a copy's block would
  // still point into the original's buffers.
  std::vector<UCHAR> message;
  std::vector<UCHAR> reply;
  KmToUmTransportBlock block = {};

  AsyncSend(std::vector<UCHAR> bytes, ULONG reply_size) : message(std::move(bytes)) {
    if (reply_size != 0) reply = response_buffer(reply_size);
    prepare();
  }
  AsyncSend(const AsyncSend&) = delete;
  AsyncSend& operator=(const AsyncSend&) = delete;

  // The block as a sender hands it over, again (a block reused for another send).
  void prepare() {
    // The whole block is zeroed before the event is initialised, because zeroing afterwards would
    // wipe the event. Zeroing also clears the flags left by an earlier send on the same block.
    block = {};
    KeInitializeEvent(&block.reply_event, NotificationEvent, FALSE);
    block.message = reinterpret_cast<KmToUmMessageHeader*>(message.data());
    block.reply = reply.empty() ? nullptr : reply.data();
  }

  // The double writes an asynchronous send's number as a u64 at byte 8 of the message head. A send
  // it refuses, or never sees, reads 0 here.
  ULONG64 number() const {
    ULONG64 number;
    std::memcpy(&number, message.data() + 8, sizeof number);
    return number;
  }
  // Sequentially consistent atomic loads read the flags as the interlocked writes set them.
  bool waiting() const { return __atomic_load_n(&block.waiter_active, __ATOMIC_SEQ_CST) != 0; }
  bool arrived() const { return __atomic_load_n(&block.reply_arrived, __ATOMIC_SEQ_CST) != 0; }
  bool signalled() { return KeReadStateEvent(&block.reply_event) != 0; }
};

// A response buffer as the answer leaves it: its size field, then `payload`, then 0xEE to `size`.
std::vector<UCHAR> filled_reply(ULONG size, ULONG size_field, const std::vector<UCHAR>& payload) {
  auto reply = response_buffer(size);
  std::memcpy(reply.data(), &size_field, 4);
  std::copy(payload.begin(), payload.end(), reply.begin() + 4);
  return reply;
}

// Each case scripts one answer to type 0x2010001, sends it asynchronously with a 2-byte payload,
// and checks the block and the reply when the call returns.
struct AsyncAnswerCase {
  const char* why;
  Answer answer;
  ULONG reply_size;  // 0: a notification
  NTSTATUS expected;
  bool waiter_kept;  // reply_registered, and the reply arrived before the call returned
  std::vector<UCHAR> reply;
};

void PrintTo(const AsyncAnswerCase& c, std::ostream* out) { *out << c.why; }

class QuillonAsyncAnswerTest : public QuillonTest, public ::testing::WithParamInterface<AsyncAnswerCase> {};

// An answer given at once completes the waiter before the call returns: reply_registered is 1, the
// reply has arrived, the event is signalled and the waiter is no longer active. A failure is
// returned as the call's status and registers nothing.
TEST_P(QuillonAsyncAnswerTest, AnswersAtOnceOrFailsTheSend) {
  const AsyncAnswerCase& c = GetParam();
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.script(0x2010001, c.answer);
  AsyncSend send(make_message(0x2010001, {1, 2}), c.reply_size);

  EXPECT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &send.block), c.expected);
  EXPECT_EQ(send.block.reply_registered, c.waiter_kept ? 1 : 0);
  EXPECT_EQ(send.arrived(), c.waiter_kept);
  EXPECT_EQ(send.signalled(), c.waiter_kept);
  EXPECT_FALSE(send.waiting());
  // reply_status stays STATUS_SUCCESS even for the failure case, whose status comes back only as
  // the call's return value.
  EXPECT_EQ(send.block.reply_status, STATUS_SUCCESS);
  EXPECT_EQ(send.reply, c.reply);
  // No case leaves a waiter behind in the double.
  EXPECT_EQ(quillon.waiter_count(), 0u);
  const auto received = quillon.messages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].request_code, KMTOUM_CODE_SEND_ASYNC);
  EXPECT_EQ(received[0].response_size, c.reply_size);
}

using peers::quillon::connection_reply;
using peers::quillon::ConnectionVerdict;
using peers::quillon::kConnectionReplySize;

INSTANTIATE_TEST_SUITE_P(
    Modes, QuillonAsyncAnswerTest,
    ::testing::Values(
        AsyncAnswerCase{"immediate: the reply before the call returns", Answer::immediate({1, 2, 3}), 8, STATUS_SUCCESS,
                        true, filled_reply(8, 8, {1, 2, 3})},
        AsyncAnswerCase{"wrong size: the payload and another size", Answer::wrong_size(4, {9}), 8, STATUS_SUCCESS, true,
                        filled_reply(8, 4, {9})},
        AsyncAnswerCase{"failure: the send fails and nothing waits", Answer::failure(STATUS_ACCESS_DENIED), 8,
                        STATUS_ACCESS_DENIED, false, filled_reply(8, 8, {})},
        AsyncAnswerCase{"a notification: nothing waits", Answer::immediate({1}), 0, STATUS_SUCCESS, false, {}},
        AsyncAnswerCase{"a reply asking to drop", Answer::immediate(connection_reply(ConnectionVerdict::drop)),
                        kConnectionReplySize, STATUS_SUCCESS, true,
                        filled_reply(kConnectionReplySize, kConnectionReplySize,
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0})},
        AsyncAnswerCase{"a reply allowing without the check",
                        Answer::immediate(connection_reply(ConnectionVerdict::allow_without_check)),
                        kConnectionReplySize, STATUS_SUCCESS, true,
                        filled_reply(kConnectionReplySize, kConnectionReplySize,
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        AsyncAnswerCase{"a reply asking neither", Answer::immediate(connection_reply(ConnectionVerdict::neither)),
                        kConnectionReplySize, STATUS_SUCCESS, true,
                        filled_reply(kConnectionReplySize, kConnectionReplySize, std::vector<UCHAR>(18, 0))}),
    [](const ::testing::TestParamInfo<AsyncAnswerCase>& case_info) {
      return "case" + std::to_string(case_info.index);
    });

// Asynchronous sends are numbered 1, 2, 3 in the order they are sent, across types. The
// synchronous send in between neither gets a number nor uses one up.
TEST_F(QuillonTest, NumbersAsynchronousMessagesInTheirHeaders) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  std::vector<ULONG64> seen_by_responder;
  quillon.respond(0x2000002, [&](const ReceivedMessage& message) {
    seen_by_responder.push_back(message.number);
    return Answer::immediate();
  });
  AsyncSend first(make_message(0x2000002, {}), 0);
  AsyncSend second(make_message(0x2000003, {}), 8);
  const auto synchronous = make_message(0x2000002, {});
  AsyncSend third(make_message(0x2000002, {}), 0);

  ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &first.block), STATUS_SUCCESS);
  ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &second.block), STATUS_SUCCESS);
  ASSERT_EQ(send(synchronous), STATUS_SUCCESS);
  ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &third.block), STATUS_SUCCESS);

  EXPECT_EQ(first.number(), 1u);
  EXPECT_EQ(second.number(), 2u);
  EXPECT_EQ(third.number(), 3u);
  const auto received = quillon.messages();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].bytes, first.message);
  EXPECT_EQ(received[1].number, 2u);
  EXPECT_EQ(received[2].request_code, KMTOUM_CODE_REQUEST);
  EXPECT_EQ(received[2].number, 0u);
  EXPECT_EQ(received[2].bytes, synchronous) << "a synchronous message is not numbered";
  // The responder covers only 0x2000002, so it sees the first send, the synchronous send with
  // number 0 and the third send. The second send is of another type and does not reach it.
  EXPECT_EQ(seen_by_responder, (std::vector<ULONG64>{1, 0, 3}));
}

// Scripted with a late answer, the asynchronous send returns at once and keeps its waiter. A timer
// delivers the reply at exactly 5 seconds of virtual time.
TEST_F(QuillonTest, ALateReplyComesFromATimerAfterItsDelay) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.script(0x2010001, Answer::late(seconds(5), connection_reply(ConnectionVerdict::drop)));
  AsyncSend send(make_message(0x2010001, {}), kConnectionReplySize);
  const ULONGLONG start = KeQueryInterruptTime();
  std::atomic<NTSTATUS> sent{STATUS_PENDING};
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  std::atomic<ULONGLONG> woken_at{0};
  SystemThread sender([&] {
    sent = call_component1(KMTOUM_CODE_SEND_ASYNC, &send.block);
    LARGE_INTEGER timeout;
    // A negative QuadPart is a relative timeout, here 30 seconds.
    timeout.QuadPart = -seconds(30);
    waited = KeWaitForSingleObject(&send.block.reply_event, Executive, KernelMode, FALSE, &timeout);
    woken_at = KeQueryInterruptTime();
  });
  run_until_idle();
  EXPECT_EQ(sent, STATUS_SUCCESS);
  EXPECT_EQ(send.block.reply_registered, 1);
  EXPECT_TRUE(send.waiting());
  EXPECT_EQ(quillon.waiter_count(), 1u);
  advance(seconds(5) - 1);
  EXPECT_FALSE(send.arrived());
  sender.join();
  run_until_idle();  // the timer's DPC clears waiter_active after it wakes the sender

  EXPECT_EQ(waited, STATUS_SUCCESS);
  EXPECT_EQ(woken_at, start + seconds(5));
  EXPECT_TRUE(send.arrived());
  EXPECT_FALSE(send.waiting());
  EXPECT_EQ(send.block.reply_status, STATUS_SUCCESS);
  EXPECT_EQ(send.reply[20], 1);
  EXPECT_EQ(quillon.waiter_count(), 0u);
  // Once the reply has been delivered, the waiter is gone, so the cancel finds nothing and records
  // nothing.
  EXPECT_EQ(call_component1(KMTOUM_CODE_CANCEL_WAITER, &send.block), STATUS_NOT_FOUND) << "the reply came first";
  EXPECT_TRUE(quillon.cancelled().empty());
}

// A held reply lets the sender's 30-second wait time out while the waiter stays active. A cancel
// removes the waiter and records the send's number 1, and the later release is dropped without
// touching the block or its buffer.
TEST_F(QuillonTest, AReplyThatNeverComesLeavesTheWaiterUntilCancelledAndALaterOneIsDropped) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.script(0x2010001, Answer::held());
  AsyncSend send(make_message(0x2010001, {}), kConnectionReplySize);
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  SystemThread sender([&] {
    ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &send.block), STATUS_SUCCESS);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -seconds(30);
    waited = KeWaitForSingleObject(&send.block.reply_event, Executive, KernelMode, FALSE, &timeout);
  });
  run_until_idle();
  advance(seconds(30));
  sender.join();
  EXPECT_EQ(waited, STATUS_TIMEOUT);
  EXPECT_TRUE(send.waiting());
  EXPECT_EQ(quillon.held_count(), 1u);

  EXPECT_EQ(call_component1(KMTOUM_CODE_CANCEL_WAITER, &send.block), STATUS_SUCCESS);
  EXPECT_FALSE(send.waiting());
  EXPECT_EQ(quillon.waiter_count(), 0u);
  EXPECT_EQ(quillon.cancelled(), std::vector<ULONG64>{1});
  // The second cancel finds no waiter.
  EXPECT_EQ(call_component1(KMTOUM_CODE_CANCEL_WAITER, &send.block), STATUS_NOT_FOUND);

  quillon.release_held(Answer::immediate(connection_reply(ConnectionVerdict::drop)));
  EXPECT_EQ(quillon.held_count(), 0u);
  EXPECT_FALSE(send.arrived());
  EXPECT_FALSE(send.signalled());
  EXPECT_EQ(send.reply, response_buffer(kConnectionReplySize));
}

// The first send gets the 5-second late answer and is cancelled at 2 seconds. The block is then
// reprepared and sent again, and that second send is held. The first send's timer must not deliver
// into the reused block.
TEST_F(QuillonTest, ACancelledLateReplyIsDroppedEvenWhenItsBlockServesAnotherSend) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.script(0x2010001, Answer::late(seconds(5), {1}));
  quillon.script(0x2010001, Answer::held());
  AsyncSend send(make_message(0x2010001, {}), 8);
  ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &send.block), STATUS_SUCCESS);
  advance(seconds(2));
  ASSERT_EQ(call_component1(KMTOUM_CODE_CANCEL_WAITER, &send.block), STATUS_SUCCESS);
  send.prepare();
  ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &send.block), STATUS_SUCCESS);

  advance(seconds(10));
  EXPECT_FALSE(send.arrived()) << "the first send's reply must not complete the second's waiter";
  EXPECT_TRUE(send.waiting());
  // After 12 seconds the buffer is still untouched, so the first send's reply never reached it.
  EXPECT_EQ(send.reply, response_buffer(8));
  quillon.release_held(Answer::immediate({2}));
  EXPECT_TRUE(send.arrived());
  EXPECT_EQ(send.reply, filled_reply(8, 8, {2}));
  // Only the first send's number is recorded as cancelled.
  EXPECT_EQ(quillon.cancelled(), std::vector<ULONG64>{1});
}

// A failure released to an asynchronous waiter still marks the reply as arrived and signals the
// event. The failure is carried in reply_status, and the buffer is left untouched.
TEST_F(QuillonTest, AReleasedFailureIsAFailedReply) {
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.set_default_answer(Answer::held());
  AsyncSend send(make_message(0x2010001, {}), 8);
  ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &send.block), STATUS_SUCCESS);
  quillon.release_held(Answer::failure(STATUS_IO_TIMEOUT));
  EXPECT_TRUE(send.arrived());
  EXPECT_TRUE(send.signalled());
  EXPECT_EQ(send.block.reply_status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(send.reply, response_buffer(8));
}

// Each case breaks one thing and must be refused without recording a message, a waiter or a
// cancellation. The single recorded message and waiter belong to kept.
TEST_F(QuillonTest, MalformedAsynchronousRequestsAreRefusedAndRecordedNowhere) {
  AsyncSend kept(make_message(0x2010001, {}), 8);  // outlives the double, which completes it
  Quillon quillon(by_name());
  ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
  quillon.set_default_answer(Answer::held());
  // kept's waiter stays registered, which makes resending its block a refused case below.
  ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &kept.block), STATUS_SUCCESS);
  AsyncSend no_message(make_message(0x2010001, {}), 8);
  // The block's message pointer is cleared after prepare set it.
  no_message.block.message = nullptr;
  AsyncSend short_message(make_message(0x2010001, {}), 8);
  const ULONG nineteen = 19;
  std::memcpy(short_message.message.data(), &nineteen, 4);
  AsyncSend tiny_reply(make_message(0x2010001, {}), 8);
  const ULONG three = 3;
  std::memcpy(tiny_reply.reply.data(), &three, 4);
  AsyncSend never_sent(make_message(0x2010001, {}), 8);

  struct Case {
    const char* why;
    ULONG code;
    PVOID block;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"no message", KMTOUM_CODE_SEND_ASYNC, &no_message.block, STATUS_INVALID_PARAMETER},
      {"a message shorter than its head", KMTOUM_CODE_SEND_ASYNC, &short_message.block, STATUS_INVALID_PARAMETER},
      {"a reply that cannot hold its size field", KMTOUM_CODE_SEND_ASYNC, &tiny_reply.block, STATUS_INVALID_PARAMETER},
      {"a block whose waiter is kept", KMTOUM_CODE_SEND_ASYNC, &kept.block, STATUS_INVALID_PARAMETER},
      {"a cancel without its block", KMTOUM_CODE_CANCEL_WAITER, nullptr, STATUS_INVALID_PARAMETER},
      {"a cancel of a block never sent", KMTOUM_CODE_CANCEL_WAITER, &never_sent.block, STATUS_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(call_component1(c.code, c.block), c.expected);
  }
  EXPECT_EQ(quillon.messages().size(), 1u);
  EXPECT_EQ(quillon.waiter_count(), 1u);
  EXPECT_TRUE(kept.waiting());
  // The refused send was never numbered.
  EXPECT_EQ(short_message.number(), 0u);
  EXPECT_TRUE(quillon.cancelled().empty());
}

// Both AsyncSend objects outlive the double. Its destructor must complete the held waiter and the
// late waiter alike with STATUS_CANCELLED and leave their buffers untouched.
TEST_F(QuillonTest, TheDestructorCompletesKeptWaitersWithACancelledReply) {
  AsyncSend held(make_message(0x2010001, {}), 8);
  AsyncSend late(make_message(0x2010001, {}), 8);
  {
    Quillon quillon(by_name());
    ASSERT_EQ(quillon.install(), STATUS_SUCCESS);
    quillon.script(0x2010001, Answer::held());
    quillon.script(0x2010001, Answer::late(seconds(100), {1}));
    ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &held.block), STATUS_SUCCESS);
    ASSERT_EQ(call_component1(KMTOUM_CODE_SEND_ASYNC, &late.block), STATUS_SUCCESS);
  }
  // Both waiters are checked the same way: arrived, signalled, no longer waiting, with a cancelled
  // status and the buffer as it was sent.
  for (AsyncSend* send : {&held, &late}) {
    EXPECT_TRUE(send->arrived());
    EXPECT_TRUE(send->signalled());
    EXPECT_FALSE(send->waiting());
    EXPECT_EQ(send->block.reply_status, STATUS_CANCELLED);
    EXPECT_EQ(send->reply, response_buffer(8));
  }
  advance(seconds(200));  // no timer of the double is left to fire
  EXPECT_EQ(late.reply, response_buffer(8));
}

}  // namespace
