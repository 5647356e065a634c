// The SMB2 contexts: registration with substitution, look-ups in list order, removal with the
// children, what the connection's release frees, children of a parent that is gone, and creations
// that fail at any allocation.

#include "smb2_contexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/status.h"
#include "smb_contexts_test_support.h"
#include "testing/common/system_threads.h"

namespace {

// Each test gets a fresh connection in conn_, built on the base's stream_. Helpers such as dump,
// live and count_lines come from the support base.
class Smb2ContextsTest : public smb_contexts_testing::SmbContextsTest {
 protected:
  void SetUp() override {
    SmbContextsTest::SetUp();
    // ASSERT stops the test when the connection cannot be built, so no test body runs with a null
    // conn_.
    ASSERT_EQ(Smb2Ctx_ConnCtx_Create(&stream_, &conn_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Tests that release the connection themselves set conn_ to null first, so it is not released
    // a second time here.
    obj_release(conn_);
    SmbContextsTest::TearDown();
  }

  // Registered contexts; the caller holds one reference besides the list's.
  Smb2SessionCtx* session(ULONG64 id) {
    Smb2SessionCtx* s = nullptr;
    EXPECT_EQ(Smb2Ctx_SessionCtx_Create(conn_, &s), STATUS_SUCCESS);
    // EXPECT rather than ASSERT lets the helper return a value; a failure is still reported.
    EXPECT_EQ(Smb2Ctx_SessionCtx_Register(s, id), STATUS_SUCCESS);
    return s;
  }
  static Smb2TreeCtx* tree(Smb2SessionCtx* s, ULONG id) {
    Smb2TreeCtx* t = nullptr;
    EXPECT_EQ(Smb2Ctx_TreeCtx_Create(s, &t), STATUS_SUCCESS);
    EXPECT_EQ(Smb2Ctx_TreeCtx_Register(t, id), STATUS_SUCCESS);
    return t;
  }
  static Smb2FileCtx* file(Smb2TreeCtx* t, Smb2FileId id) {
    Smb2FileCtx* f = nullptr;
    EXPECT_EQ(Smb2Ctx_FileCtx_Create(t, &f), STATUS_SUCCESS);
    EXPECT_EQ(Smb2Ctx_FileCtx_Register(f, &id), STATUS_SUCCESS);
    return f;
  }
  Smb2ReqCtx* request(ULONG64 id) {
    Smb2ReqCtx* r = nullptr;
    EXPECT_EQ(Smb2Ctx_ReqCtx_Create(conn_, &r), STATUS_SUCCESS);
    EXPECT_EQ(Smb2Ctx_ReqCtx_Register(r, id), STATUS_SUCCESS);
    return r;
  }
  // A session 5 with tree 7 holding file [1, 2]; the list references only.
  void build_session_5() {
    // Each helper's reference is released after use, leaving only the list references; dump then
    // shows refs=1 on the tree and file, and on the session unless a request holds it.
    Smb2SessionCtx* s = session(5);
    Smb2TreeCtx* t = tree(s, 7);
    obj_release(file(t, {1, 2}));
    obj_release(t);
    obj_release(s);
  }

  Smb2ConnCtx* conn_ = nullptr;
};

TEST_F(Smb2ContextsTest, ANewConnectionHoldsItsStreamAndEmptyLists) {
  // Credits start at 0: adding 5 returns 0, adding -2 returns 5, and exchanging with 0 returns the
  // running total 3.
  EXPECT_EQ(conn_->Stream, &stream_);
  EXPECT_NE(conn_->Self, nullptr);
  EXPECT_EQ(dump(conn_), "");
  EXPECT_EQ(Smb2Ctx_ConnCtx_AddCredits(conn_, 5), 0);
  EXPECT_EQ(Smb2Ctx_ConnCtx_AddCredits(conn_, -2), 5);
  EXPECT_EQ(Smb2Ctx_ConnCtx_ExchangeCredits(conn_, 0), 3);
  EXPECT_EQ(conn_->CreditsToAdjust, 0);
}

TEST_F(Smb2ContextsTest, ASessionRegisteredUnderAnotherOnesIdRemovesItWithItsTreesAndFiles) {
  build_session_5();
  Smb2SessionCtx* older = nullptr;
  // The test takes its own reference on the older session so it can inspect it after it is
  // unlisted.
  ASSERT_EQ(Smb2Ctx_SessionCtx_Lookup(conn_, 5, &older), STATUS_SUCCESS);
  Smb2SessionCtx* newer = session(5);
  // Only one session 5 remains, the newer one, with the list's reference plus the helper's, hence
  // refs=2.
  EXPECT_EQ(dump(conn_), "session 0x5 refs=2\n");
  EXPECT_EQ(count_containing("substituted"), 1u);
  EXPECT_TRUE(line_containing("old session=").ends_with(" (SessionId=0x5)")) << line_containing("old session=");
  // The older session lives on through the test's reference, but its Trees list was emptied, and
  // the tree and file it alone held are freed.
  EXPECT_TRUE(IsObjListEmpty(older->Trees));
  EXPECT_EQ(live("tr2t"), 0u);
  EXPECT_EQ(live("tr2f"), 0u);
  Smb2SessionCtx* found = nullptr;
  ASSERT_EQ(Smb2Ctx_SessionCtx_Lookup(conn_, 5, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, newer);
  obj_release(found);
  obj_release(newer);
  obj_release(older);
  // The newer session stays listed after the test's references go; the older one is freed.
  EXPECT_EQ(live("tr2s"), 1u);
}

TEST_F(Smb2ContextsTest, TreesAndFilesAreSubstitutedUnderTheirKeysToo) {
  Smb2SessionCtx* s = session(5);
  Smb2TreeCtx* t = tree(s, 7);
  obj_release(file(t, {1, 2}));
  // {1, 3} shares the Persistent half with {1, 2} but is a different key, so below only the first
  // file is substituted.
  obj_release(file(t, {1, 3}));
  Smb2FileCtx* newer_file = file(t, {1, 2});
  EXPECT_TRUE(line_containing("old file_ctx=").ends_with(" (fileid=[0x1, 0x2])")) << line_containing("old file_ctx=");
  // The newer file is at the head because registration inserts there. The older {1, 2} is gone,
  // and {1, 3} keeps only the list's reference.
  EXPECT_EQ(dump(conn_), "session 0x5 refs=2\n  tree 0x7 refs=2 ipc=0\n    file [0x1, 0x2] refs=2\n"
                                  "    file [0x1, 0x3] refs=1\n");
  // Substituting the tree takes both files of the older tree with it; the older tree itself lives
  // on through t.
  Smb2TreeCtx* newer_tree = tree(s, 7);
  EXPECT_TRUE(line_containing("old tree_ctx=").ends_with(" (TreeId=0x7)")) << line_containing("old tree_ctx=");
  EXPECT_EQ(dump(conn_), "session 0x5 refs=2\n  tree 0x7 refs=2 ipc=0\n");
  EXPECT_EQ(live("tr2f"), 1u) << "only the file the test holds";
  obj_release(newer_file);
  obj_release(newer_tree);
  obj_release(t);
  obj_release(s);
}

TEST_F(Smb2ContextsTest, RegisteringAContextTwiceUnderItsKeyChangesNothing) {
  Smb2SessionCtx* s = session(5);
  Smb2TreeCtx* t = tree(s, 7);
  Smb2FileCtx* f = file(t, {1, 2});
  const std::string before = dump(conn_);
  const Smb2FileId id = {1, 2};
  // Each context is already listed under this key, so registering again neither substitutes nor
  // reorders.
  EXPECT_EQ(Smb2Ctx_SessionCtx_Register(s, 5), STATUS_SUCCESS);
  EXPECT_EQ(Smb2Ctx_TreeCtx_Register(t, 7), STATUS_SUCCESS);
  EXPECT_EQ(Smb2Ctx_FileCtx_Register(f, &id), STATUS_SUCCESS);
  EXPECT_EQ(dump(conn_), before);
  EXPECT_EQ(count_containing("substituted"), 0u);
  obj_release(f);
  obj_release(t);
  obj_release(s);
}

TEST_F(Smb2ContextsTest, OfTwoRequestsUnderOneMessageIdTheFirstRegisteredIsFound) {
  // Requests are appended and never substituted, so both stay listed under 9.
  Smb2ReqCtx* first = request(9);
  Smb2ReqCtx* second = request(9);
  Smb2ReqCtx* found = nullptr;
  ASSERT_EQ(Smb2Ctx_ReqCtx_Lookup(conn_, 9, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, first);
  obj_release(found);
  // Removing the first request exposes the second to the same look-up.
  EXPECT_EQ(Smb2Ctx_ReqCtx_Remove(first), STATUS_SUCCESS);
  ASSERT_EQ(Smb2Ctx_ReqCtx_Lookup(conn_, 9, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, second);
  obj_release(found);
  EXPECT_EQ(Smb2Ctx_ReqCtx_Lookup(conn_, 10, &found), STATUS_NOT_FOUND);
  // A look-up that finds nothing leaves the out pointer null.
  EXPECT_EQ(found, nullptr);
  obj_release(first);
  obj_release(second);
}

TEST_F(Smb2ContextsTest, LookUpsFindOnlyTheWholeKey) {
  Smb2SessionCtx* s = session(5);
  Smb2TreeCtx* t = tree(s, 7);
  Smb2FileCtx* f = file(t, {1, 2});
  struct Case {
    const char* what;
    Smb2FileId id;
    NTSTATUS status;
  };
  // Three file ids: the exact one, one sharing only the Persistent half, and one sharing only the
  // Volatile half.
  for (const Case& c : {Case{"both halves", {1, 2}, STATUS_SUCCESS}, Case{"persistent only", {1, 3}, STATUS_NOT_FOUND},
                        Case{"volatile only", {4, 2}, STATUS_NOT_FOUND}}) {
    SCOPED_TRACE(c.what);
    Smb2FileCtx* found = nullptr;
    EXPECT_EQ(Smb2Ctx_FileCtx_Lookup(t, &c.id, &found), c.status);
    EXPECT_EQ(found, c.status == STATUS_SUCCESS ? f : nullptr);
    obj_release(found);
  }
  Smb2TreeCtx* found_tree = nullptr;
  EXPECT_EQ(Smb2Ctx_TreeCtx_Lookup(s, 8, &found_tree), STATUS_NOT_FOUND);
  Smb2SessionCtx* found_session = nullptr;
  // 0x100000005 equals 5 in its low 32 bits, so this shows that the session key is compared over
  // all 8 bytes.
  EXPECT_EQ(Smb2Ctx_SessionCtx_Lookup(conn_, 0x100000005ull, &found_session), STATUS_NOT_FOUND);
  obj_release(f);
  obj_release(t);
  obj_release(s);
}

TEST_F(Smb2ContextsTest, AFileWhoseTreeWasRemovedIsNotFoundAndGoesWithTheLastRequestHoldingIt) {
  Smb2SessionCtx* s = session(5);
  Smb2TreeCtx* t = tree(s, 7);
  Smb2ReqCtx* r = request(9);
  // The file's creation reference is handed to the request, whose destroy callback releases it.
  r->File = file(t, {1, 2});  // the request's reference
  // Removing the tree empties its Files list; as the dump shows, only the request holds the file
  // now.
  EXPECT_EQ(Smb2Ctx_TreeCtx_Remove(t), STATUS_SUCCESS);
  EXPECT_EQ(dump(conn_), "session 0x5 refs=2\nrequest 9 refs=2 session=- tree=- file=[0x1, 0x2]\n");
  const Smb2FileId id = {1, 2};
  Smb2FileCtx* found = nullptr;
  EXPECT_EQ(Smb2Ctx_FileCtx_Lookup(t, &id, &found), STATUS_NOT_FOUND);
  // 0xC0000225 is STATUS_NOT_FOUND: the file can still be reached through the request but is no
  // longer in any list.
  EXPECT_EQ(Smb2Ctx_FileCtx_Remove(r->File), STATUS_NOT_FOUND) << "no longer listed";
  EXPECT_EQ(count_lines("Smb2Ctx_FileCtx_Remove failed: 0xC0000225"), 1u);
  EXPECT_EQ(Smb2Ctx_FileCtx_Remove(nullptr), STATUS_SUCCESS);
  // One file is still alive, held by the request's reference.
  EXPECT_EQ(live("tr2f"), 1u);
  EXPECT_EQ(Smb2Ctx_ReqCtx_Remove(r), STATUS_SUCCESS);
  obj_release(r);
  // Unlinking and releasing the request destroys it, which releases its File and frees the last
  // file.
  EXPECT_EQ(live("tr2f"), 0u);
  EXPECT_EQ(live("tr2r"), 0u);
  obj_release(t);
  obj_release(s);
}

TEST_F(Smb2ContextsTest, ReleasingTheConnectionFreesWhatNothingElseHolds) {
  build_session_5();
  Smb2SessionCtx* s = session(6);
  Smb2TreeCtx* held_tree = tree(s, 8);  // as a message's chain record holds it
  obj_release(s);
  Smb2ReqCtx* r = request(9);
  // The look-up's new reference goes into the request, which releases it when destroyed; so
  // session 5 shows refs=2 in the dump.
  Smb2Ctx_SessionCtx_Lookup(conn_, 5, &r->Session);
  obj_release(r);
  // Sessions are listed newest first, so 6 comes before 5. Tree 8 has refs=2 because held_tree
  // keeps a second reference.
  EXPECT_EQ(dump(conn_), "session 0x6 refs=1\n  tree 0x8 refs=2 ipc=0\n"
                                  "session 0x5 refs=2\n  tree 0x7 refs=1 ipc=0\n    file [0x1, 0x2] refs=1\n"
                                  "request 9 refs=1 session=0x5 tree=- file=-\n");
  // Releasing the only reference on the connection frees it and everything reached only through
  // its lists; held_tree alone survives.
  obj_release(conn_);
  conn_ = nullptr;
  EXPECT_EQ(live("tr2c"), 0u);
  EXPECT_EQ(live("tr2s"), 0u);
  EXPECT_EQ(live("tr2r"), 0u);
  EXPECT_EQ(live("tr2f"), 0u);
  EXPECT_EQ(live("tr2t"), 1u);
  // The tree's session is gone: it can neither be registered nor removed.
  EXPECT_EQ(Smb2Ctx_TreeCtx_Register(held_tree, 9), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb2Ctx_TreeCtx_GetSessionCtx failed: 0xC0000225"), 1u);
  // Removal reports NOT_FOUND as well, though Smb2RemoveWithChildren emptied the tree's Files list
  // before it tried the unlink.
  EXPECT_EQ(Smb2Ctx_TreeCtx_Remove(held_tree), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb2Ctx_TreeCtx_Remove failed: 0xC0000225"), 1u);
  obj_release(held_tree);
  EXPECT_EQ(live("tr2t"), 0u);
}

// Each kind asks for its parent after the parent went: registration, removal and creation under
// the orphan.
TEST_F(Smb2ContextsTest, AChildAskingForAParentBeingDestroyedGetsNotFound) {
  Smb2SessionCtx* s = nullptr;
  // None of these contexts is registered: each holds a weak reference to its parent but sits in no
  // list.
  ASSERT_EQ(Smb2Ctx_SessionCtx_Create(conn_, &s), STATUS_SUCCESS);
  Smb2ReqCtx* r = nullptr;
  ASSERT_EQ(Smb2Ctx_ReqCtx_Create(conn_, &r), STATUS_SUCCESS);
  Smb2TreeCtx* t = nullptr;
  ASSERT_EQ(Smb2Ctx_TreeCtx_Create(s, &t), STATUS_SUCCESS);
  Smb2FileCtx* f = nullptr;
  ASSERT_EQ(Smb2Ctx_FileCtx_Create(t, &f), STATUS_SUCCESS);
  obj_release(conn_);
  conn_ = nullptr;
  // With the connection gone, the session's weak reference no longer resolves, so the session can
  // be neither listed nor unlinked; the request fails the same way.
  EXPECT_EQ(Smb2Ctx_SessionCtx_Register(s, 5), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb2Ctx_SessionCtx_GetConnCtx failed: 0xC0000225"), 1u);
  EXPECT_EQ(Smb2Ctx_SessionCtx_Remove(s), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb2Ctx_SessionCtx_Remove failed: 0xC0000225"), 1u);
  EXPECT_EQ(Smb2Ctx_ReqCtx_Register(r, 9), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb2Ctx_ReqCtx_GetConnCtx failed: 0xC0000225"), 1u);
  EXPECT_EQ(Smb2Ctx_ReqCtx_Remove(r), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb2Ctx_ReqCtx_Remove failed: 0xC0000225"), 1u);
  // The session still stands: its tree and file reach their parents.
  EXPECT_EQ(Smb2Ctx_TreeCtx_Register(t, 7), STATUS_SUCCESS);
  const Smb2FileId id = {1, 2};
  EXPECT_EQ(Smb2Ctx_FileCtx_Register(f, &id), STATUS_SUCCESS);
  obj_release(t);
  obj_release(s);  // the session goes, and with it the tree and file it listed
  EXPECT_EQ(live("tr2t"), 0u);
  EXPECT_EQ(live("tr2f"), 1u) << "the test's reference";
  // The file's tree is gone, so its weak reference fails and the log names the GetTreeConnCtx
  // step.
  EXPECT_EQ(Smb2Ctx_FileCtx_Register(f, &id), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb2Ctx_FileCtx_GetTreeConnCtx failed: 0xC0000225"), 1u);
  obj_release(f);
  obj_release(r);
}

TEST_F(Smb2ContextsTest, RemovingASessionTakesItsTreesAndTheirFiles) {
  build_session_5();
  Smb2SessionCtx* s = nullptr;
  ASSERT_EQ(Smb2Ctx_SessionCtx_Lookup(conn_, 5, &s), STATUS_SUCCESS);
  // A second removal finds the session no longer listed; a null session is refused before any list
  // is touched.
  EXPECT_EQ(Smb2Ctx_SessionCtx_Remove(s), STATUS_SUCCESS);
  EXPECT_EQ(dump(conn_), "");
  EXPECT_EQ(live("tr2t"), 0u);
  EXPECT_EQ(live("tr2f"), 0u);
  EXPECT_EQ(Smb2Ctx_SessionCtx_Remove(s), STATUS_NOT_FOUND);
  EXPECT_EQ(Smb2Ctx_SessionCtx_Remove(nullptr), STATUS_INVALID_PARAMETER);
  obj_release(s);
}

// A tree's path and a file's name are theirs: they go with the contexts. Texts above 4096 bytes
// come from the pool, where the tag counts them.
TEST_F(Smb2ContextsTest, TheTextsATreeAndAFileOwnGoWithThem) {
  Smb2SessionCtx* s = session(5);
  Smb2TreeCtx* t = tree(s, 7);
  Smb2FileCtx* f = file(t, {1, 2});
  // give_texts gives the tree and the file texts to own; only their destroy callbacks free them.
  give_texts(&t->Path, &t->ShareName, &f->Name, &f->PipeName);
  obj_release(f);
  obj_release(t);
  // Removing the session drops the last reference on the tree, and through the tree's list the
  // last one on the file.
  EXPECT_EQ(Smb2Ctx_SessionCtx_Remove(s), STATUS_SUCCESS);
  obj_release(s);
  EXPECT_EQ(live_texts(), 0u);
}

// Missing arguments are refused before anything is built or changed; a creation without its
// parent says which weak reference it could not take.
TEST_F(Smb2ContextsTest, MissingArgumentsAreRefused) {
  build_session_5();
  const std::string before = dump(conn_);
  Smb2SessionCtx* s = nullptr;
  Smb2TreeCtx* t = nullptr;
  Smb2FileCtx* f = nullptr;
  Smb2ReqCtx* r = nullptr;
  struct Case {
    const char* what;
    NTSTATUS status;
  };
  // All calls run in order while the array is built; each must fail without building or changing
  // anything.
  const Case cases[] = {
      {"connection without an out pointer", Smb2Ctx_ConnCtx_Create(&stream_, nullptr)},
      {"session without a connection", Smb2Ctx_SessionCtx_Create(nullptr, &s)},
      {"session without an out pointer", Smb2Ctx_SessionCtx_Create(conn_, nullptr)},
      {"tree without a session", Smb2Ctx_TreeCtx_Create(nullptr, &t)},
      {"file without a tree", Smb2Ctx_FileCtx_Create(nullptr, &f)},
      {"request without a connection", Smb2Ctx_ReqCtx_Create(nullptr, &r)},
      {"registering no session", Smb2Ctx_SessionCtx_Register(nullptr, 5)},
      {"registering no tree", Smb2Ctx_TreeCtx_Register(nullptr, 7)},
      {"registering no file", Smb2Ctx_FileCtx_Register(nullptr, nullptr)},
      {"registering no request", Smb2Ctx_ReqCtx_Register(nullptr, 9)},
      {"looking up in no connection", Smb2Ctx_SessionCtx_Lookup(nullptr, 5, &s)},
      {"looking up without an out pointer", Smb2Ctx_ReqCtx_Lookup(conn_, 9, nullptr)},
      {"looking up in no session", Smb2Ctx_TreeCtx_Lookup(nullptr, 7, &t)},
      {"looking up no file id", Smb2Ctx_FileCtx_Lookup(nullptr, nullptr, &f)},
      {"removing no tree", Smb2Ctx_TreeCtx_Remove(nullptr)},
      {"removing no request", Smb2Ctx_ReqCtx_Remove(nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, STATUS_INVALID_PARAMETER) << c.what;
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(r, nullptr);
  // Two calls pass no connection, so the connection's GetWeak step is logged twice; the tree and
  // file creations each log their parent's step once.
  EXPECT_EQ(count_lines("Smb2Ctx_ConnCtx_GetWeak failed: 0xC000000D"), 2u);
  EXPECT_EQ(count_lines("Smb2Ctx_SessionCtx_GetWeak failed: 0xC000000D"), 1u);
  EXPECT_EQ(count_lines("Smb2Ctx_TreeCtx_GetWeak failed: 0xC000000D"), 1u);
  EXPECT_EQ(dump(conn_), before);
}

// A failed creation, at the n-th allocation of any allocator it uses, releases what it built and
// leaves the contexts registered under the same keys as they were.
TEST_F(Smb2ContextsTest, AFailedAllocationInCreateAndRegisterLeavesTheOlderContexts) {
  build_session_5();
  obj_release(request(9));
  const std::string before = dump(conn_);
  // The list names the allocators whose allocations are made to fail one at a time: the five
  // context tags and two more.
  fail_each_allocation(
      {"tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "tbWp", "tbol"},
      [&](Made& made) {
        // The slots of made receive each context built, in creation order: a second connection,
        // then the session, tree, file and request.
        auto** other = reinterpret_cast<Smb2ConnCtx**>(&made[0]);
        auto** s = reinterpret_cast<Smb2SessionCtx**>(&made[1]);
        auto** t = reinterpret_cast<Smb2TreeCtx**>(&made[2]);
        auto** f = reinterpret_cast<Smb2FileCtx**>(&made[3]);
        auto** r = reinterpret_cast<Smb2ReqCtx**>(&made[4]);
        const Smb2FileId id = {1, 2};
        NTSTATUS status = Smb2Ctx_ConnCtx_Create(&stream_, other);
        if (NT_SUCCESS(status)) status = Smb2Ctx_SessionCtx_Create(conn_, s);
        if (NT_SUCCESS(status)) status = Smb2Ctx_TreeCtx_Create(*s, t);
        if (NT_SUCCESS(status)) status = Smb2Ctx_FileCtx_Create(*t, f);
        if (NT_SUCCESS(status)) status = Smb2Ctx_ReqCtx_Create(conn_, r);
        // Registration comes only after every creation, so a failure during creation leaves the
        // listed contexts as they were.
        if (NT_SUCCESS(status)) status = Smb2Ctx_SessionCtx_Register(*s, 5);
        if (NT_SUCCESS(status)) status = Smb2Ctx_TreeCtx_Register(*t, 7);
        if (NT_SUCCESS(status)) status = Smb2Ctx_FileCtx_Register(*f, &id);
        if (NT_SUCCESS(status)) status = Smb2Ctx_ReqCtx_Register(*r, 9);
        return status;
      },
      [&](bool failed) {
        // On success, the new session, tree and file have replaced the older ones (refs=2: the
        // list plus made), and the new request sits after the older request 9. On failure, the
        // dump must equal before.
        EXPECT_EQ(dump(conn_), failed ? before
                                      : "session 0x5 refs=2\n  tree 0x7 refs=2 ipc=0\n    file [0x1, 0x2] refs=2\n"
                                        "request 9 refs=1 session=- tree=- file=-\n"
                                        "request 9 refs=2 session=- tree=- file=-\n");
      },
      [&] {
        // Between runs the connection is rebuilt with the same contents, so each run starts from
        // the same before state.
        obj_release(conn_);
        ASSERT_EQ(Smb2Ctx_ConnCtx_Create(&stream_, &conn_), STATUS_SUCCESS);
        build_session_5();
        obj_release(request(9));
      });
}

using Smb2ContextsConcurrentTest = Smb2ContextsTest;

// Per-thread state: the shared connection, a base MessageId that keeps this thread's keys apart
// from the others', and counts of failed calls and wrong look-ups.
struct RequestWorker {
  Smb2ConnCtx* conn;
  ULONG64 first_id;
  int mismatches = 0;
  int failures = 0;
};

// Each thread registers its own requests, finds each among the others' and removes it: the list's
// lock keeps every look-up to the context registered under that MessageId.
VOID RegisterFindAndRemoveRequests(PVOID context) {
  auto* worker = static_cast<RequestWorker*>(context);
  // 200 requests per thread; with bases 1000 apart, the four threads' MessageIds never overlap.
  constexpr ULONG64 kRequests = 200;
  std::vector<Smb2ReqCtx*> requests(kRequests, nullptr);
  for (ULONG64 i = 0; i < kRequests; ++i) {
    // The && skips registration when creation failed; either failure counts once.
    worker->failures += NT_SUCCESS(Smb2Ctx_ReqCtx_Create(worker->conn, &requests[i])) &&
                                NT_SUCCESS(Smb2Ctx_ReqCtx_Register(requests[i], worker->first_id + i))
                            ? 0
                            : 1;
  }
  for (ULONG64 i = 0; i < kRequests; ++i) {
    Smb2ReqCtx* found = nullptr;
    // With disjoint keys, a look-up must return this thread's own request even though the other
    // threads' requests are in the same list.
    worker->failures += NT_SUCCESS(Smb2Ctx_ReqCtx_Lookup(worker->conn, worker->first_id + i, &found)) ? 0 : 1;
    worker->mismatches += found == requests[i] ? 0 : 1;
    obj_release(found);
    // Each request is unlinked, and then the test's reference is released, which destroys it.
    worker->failures += NT_SUCCESS(Smb2Ctx_ReqCtx_Remove(requests[i])) ? 0 : 1;
    obj_release(requests[i]);
  }
}

TEST_F(Smb2ContextsConcurrentTest, RequestsOfSeveralThreadsMeetInOneList) {
  std::vector<RequestWorker> workers;
  // Four workers, with bases 0, 1000, 2000 and 3000.
  for (ULONG64 t = 0; t < 4; ++t) workers.push_back({conn_, t * 1000});
  common_testing::run_system_threads(RegisterFindAndRemoveRequests, workers);
  for (const RequestWorker& worker : workers) {
    EXPECT_EQ(worker.failures, 0);
    EXPECT_EQ(worker.mismatches, 0);
  }
  // Every thread removed all its requests, so the list is empty and no request context is left
  // alive.
  EXPECT_EQ(dump(conn_), "");
  EXPECT_EQ(live("tr2r"), 0u);
}

}  // namespace
