/*
 * Exercises a composite stream handler that runs scripted sub-handlers over each stream, reaching
 * it only through the callbacks it exposes for stream create, data and close. The fixture builds
 * each chunk as a fresh data item and offers it in one direction with its flags. It then compares
 * what each ScriptedHandler was shown with what reached the parent RecordingStream. Sub-handlers
 * and streams live in fixture-owned deques; TearDown closes every stream still open, releases the
 * composite and requires its allocator tags to show no live objects. Parameterised suites cover
 * single decisions, creation answers that end the walk and random seeds, and a last test removes a
 * sub-handler from another thread while six streams carry data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "km/dispatcher.h"
#include "km/thread.h"
#include "testing/common/mem_test_support.h"
#include "testing/common/system_threads.h"
#include "testing/stream_harness/random_streams.h"
#include "testing/stream_harness/scripted_handler.h"
#include "testing/stream_harness/stream_record.h"
#include "trafficflt/ff_stream.h"

namespace {

using stream_testing::abandon;
using stream_testing::block;
using stream_testing::CreateAnswer;
using stream_testing::DataAnswer;
using stream_testing::DataCall;
using stream_testing::EndMarker;
using stream_testing::fail;
using stream_testing::more_data;
using stream_testing::permit;
using stream_testing::random_connection;
using stream_testing::random_permit_or_wait;
using stream_testing::RandomConnection;
using stream_testing::RecordingStream;
using stream_testing::ScriptedHandler;
using stream_testing::StreamEvent;

// Direction arguments for feed: a chunk built from kIn carries 1 in its direction byte, and one
// built from kOut carries 0.
constexpr bool kIn = true;
constexpr bool kOut = false;

// Objects of the composite's allocators that exist now.
uint64_t live(const char (&tag)[5]) {
  // The array reference accepts only a four-character literal plus its terminator, which is the
  // size of every tag used here.
  const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc(tag));
  // Allocations minus frees of that lookaside list, so zero means every object from the tag has
  // been returned.
  return list.TotalAllocates - list.TotalFrees;
}

// A composite of "StreamTraffic" with its sub-handlers, and streams offered to it.
class CompositeTest : public mem_testing::MemUtilsTest {
 protected:
  // Tags handed to the base fixture besides its own; TearDown below checks six of them by name.
  std::vector<const char*> more_items() const override {
    return {"trdC", "trdM", "trdm", "trdc", "trch", "trci", "trcc", "trcs"};
  }
  void SetUp() override {
    MemUtilsTest::SetUp();
    // TearDown still runs after a failure here and releases composite_ only if it is not null.
    ASSERT_EQ(CSH_CreateCompositeHandler(&gStreamTrafficType, &composite_), STATUS_SUCCESS);
    // handler_ is the composite's face as a stream handler, and every helper below reaches the
    // composite through its callbacks.
    ASSERT_EQ(composite_->ops->get_handler_ptr(composite_, &handler_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Streams are closed through handler_ before the release, because closing needs the composite
    // alive and the leak counts below must include what each stream held.
    for (Stream& stream : streams_) close(stream);
    if (composite_ != nullptr) composite_->ops->release(composite_);
    // Checked after release, so objects the composite holds for itself must be gone too, not only
    // per-stream ones.
    EXPECT_EQ(live("trch"), 0u);
    EXPECT_EQ(live("trci"), 0u);
    EXPECT_EQ(live("trcc"), 0u);
    EXPECT_EQ(live("trcs"), 0u);
    EXPECT_EQ(live("trdC"), 0u);
    EXPECT_EQ(live("trdM"), 0u);
    MemUtilsTest::TearDown();
  }

  // A sub-handler that outlives the test's streams.
  ScriptedHandler& make(const std::string& name, ULONG64 order_key = kFFHandlerOrderKey) {
    // With the default key every handler ties, so handlers made without a key run in the order
    // they are added.
    handlers_.push_back(std::make_unique<ScriptedHandler>(name, order_key));
    return *handlers_.back();
  }

  void add(ScriptedHandler& handler) {
    // An ASSERT in a void helper ends only the helper, not the calling test.
    ASSERT_EQ(composite_->ops->add_subhandler(composite_, handler.descriptor()), STATUS_SUCCESS);
  }
  void remove(ScriptedHandler& handler) {
    ASSERT_EQ(composite_->ops->remove_subhandler(composite_, handler.descriptor()), STATUS_SUCCESS);
  }

  struct Stream {
    // Kept on the heap so the stream object handed to the composite keeps its address whatever
    // happens to the Stream holding it.
    std::unique_ptr<RecordingStream> parent = std::make_unique<RecordingStream>();
    ULONG action = 0xFF;
    ULONG64 context = 0;
    // Set only by create; close uses it to skip streams the composite never took on.
    bool open = false;
  };

  // Offers a new stream: the composite's status, its answer and context in the stream.
  NTSTATUS create(Stream& stream) {
    NTSTATUS status = handler_->callbacks->on_stream_create(handler_, stream.parent->stream(), 0, &stream.action,
                                                            &stream.context);
    // A successful create that leaves the context at zero means the composite declined the stream,
    // and such a stream is never closed.
    stream.open = NT_SUCCESS(status) && stream.context != 0;
    return status;
  }
  Stream& new_stream() {
    // Added to streams_ first so TearDown closes it even if the expectation fails; emplace_back on
    // a deque keeps references to earlier elements valid, so returned references survive later
    // calls.
    streams_.emplace_back();
    EXPECT_EQ(create(streams_.back()), STATUS_SUCCESS);
    return streams_.back();
  }
  void close(Stream& stream) {
    if (!stream.open) return;
    EXPECT_EQ(handler_->callbacks->on_stream_close(handler_, stream.parent->stream(), stream.context), STATUS_SUCCESS);
    // Cleared so TearDown does not close an already closed stream, which would give every
    // sub-handler a second close.
    stream.open = false;
  }

  // A chunk of a new linear item holding the bytes, at offset 0 of an item with `lead` bytes before.
  NTSTATUS feed(Stream& stream, bool inbound, const std::string& bytes, ULONG flags = 0, ULONG64 lead = 0) {
    FFDataItem* item = nullptr;
    EXPECT_EQ(ff_data_buf_create(&item), STATUS_SUCCESS);
    PUCHAR data = nullptr;
    // With no lead and no bytes nothing is allocated, which is how the zero-length end chunks
    // below are built.
    if (lead + bytes.size() > 0) {
      EXPECT_EQ(ff_data_buf_alloc_back(item, lead + bytes.size(), &data), STATUS_SUCCESS);
      // The lead is filled with '#' so any byte read from before the chunk's start would show up
      // in what the parent or a sub-handler records.
      std::fill(data, data + lead, '#');
      std::copy(bytes.begin(), bytes.end(), data + lead);
    }
    // The chunk starts at `lead` within the item and spans bytes.size(); a lead of 7 with 100
    // bytes gives a 107-byte item whose chunk covers bytes 7 to 106.
    const FFDataChunk chunk = {static_cast<UCHAR>(inbound ? 1 : 0), flags, item, lead, bytes.size()};
    ULONG action = 0xFF;
    ULONG64 answered = 0;
    NTSTATUS status = handler_->callbacks->on_stream_data_item(handler_, stream.parent->stream(), stream.context,
                                                              &chunk, &action, &answered);
    item->ops->release(item);
    if (NT_SUCCESS(status)) {
      // Whatever its sub-handlers decide, a successful composite absorbs the whole chunk and
      // reports its full length; failed calls skip both checks.
      EXPECT_EQ(action, kFFDataAbsorb);
      EXPECT_EQ(answered, bytes.size());
    }
    return status;
  }

  static std::vector<std::string> seen(const ScriptedHandler& handler) {
    std::vector<std::string> bytes;
    // One entry per data call in call order, so bytes shown again appear again in later entries.
    for (const DataCall& call : handler.data_calls()) bytes.push_back(call.bytes);
    return bytes;
  }

  FFCompositeHandler* composite_ = nullptr;
  const FFStreamHandler* handler_ = nullptr;
  // Handlers must outlive the composite's release in TearDown; these members are destroyed only
  // after it.
  std::deque<std::unique_ptr<ScriptedHandler>> handlers_;
  std::deque<Stream> streams_;
};

TEST_F(CompositeTest, SubHandlersRunInAscendingKeyTiesInRegistrationOrder) {
  ScriptedHandler& first = make("first", 0x10100);
  ScriptedHandler& second = make("second", 0x10000200);
  ScriptedHandler& third = make("third", 0x10100);
  add(first);
  add(second);
  add(third);
  std::vector<std::string> order;
  for (ScriptedHandler* handler : {&first, &second, &third}) {
    handler->on_data_call([&order, handler](const DataCall&) { order.push_back(handler->name()); });
  }
  Stream& stream = new_stream();
  EXPECT_EQ(stream.action, kFFCreateHandle);
  ASSERT_EQ(feed(stream, kOut, "abc"), STATUS_SUCCESS);
  // first and third share the lower key and keep their registration order; second, with the larger
  // key, runs last.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third", "second"}));
  EXPECT_EQ(stream.parent->record().bytes(kOut), "abc");
}

TEST_F(CompositeTest, AWaitForNBytesGivesOneCallOnceNAreBuffered) {
  ScriptedHandler& waiting = make("waiting");
  add(waiting);
  // Only the first call gets this answer; it asks for 100 bytes while 40 are buffered.
  waiting.data_next({more_data(100)});
  Stream& stream = new_stream();
  ASSERT_EQ(feed(stream, kIn, std::string(40, 'a')), STATUS_SUCCESS);
  ASSERT_EQ(feed(stream, kIn, std::string(30, 'b')), STATUS_SUCCESS);
  // The second chunk brings the total to 70, still below 100, so no second call is made.
  EXPECT_EQ(waiting.data_call_count(), 1u);
  EXPECT_EQ(stream.parent->record().bytes(kIn), "");
  ASSERT_EQ(feed(stream, kIn, std::string(30, 'c')), STATUS_SUCCESS);
  const std::string all = std::string(40, 'a') + std::string(30, 'b') + std::string(30, 'c');
  // The third chunk makes 100 and meets the wait: the second call sees all 100 buffered bytes, the
  // 40 already shown included.
  EXPECT_EQ(seen(waiting), (std::vector<std::string>{std::string(40, 'a'), all}));
  EXPECT_EQ(stream.parent->record().bytes(kIn), all);
}

TEST_F(CompositeTest, APermitBeyondTheBufferedBytesPassesTheRestUncalled) {
  ScriptedHandler& ahead = make("ahead");
  add(ahead);
  // Permits 150 bytes to a first call that sees only 100, so 50 bytes not yet arrived are already
  // allowed.
  ahead.data_next({permit(150)});
  Stream& stream = new_stream();
  ASSERT_EQ(feed(stream, kOut, std::string(100, 'a')), STATUS_SUCCESS);
  ASSERT_EQ(feed(stream, kOut, std::string(30, 'b')), STATUS_SUCCESS);
  ASSERT_EQ(feed(stream, kOut, std::string(40, 'c')), STATUS_SUCCESS);
  // The 30 and the first 20 of the 40 pass without a call; the call sees the 20 after them.
  EXPECT_EQ(seen(ahead), (std::vector<std::string>{std::string(100, 'a'), std::string(20, 'c')}));
  EXPECT_EQ(stream.parent->record().bytes(kOut), std::string(100, 'a') + std::string(30, 'b') + std::string(40, 'c'));
}

TEST_F(CompositeTest, AScheduledBlockDropsTheBytesItCovers) {
  ScriptedHandler& ahead = make("ahead");
  add(ahead);
  // Blocks 15 bytes while the first call sees 10: all ten digits are dropped, and so are the first
  // five letters of the next chunk.
  ahead.data_next({block(15)});
  Stream& stream = new_stream();
  ASSERT_EQ(feed(stream, kOut, "0123456789"), STATUS_SUCCESS);
  ASSERT_EQ(feed(stream, kOut, "abcdefghij"), STATUS_SUCCESS);
  EXPECT_EQ(stream.parent->record().bytes(kOut), "fghij");
}

TEST_F(CompositeTest, AStreamNoSubHandlerAcceptsGetsActionZeroAndNoContext) {
  ScriptedHandler& declining = make("declining");
  // Every create this handler sees gets success with the not-interested action.
  declining.answer_creates({STATUS_SUCCESS, kFFCreateNotInterested});
  add(declining);
  Stream& stream = new_stream();
  EXPECT_EQ(stream.action, kFFCreateNotInterested);
  EXPECT_EQ(stream.context, 0u);
  // A declined stream opened nothing in the sub-handler, so nothing there is closed.
  EXPECT_EQ(declining.closes().size(), 0u);
  // Both tag counts stay at zero, so a declined stream leaves nothing allocated.
  EXPECT_EQ(live("trcc"), 0u);
  EXPECT_EQ(live("trcs"), 0u);
}

TEST_F(CompositeTest, NoSubHandlerAtAllGetsActionZero) {
  Stream& stream = new_stream();
  EXPECT_EQ(stream.action, kFFCreateNotInterested);
  EXPECT_EQ(stream.context, 0u);
}

TEST_F(CompositeTest, ASubHandlerAnsweringTwoMakesTheCompositeAnswerTwo) {
  ScriptedHandler& one = make("one");
  ScriptedHandler& two = make("two");
  // one keeps its default answer while two answers with the absorbing action, and the composite
  // reports the latter.
  two.answer_creates({STATUS_SUCCESS, kFFCreateHandleAbsorbing});
  add(one);
  add(two);
  EXPECT_EQ(new_stream().action, kFFCreateHandleAbsorbing);
}

TEST_F(CompositeTest, WhatTheLastPermitsReachesTheParentWithTheSameDirectionAndFlags) {
  ScriptedHandler& one = make("one");
  ScriptedHandler& two = make("two");
  add(one);
  add(two);
  Stream& stream = new_stream();
  // A flagged inbound chunk passes both sub-handlers and must arrive at the parent as one chunk
  // with direction and flags unchanged.
  ASSERT_EQ(feed(stream, kIn, "urgent", kFFChunkExpedited), STATUS_SUCCESS);
  ASSERT_EQ(stream.parent->record().arrivals().size(), 1u);
  EXPECT_EQ(stream.parent->record().arrivals()[0].in, 1);
  EXPECT_EQ(stream.parent->record().arrivals()[0].flags, kFFChunkExpedited);
  EXPECT_EQ(stream.parent->record().bytes(kIn), "urgent");
  EXPECT_EQ(seen(two), (std::vector<std::string>{"urgent"}));
}

TEST_F(CompositeTest, APartialPermitPassesExactlyThoseBytes) {
  ScriptedHandler& partial = make("partial");
  add(partial);
  // The first call permits 10 of its bytes; the next call, on the rest, blocks it.
  partial.data_next({permit(10), block()});
  Stream& stream = new_stream();
  // A lead of 7 puts the chunk at offset 7 of its item, so the '#' bytes must never be shown or
  // passed.
  ASSERT_EQ(feed(stream, kOut, std::string(10, 'p') + std::string(90, 'x'), 0, 7), STATUS_SUCCESS);
  EXPECT_EQ(stream.parent->record().bytes(kOut), std::string(10, 'p'));
  // The second call sees the 90 bytes left after the 10 permitted.
  EXPECT_EQ(seen(partial), (std::vector<std::string>{std::string(10, 'p') + std::string(90, 'x'), std::string(90, 'x')}));
}

TEST_F(CompositeTest, AnAbandonPassesWhatBothDirectionsBufferedAndLeavesTheStream) {
  ScriptedHandler& leaving = make("leaving");
  ScriptedHandler& staying = make("staying");
  add(leaving);
  add(staying);
  // Answers in order: the outbound "request" (7 bytes) waits for 10, the inbound "reply" waits for
  // 1000, and the call on "request-more" (12 bytes, meeting the wait of 10) abandons.
  leaving.data_next({more_data(10), more_data(1000), abandon()});
  Stream& stream = new_stream();
  ASSERT_EQ(feed(stream, kOut, "request"), STATUS_SUCCESS);
  ASSERT_EQ(feed(stream, kIn, "reply"), STATUS_SUCCESS);
  // Both directions are still held by leaving, so nothing has passed yet.
  EXPECT_EQ(stream.parent->record().bytes(kOut), "");
  // The next chunk out brings the abandon: both directions' bytes go on, the inbound ones too.
  ASSERT_EQ(feed(stream, kOut, "-more"), STATUS_SUCCESS);
  EXPECT_EQ(stream.parent->record().bytes(kOut), "request-more");
  EXPECT_EQ(stream.parent->record().bytes(kIn), "reply");
  // The abandon closes leaving's sub-stream at once, not at the stream's close.
  EXPECT_EQ(leaving.closes_of(leaving.accepted()[0]), 1);
  ASSERT_EQ(feed(stream, kIn, "-later"), STATUS_SUCCESS);
  // The later inbound chunk no longer reaches leaving, so its count stays at three calls.
  EXPECT_EQ(leaving.data_call_count(), 3u);
  EXPECT_EQ(stream.parent->record().bytes(kIn), "reply-later");
  EXPECT_EQ(seen(staying), (std::vector<std::string>{"request-more", "reply", "-later"}));
  close(stream);
  // Closing the stream does not close the abandoned sub-stream a second time.
  EXPECT_EQ(leaving.closes_of(leaving.accepted()[0]), 1);
  EXPECT_EQ(staying.closes_of(staying.accepted()[0]), 1);
}

TEST_F(CompositeTest, AnEmptyFinReachesTheSubHandlerAndTheParentAfterTheData) {
  ScriptedHandler& watching = make("watching");
  add(watching);
  Stream& stream = new_stream();
  ASSERT_EQ(feed(stream, kIn, "data"), STATUS_SUCCESS);
  ASSERT_EQ(feed(stream, kIn, "", kFFChunkDisconnect), STATUS_SUCCESS);
  const std::vector<DataCall> calls = watching.data_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call carries no bytes, only the disconnect flag, yet it still reaches the
  // sub-handler.
  EXPECT_EQ(calls[1].size, 0u);
  EXPECT_EQ(calls[1].flags, kFFChunkDisconnect);
  // The parent gets "data" and then a single end marked with the disconnect flag after those four
  // bytes.
  EXPECT_TRUE(stream.parent->record().ends_once_after(kIn, "data", kFFChunkDisconnect));
}

// The decisions every handler can count on, one case each: what the parent receives.
struct DecisionCase {
  const char* name;
  // gtest prints a case by its name through this function.
  friend void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }
  // Scripted answers for the sub-handler's data calls, in order.
  std::vector<DataAnswer> answers;
  std::vector<std::pair<std::string, ULONG>> chunks;  // inbound, with flags
  std::string passed;
  // Each marker pairs an end flag with the number of bytes passed before it; in every case below
  // that number equals the length of `passed`.
  std::vector<EndMarker> markers;
  size_t calls;
};

class CompositeDecisionTest : public CompositeTest, public testing::WithParamInterface<DecisionCase> {};

TEST_P(CompositeDecisionTest, TheParentGetsTheBytesThenTheEndOnce) {
  const DecisionCase& c = GetParam();
  ScriptedHandler& handler = make("handler");
  add(handler);
  handler.data_next(c.answers);
  // The answer for every call after the scripted ones: permit all it sees.
  handler.answer_data(permit());
  Stream& stream = new_stream();
  // Every chunk is inbound, so only the inbound side of the parent's record is checked.
  for (const auto& [bytes, flags] : c.chunks) ASSERT_EQ(feed(stream, kIn, bytes, flags), STATUS_SUCCESS);
  EXPECT_EQ(stream.parent->record().bytes(kIn), c.passed);
  EXPECT_EQ(stream.parent->record().markers(kIn), c.markers);
  EXPECT_EQ(handler.data_call_count(), c.calls);
}

// The name function below turns each case's name into the test's name, so names must stay unique
// and valid as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Decisions, CompositeDecisionTest,
    testing::Values(
        // A FIN while the handler waits for the rest of a message reaches it, and "more data" then
        // lets the partial message through before the FIN.
        DecisionCase{"HalfCloseAfterAPartialMessage",
                     {more_data(1000), more_data(1000)},
                     {{"GET / HT", 0}, {"", kFFChunkDisconnect}},
                     "GET / HT",
                     {{kFFChunkDisconnect, 8}},
                     2},
        DecisionCase{"ResetAfterAPartialMessage",
                     {more_data(1000), more_data(1000)},
                     {{"partial", 0}, {"", kFFChunkAbort}},
                     "partial",
                     {{kFFChunkAbort, 7}},
                     2},
        // A partial permit of a buffer that carries the FIN: the FIN goes with the last part only.
        DecisionCase{"PartialPermitOfAFinFlaggedBuffer",
                     {permit(4), permit()},
                     {{"headbody", kFFChunkDisconnect}},
                     "headbody",
                     {{kFFChunkDisconnect, 8}},
                     2},
        // The rest blocked: the FIN still goes, alone.
        DecisionCase{"BlockedTailOfAFinFlaggedBuffer",
                     {permit(4), block()},
                     {{"headtail", kFFChunkDisconnect}},
                     "head",
                     {{kFFChunkDisconnect, 4}},
                     2},
        DecisionCase{"AbsorbedFinFlaggedBuffer",
                     {{STATUS_SUCCESS, kFFDataAbsorb, std::nullopt}},
                     {{"all", kFFChunkAbort}},
                     "",
                     {{kFFChunkAbort, 0}},
                     1},
        // Success for 0 bytes of a non-empty chunk: the composite returns and waits for the next one.
        DecisionCase{"AZeroByteAnswerWaitsForTheNextChunk",
                     {permit(0)},
                     {{"one", 0}, {"two", 0}},
                     "onetwo",
                     {},
                     2},
        DecisionCase{"AZeroByteAnswerToTheLastChunkLetsItThrough",
                     {permit(0)},
                     {{"last", kFFChunkDisconnect}},
                     "last",
                     {{kFFChunkDisconnect, 4}},
                     1},
        // A wait no larger than what is buffered: a call at the next chunk.
        DecisionCase{"AWaitForLessThanBufferedCallsAtTheNextChunk",
                     {more_data(2)},
                     {{"abc", 0}, {"d", 0}},
                     "abcd",
                     {},
                     2}),
    [](const testing::TestParamInfo<DecisionCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(CompositeTest, AWaitBeyondTheBoundFailsTheStream) {
  ScriptedHandler& greedy = make("greedy");
  add(greedy);
  // One byte above the bound can never be buffered, so the first call's answer fails the stream at
  // once and nothing passes.
  greedy.data_next({more_data(kFFStreamBufferBound + 1)});
  Stream& stream = new_stream();
  EXPECT_EQ(feed(stream, kOut, "x"), STATUS_FF_MALFORMED_DATA);
  EXPECT_EQ(stream.parent->record().bytes(kOut), "");
}

TEST_F(CompositeTest, AWaitWithTheBoundBufferedFailsTheStream) {
  ScriptedHandler& greedy = make("greedy");
  add(greedy);
  greedy.data_next({more_data(kFFStreamBufferBound)});
  greedy.answer_data(more_data(0));
  Stream& stream = new_stream();
  ASSERT_EQ(feed(stream, kOut, std::string(kFFStreamBufferBound - 1, 'a')), STATUS_SUCCESS);
  // The "b" brings the buffer to exactly the bound and serves the first wait; the second call then
  // asks to wait again, which fails the stream.
  EXPECT_EQ(feed(stream, kOut, "b"), STATUS_FF_MALFORMED_DATA);
  EXPECT_EQ(greedy.data_call_count(), 2u);
}

TEST_F(CompositeTest, AWaitForExactlyTheBoundIsServed) {
  ScriptedHandler& large = make("large");
  add(large);
  large.data_next({more_data(kFFStreamBufferBound)});
  Stream& stream = new_stream();
  // Three bytes short of the bound, so the second chunk fills it exactly and the wait is met.
  ASSERT_EQ(feed(stream, kOut, std::string(kFFStreamBufferBound - 3, 'a')), STATUS_SUCCESS);
  ASSERT_EQ(feed(stream, kOut, "bcd"), STATUS_SUCCESS);
  EXPECT_EQ(stream.parent->record().bytes(kOut).size(), kFFStreamBufferBound);
}

TEST_F(CompositeTest, ASubHandlerFailureFailsTheCall) {
  ScriptedHandler& failing = make("failing");
  add(failing);
  failing.data_next({fail(STATUS_FF_NOT_THIS_PROTOCOL)});
  Stream& stream = new_stream();
  // The sub-handler's own failure status comes back unchanged.
  EXPECT_EQ(feed(stream, kOut, "x"), STATUS_FF_NOT_THIS_PROTOCOL);
}

TEST_F(CompositeTest, AnUnknownActionFailsTheCall) {
  ScriptedHandler& odd = make("odd");
  add(odd);
  // Success with an action value the composite does not know; the call then fails with
  // STATUS_UNSUCCESSFUL.
  odd.data_next({{STATUS_SUCCESS, 7, std::nullopt}});
  Stream& stream = new_stream();
  EXPECT_EQ(feed(stream, kOut, "x"), STATUS_UNSUCCESSFUL);
}

TEST_F(CompositeTest, WhatASubHandlerInjectsGoesToTheNextOne) {
  ScriptedHandler& rewriting = make("rewriting");
  ScriptedHandler& after = make("after");
  add(rewriting);
  add(after);
  // The fourth field holds replacement bytes: rewriting absorbs "original" and puts "replaced" in
  // its place.
  rewriting.data_next({{STATUS_SUCCESS, kFFDataAbsorb, std::nullopt, std::string("replaced")}});
  Stream& stream = new_stream();
  ASSERT_EQ(feed(stream, kOut, "original"), STATUS_SUCCESS);
  EXPECT_EQ(seen(after), (std::vector<std::string>{"replaced"}));
  EXPECT_EQ(stream.parent->record().bytes(kOut), "replaced");
}

TEST_F(CompositeTest, GetParamOfASubStreamIsTheParents) {
  ScriptedHandler& asking = make("asking");
  add(asking);
  Stream& stream = new_stream();
  // The sub-stream the composite handed to asking on create.
  FFStream* sub = asking.created()[0];
  UCHAR inbound = 0;
  EXPECT_EQ(sub->ops->get_param(sub, kFFStreamParamIsInbound, 1, &inbound), STATUS_SUCCESS);
  EXPECT_EQ(inbound, RecordingStream::kInbound);
  // A buffer of two bytes for this parameter is refused with STATUS_INVALID_BUFFER_SIZE.
  EXPECT_EQ(sub->ops->get_param(sub, kFFStreamParamIsInbound, 2, &inbound), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(stream.parent->get_params(), 2);
}

// Creation answers that end the walk: the composite's result and who is closed.
struct CreationCase {
  const char* name;
  friend void PrintTo(const CreationCase& c, std::ostream* out) { *out << c.name; }
  CreateAnswer third;  // the answer of the third sub-handler; the first two accept, the fourth is never asked
  NTSTATUS status;
  ULONG action;
  // How many closes the third sub-handler gets: one when it accepted before the walk ended, none
  // when its create failed.
  int third_closes;
};

class CompositeCreationTest : public CompositeTest, public testing::WithParamInterface<CreationCase> {};

TEST_P(CompositeCreationTest, EarlierAcceptorsAreClosedOnce) {
  const CreationCase& c = GetParam();
  ScriptedHandler& one = make("one");
  ScriptedHandler& two = make("two");
  ScriptedHandler& three = make("three");
  ScriptedHandler& four = make("four");
  // Only the third's first create is scripted; the others accept.
  three.create_next(c.third);
  for (ScriptedHandler* handler : {&one, &two, &three, &four}) add(*handler);
  // A local stream outside streams_; its context stays at zero, so it is never open and TearDown
  // does not close it.
  Stream stream;
  EXPECT_EQ(create(stream), c.status);
  if (NT_SUCCESS(c.status)) {
    // The action is compared only when the create succeeds.
    EXPECT_EQ(stream.action, c.action);
  }
  // In every case the walk is undone, so the composite hands out no context.
  EXPECT_EQ(stream.context, 0u);
  // one and two accepted before the third ended the walk, so each is closed exactly once.
  EXPECT_EQ(one.closes_of(one.accepted()[0]), 1);
  EXPECT_EQ(two.closes_of(two.accepted()[0]), 1);
  EXPECT_EQ(static_cast<int>(three.closes().size()), c.third_closes);
  // The walk stops at the third, so the fourth is never asked.
  EXPECT_TRUE(four.created().empty());
  EXPECT_EQ(live("trcc"), 0u);
  EXPECT_EQ(live("trcs"), 0u);
}

// A disconnect answer passes through with success; a failed create passes its status through and
// leaves the third nothing to close; the disconnect-only action from a sub-handler yields
// STATUS_INVALID_PARAMETER after the third accepted, so it is closed once.
INSTANTIATE_TEST_SUITE_P(
    Creation, CompositeCreationTest,
    testing::Values(CreationCase{"Disconnect", {STATUS_SUCCESS, kFFCreateDisconnect}, STATUS_SUCCESS,
                                 kFFCreateDisconnect, 1},
                    CreationCase{"Failure", {STATUS_INSUFFICIENT_RESOURCES, 0}, STATUS_INSUFFICIENT_RESOURCES, 0, 0},
                    CreationCase{"InvalidAction", {STATUS_SUCCESS, kFFCreateDisconnectOnly}, STATUS_INVALID_PARAMETER,
                                 0, 1}),
    [](const testing::TestParamInfo<CreationCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(CompositeTest, RemovingASubHandlerClosesEachOfItsSubStreamsOnceAndPassesWhatItHeld) {
  ScriptedHandler& leaving = make("leaving");
  ScriptedHandler& staying = make("staying");
  add(leaving);
  add(staying);
  // Every call leaving gets waits for 1000 bytes, so anything it sees stays held.
  leaving.answer_data(more_data(1000));
  Stream& first = new_stream();
  Stream& second = new_stream();
  // Only first carries data; its four bytes are held by leaving and none reaches the parent.
  ASSERT_EQ(feed(first, kOut, "held"), STATUS_SUCCESS);
  EXPECT_EQ(first.parent->record().bytes(kOut), "");
  remove(leaving);
  // Removal closes leaving's sub-stream in both streams once each, including second, which carried
  // no data.
  EXPECT_EQ(leaving.closes(), (std::map<ULONG64, int>{{leaving.accepted()[0], 1}, {leaving.accepted()[1], 1}}));
  // A second removal of the same descriptor finds nothing.
  EXPECT_EQ(composite_->ops->remove_subhandler(composite_, leaving.descriptor()), STATUS_NOT_FOUND);
  ASSERT_EQ(feed(first, kOut, "-on"), STATUS_SUCCESS);
  ASSERT_EQ(feed(second, kIn, "other"), STATUS_SUCCESS);
  // The held bytes come out ahead of the new ones, now without leaving.
  EXPECT_EQ(first.parent->record().bytes(kOut), "held-on");
  EXPECT_EQ(second.parent->record().bytes(kIn), "other");
  // After removal leaving sees no more data; its only call is the one on "held".
  EXPECT_EQ(leaving.data_call_count(), 1u);
  EXPECT_EQ(seen(staying), (std::vector<std::string>{"held", "-on", "other"}));
  close(first);
  close(second);
  // Closing the streams afterwards adds no close to leaving.
  EXPECT_EQ(leaving.closes(), (std::map<ULONG64, int>{{leaving.accepted()[0], 1}, {leaving.accepted()[1], 1}}));
  EXPECT_EQ(staying.open_streams(), 0u);
  // New streams no longer see it.
  Stream& third = new_stream();
  EXPECT_EQ(third.action, kFFCreateHandle);
  // leaving was asked only for the first two streams.
  EXPECT_EQ(leaving.created().size(), 2u);
}

TEST_F(CompositeTest, ASubHandlerRemovedDuringItsCallIsClosedWhenTheCallReturns) {
  ScriptedHandler& leaving = make("leaving");
  add(leaving);
  Stream& stream = new_stream();
  int closes_during_call = -1;
  // Removes leaving from inside its own data call and records its close count at that moment.
  leaving.on_data_call([&](const DataCall&) {
    remove(leaving);
    closes_during_call = static_cast<int>(leaving.closes().size());
  });
  ASSERT_EQ(feed(stream, kOut, "data"), STATUS_SUCCESS);
  // No close happens while the call is still running.
  EXPECT_EQ(closes_during_call, 0);
  // The close comes once the call has returned.
  EXPECT_EQ(leaving.closes_of(leaving.accepted()[0]), 1);
  EXPECT_EQ(stream.parent->record().bytes(kOut), "data");
}

TEST_F(CompositeTest, RemovingAHandlerNeverAddedIsNotFound) {
  ScriptedHandler& stranger = make("stranger");
  EXPECT_EQ(composite_->ops->remove_subhandler(composite_, stranger.descriptor()), STATUS_NOT_FOUND);
}

// ---- Transparency: any chunking through any number of sub-handlers answering at random passes
// every byte once, in order, and each direction's end once, last.

class CompositeTransparencyTest : public CompositeTest, public testing::WithParamInterface<uint64_t> {};

TEST_P(CompositeTransparencyTest, EveryByteOnceInOrderAndTheEndOnceLast) {
  // Each seed fixes one run: the handler count, every answer and the chunking.
  std::mt19937_64 random(GetParam());
  const size_t count = 1 + random() % 4;  // without a sub-handler the stream gets no context
  for (size_t i = 0; i < count; ++i) {
    ScriptedHandler& handler = make("random" + std::to_string(i));
    // Calls are not kept, since only the parent's record is checked.
    handler.keep_data_calls(false);
    // All handlers draw from one generator, so the answers depend on the order of calls as well as
    // the seed.
    handler.answer_data_with([&random](const DataCall& call) { return random_permit_or_wait(random, call, 100000); });
    add(handler);
  }
  Stream& stream = new_stream();
  const RandomConnection connection = random_connection(random, 300000);
  for (const StreamEvent& event : connection.events) {
    ASSERT_EQ(feed(stream, event.inbound, event.bytes, event.end), STATUS_SUCCESS);
  }
  for (bool inbound : {kOut, kIn}) {
    const int side = inbound ? 1 : 0;
    // Equal totals rule out lost or repeated bytes; ends_once_after adds the order and that the
    // end comes once, after the last byte.
    EXPECT_EQ(stream.parent->record().bytes(inbound).size(), connection.sent[side].size());
    EXPECT_TRUE(stream.parent->record().ends_once_after(inbound, connection.sent[side], connection.ends[side]))
        << (inbound ? "inbound" : "outbound") << " with " << count << " sub-handlers";
  }
}

// Seeds 1 through 40, since Range excludes its upper bound.
INSTANTIATE_TEST_SUITE_P(Seeds, CompositeTransparencyTest, testing::Range<uint64_t>(1, 41));

// ---- Removal while streams on several processors carry data

class CompositeRemovalTest : public CompositeTest {};

struct Carrier {
  FFCompositeHandler* composite;
  const FFStreamHandler* handler;  // the composite's; the sub-handler to remove for the remover
  RecordingStream* parent;
  ULONG64 context;
  int index;  // -1: the remover
  // Chunk counter shared by all carriers; the remover watches it.
  std::atomic<int>* progress;
  // Every byte this carrier offered, in order, for the final check.
  std::string sent;
  // Result of the carrier's last call, or of the removal for the remover.
  NTSTATUS status;
};

VOID carry(Carrier* carrier) {
  // Seeded by index, so each carrier's chunk sizes are the same from run to run.
  std::mt19937_64 random(carrier->index);
  carrier->status = STATUS_SUCCESS;
  // Stops after 300 chunks or at the first failed call.
  for (int chunk = 0; chunk < 300 && NT_SUCCESS(carrier->status); ++chunk) {
    // Each chunk holds 1 to 700 copies of one letter, cycling a to z by chunk number, so
    // misordered chunks would show in the compared bytes.
    std::string bytes(1 + random() % 700, static_cast<char>('a' + chunk % 26));
    carrier->sent += bytes;
    FFDataItem* item = nullptr;
    PUCHAR data = nullptr;
    ff_data_buf_create(&item);
    ff_data_buf_alloc_back(item, bytes.size(), &data);
    std::copy(bytes.begin(), bytes.end(), data);
    // Every chunk is inbound, and only the 300th carries the disconnect.
    const FFDataChunk piece = {1, chunk == 299 ? kFFChunkDisconnect : 0, item, 0, bytes.size()};
    ULONG action;
    ULONG64 answered;
    carrier->status = carrier->handler->callbacks->on_stream_data_item(carrier->handler, carrier->parent->stream(),
                                                                      carrier->context, &piece, &action, &answered);
    item->ops->release(item);
    ++*carrier->progress;
  }
}

// The remover waits until the carriers are well under way, then removes the sub-handler under them.
VOID carry_or_remove(PVOID argument) {
  auto* carrier = static_cast<Carrier*>(argument);
  // Carriers have indexes from 0 up; only the remover has -1.
  if (carrier->index >= 0) return carry(carrier);
  while (carrier->progress->load() < 200) std::this_thread::yield();
  // 200 counted chunks is well before the 1800 the six carriers send in total, so the removal
  // comes while streams are still carrying data.
  carrier->status = carrier->composite->ops->remove_subhandler(carrier->composite, carrier->handler);
}

TEST_F(CompositeRemovalTest, RemovingASubHandlerWhileStreamsCarryDataClosesEachOnceAndLosesNoByte) {
  // One carrier per stream, plus the remover.
  constexpr int kStreams = 6;
  ScriptedHandler& leaving = make("leaving");
  ScriptedHandler& staying = make("staying");
  for (ScriptedHandler* handler : {&leaving, &staying}) {
    handler->keep_data_calls(false);
    add(*handler);
  }
  std::mt19937_64 shared(99);
  std::mutex shared_mutex;
  // Carriers call in from several threads at once, so the shared generator is used only under the
  // mutex.
  leaving.answer_data_with([&](const DataCall& call) {
    std::lock_guard lock(shared_mutex);
    return random_permit_or_wait(shared, call, 100000);
  });
  std::atomic<int> progress = 0;
  std::vector<Carrier> carriers;
  for (int i = 0; i < kStreams; ++i) {
    Stream& stream = new_stream();
    // STATUS_PENDING is overwritten by carry before the first chunk.
    carriers.push_back({composite_, handler_, stream.parent.get(), stream.context, i, &progress, {}, STATUS_PENDING});
  }
  // The remover gets the sub-handler's descriptor in the handler field and no parent.
  carriers.push_back({composite_, leaving.descriptor(), nullptr, 0, -1, &progress, {}, STATUS_PENDING});
  common_testing::run_system_threads(carry_or_remove, carriers);
  for (Carrier& carrier : carriers) {
    EXPECT_EQ(carrier.status, STATUS_SUCCESS) << carrier.index;
    if (carrier.index < 0) continue;
    // Each parent must get every byte its carrier offered, in order, then one disconnect end.
    EXPECT_TRUE(carrier.parent->record().ends_once_after(kIn, carrier.sent, kFFChunkDisconnect)) << carrier.index;
  }
  // Each sub-stream leaving accepted is closed exactly once, although the removal races the data
  // calls.
  for (ULONG64 context : leaving.accepted()) EXPECT_EQ(leaving.closes_of(context), 1);
  EXPECT_EQ(leaving.accepted().size(), static_cast<size_t>(kStreams));
  // staying's six sub-streams stay open until TearDown closes the streams.
  EXPECT_EQ(staying.open_streams(), static_cast<size_t>(kStreams));
}

}  // namespace
