// The SMB1 contexts: substitutions under UID, TID and FID and what each takes out of the other
// lists, request look-ups newest first, removals by process id, what the connection's release
// frees, and creations that fail at any allocation.

#include "smb1_contexts.h"

#include <gtest/gtest.h>

#include <string>

#include "km/status.h"
#include "smb_contexts_test_support.h"

namespace {

class Smb1ContextsTest : public smb_contexts_testing::SmbContextsTest {
 protected:
  void SetUp() override {
    SmbContextsTest::SetUp();
    ASSERT_EQ(Smb1Ctx_ConnCtx_Create(&stream_, &conn_), STATUS_SUCCESS);
  }
  void TearDown() override {
    obj_release(conn_);
    SmbContextsTest::TearDown();
  }

  // Registered contexts; the caller holds one reference besides the lists'.
  Smb1SessionCtx* session(USHORT uid) {
    Smb1SessionCtx* s = nullptr;
    EXPECT_EQ(Smb1Ctx_SessionCtx_Create(conn_, &s), STATUS_SUCCESS);
    EXPECT_EQ(Smb1Ctx_SessionCtx_Register(s, uid), STATUS_SUCCESS);
    return s;
  }
  Smb1TreeCtx* tree(USHORT tid) {
    Smb1TreeCtx* t = nullptr;
    EXPECT_EQ(Smb1Ctx_TreeCtx_Create(conn_, &t), STATUS_SUCCESS);
    EXPECT_EQ(Smb1Ctx_TreeCtx_Register(t, tid), STATUS_SUCCESS);
    return t;
  }
  // Pid is written between Create and Register because the file's Register, unlike the request's,
  // takes no process id; Smb1Ctx_FileCtx_RemoveAllByPid later compares this stored value.
  static Smb1FileCtx* file(Smb1SessionCtx* s, Smb1TreeCtx* t, USHORT fid, ULONG pid = 0) {
    Smb1FileCtx* f = nullptr;
    EXPECT_EQ(Smb1Ctx_FileCtx_Create(s, t, &f), STATUS_SUCCESS);
    f->Pid = pid;
    EXPECT_EQ(Smb1Ctx_FileCtx_Register(f, fid), STATUS_SUCCESS);
    return f;
  }
  // Register takes the process id before the MID, so the arguments are swapped relative to this
  // helper's own parameters.
  Smb1ReqCtx* request(USHORT mid, ULONG pid = 0) {
    Smb1ReqCtx* r = nullptr;
    EXPECT_EQ(Smb1Ctx_ReqCtx_Create(conn_, &r), STATUS_SUCCESS);
    EXPECT_EQ(Smb1Ctx_ReqCtx_Register(r, pid, mid), STATUS_SUCCESS);
    return r;
  }
  // Sessions 5 and 6, trees 7 and 8, and open files 3 (5 on 7), 4 (6 on 7) and 9 (5 on 8): the lists'
  // references only.
  void build_two_sessions() {
    Smb1SessionCtx* s5 = session(5);
    Smb1SessionCtx* s6 = session(6);
    Smb1TreeCtx* t7 = tree(7);
    Smb1TreeCtx* t8 = tree(8);
    obj_release(file(s5, t7, 3));
    obj_release(file(s6, t7, 4));
    obj_release(file(s5, t8, 9));
    // Dropping the helpers' references leaves one list reference per session and tree, which
    // kTwoSessions shows as refs=1.
    for (PVOID held : {static_cast<PVOID>(s5), static_cast<PVOID>(s6), static_cast<PVOID>(t7),
                       static_cast<PVOID>(t8)}) {
      obj_release(held);
    }
  }
  // Lookup adds a reference, so every find_ result must be released by the test.
  Smb1SessionCtx* find_session(USHORT uid) {
    Smb1SessionCtx* s = nullptr;
    EXPECT_EQ(Smb1Ctx_SessionCtx_Lookup(conn_, uid, &s), STATUS_SUCCESS);
    return s;
  }
  Smb1TreeCtx* find_tree(USHORT tid) {
    Smb1TreeCtx* t = nullptr;
    EXPECT_EQ(Smb1Ctx_TreeCtx_Lookup(conn_, tid, &t), STATUS_SUCCESS);
    return t;
  }

  Smb1ConnCtx* conn_ = nullptr;
};

// The expected dump of build_two_sessions: newest first in each list, files at refs=2 for their
// two lists, and no requests.
constexpr const char* kTwoSessions =
    "session uid=6 state=0 refs=1\n  file fid=4 pid=0 state=0 refs=2\n"
    "session uid=5 state=0 refs=1\n  file fid=9 pid=0 state=0 refs=2\n  file fid=3 pid=0 state=0 refs=2\n"
    "tree tid=8 state=0 refs=1 ipc=0 files=9\n"
    "tree tid=7 state=0 refs=1 ipc=0 files=4,3\n";

TEST_F(Smb1ContextsTest, ANewConnectionHoldsItsStreamAndEmptyLists) {
  EXPECT_EQ(conn_->Stream, &stream_);
  EXPECT_NE(conn_->Self, nullptr);
  // A fresh connection dumps as an empty string because all three of its lists start empty.
  EXPECT_EQ(dump(conn_), "");
  build_two_sessions();
  EXPECT_EQ(dump(conn_), kTwoSessions);
}

// Substituting session 5 takes files 9 and 3 out of trees 8 and 7 as well. The newer session shows
// refs=2 (its list plus the helper's reference). The older one stays alive only through
// find_session's reference, with an empty Files list.
TEST_F(Smb1ContextsTest, ASessionSubstitutedUnderItsUidTakesItsFilesOutOfTheirTreesAndTheTreesStay) {
  build_two_sessions();
  Smb1SessionCtx* older = find_session(5);
  Smb1SessionCtx* newer = session(5);
  EXPECT_EQ(count_containing("substituted"), 1u);
  EXPECT_TRUE(line_containing("old session=").ends_with(" (uid=5)")) << line_containing("old session=");
  EXPECT_EQ(dump(conn_), "session uid=5 state=0 refs=2\n"
                                  "session uid=6 state=0 refs=1\n  file fid=4 pid=0 state=0 refs=2\n"
                                  "tree tid=8 state=0 refs=1 ipc=0 files=-\n"
                                  "tree tid=7 state=0 refs=1 ipc=0 files=4\n");
  EXPECT_EQ(live("tr1f"), 1u);
  EXPECT_TRUE(IsObjListEmpty(older->Files));
  obj_release(older);
  obj_release(newer);
}

// The new tree 7 goes to the head, and the old one's files 4 and 3 also leave sessions 6 and 5.
// Session 6 is left with no files, and only file 9 survives under session 5.
TEST_F(Smb1ContextsTest, ATreeSubstitutedUnderItsTidTakesItsFilesOutOfTheirSessions) {
  build_two_sessions();
  Smb1TreeCtx* newer = tree(7);
  EXPECT_EQ(count_containing("substituted"), 1u);
  EXPECT_TRUE(line_containing("old tree_ctx=").ends_with(" (tid=7)")) << line_containing("old tree_ctx=");
  EXPECT_EQ(dump(conn_), "session uid=6 state=0 refs=1\n"
                                  "session uid=5 state=0 refs=1\n  file fid=9 pid=0 state=0 refs=2\n"
                                  "tree tid=7 state=0 refs=2 ipc=0 files=-\n"
                                  "tree tid=8 state=0 refs=1 ipc=0 files=9\n");
  EXPECT_EQ(live("tr1t"), 2u);
  obj_release(newer);
}

// The old file 3 (session 5, tree 7) leaves both its lists. The new one is counted three times:
// session 6's list, tree 7's list and the caller.
TEST_F(Smb1ContextsTest, AFileSubstitutedUnderItsFidLeavesBothItsLists) {
  build_two_sessions();
  Smb1SessionCtx* s6 = find_session(6);
  Smb1TreeCtx* t7 = find_tree(7);
  Smb1FileCtx* newer = file(s6, t7, 3);
  EXPECT_EQ(count_containing("substituted"), 1u);
  EXPECT_TRUE(line_containing("old file_ctx=").ends_with(" (fid=3)")) << line_containing("old file_ctx=");
  EXPECT_EQ(dump(conn_), "session uid=6 state=0 refs=2\n  file fid=3 pid=0 state=0 refs=3\n"
                                  "  file fid=4 pid=0 state=0 refs=2\n"
                                  "session uid=5 state=0 refs=1\n  file fid=9 pid=0 state=0 refs=2\n"
                                  "tree tid=8 state=0 refs=1 ipc=0 files=9\n"
                                  "tree tid=7 state=0 refs=2 ipc=0 files=3,4\n");
  // The same FID in another tree is another file.
  Smb1TreeCtx* t8 = find_tree(8);
  // The FID key is looked up only inside the file's tree, so FID 3 under tree 8 substitutes
  // nothing and the count of substitution lines stays at one.
  obj_release(file(s6, t8, 3));
  EXPECT_EQ(count_containing("substituted"), 1u);
  EXPECT_EQ(live("tr1f"), 4u);
  obj_release(t8);
  obj_release(newer);
  obj_release(t7);
  obj_release(s6);
}

// Registering a context under the key it already has logs no substitution. It also takes no extra
// list reference: after the lookups' references are released the dump equals kTwoSessions, refs
// included.
TEST_F(Smb1ContextsTest, RegisteringAContextTwiceUnderItsKeyChangesNothing) {
  build_two_sessions();
  Smb1SessionCtx* s = find_session(5);
  Smb1TreeCtx* t = find_tree(7);
  Smb1FileCtx* f = nullptr;
  ASSERT_EQ(Smb1Ctx_FileCtx_Lookup(t, 3, &f), STATUS_SUCCESS);
  EXPECT_EQ(Smb1Ctx_SessionCtx_Register(s, 5), STATUS_SUCCESS);
  EXPECT_EQ(Smb1Ctx_TreeCtx_Register(t, 7), STATUS_SUCCESS);
  EXPECT_EQ(Smb1Ctx_FileCtx_Register(f, 3), STATUS_SUCCESS);
  obj_release(f);
  obj_release(t);
  obj_release(s);
  EXPECT_EQ(dump(conn_), kTwoSessions);
  EXPECT_EQ(count_containing("substituted"), 0u);
}

TEST_F(Smb1ContextsTest, RemovingATreeRemovesItsFilesFromTheirSessions) {
  build_two_sessions();
  Smb1TreeCtx* t = find_tree(7);
  // Files 3 and 4 each leave their tree's list and their session's list, giving the four removal
  // lines checked below.
  EXPECT_EQ(Smb1Ctx_TreeCtx_Remove(t), STATUS_SUCCESS);
  EXPECT_EQ(dump(conn_), "session uid=6 state=0 refs=1\n"
                                  "session uid=5 state=0 refs=1\n  file fid=9 pid=0 state=0 refs=2\n"
                                  "tree tid=8 state=0 refs=1 ipc=0 files=9\n");
  EXPECT_EQ(count_containing(" - removing file_ctx="), 4u) << "two files, each from its tree and its session";
  // The tree is already unlinked, so a second removal reports STATUS_NOT_FOUND (0xC0000225) and
  // logs that once. A null tree still succeeds.
  EXPECT_EQ(Smb1Ctx_TreeCtx_Remove(t), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb1Ctx_TreeCtx_Remove failed: 0xC0000225"), 1u);
  EXPECT_EQ(Smb1Ctx_TreeCtx_Remove(nullptr), STATUS_SUCCESS);
  obj_release(t);
  // A session's removal takes its files out of their trees; the trees stay.
  Smb1SessionCtx* s = find_session(5);
  // Removing session 5 takes its last file 9 out of tree 8, which stays registered with no files.
  EXPECT_EQ(Smb1Ctx_SessionCtx_Remove(s), STATUS_SUCCESS);
  obj_release(s);
  EXPECT_EQ(dump(conn_), "session uid=6 state=0 refs=1\ntree tid=8 state=0 refs=1 ipc=0 files=-\n");
  EXPECT_EQ(live("tr1f"), 0u);
}

// Two requests with MID 9: registration puts the newer first, so Lookup returns it. Once it is
// removed, the older becomes the first match.
TEST_F(Smb1ContextsTest, OfTwoRequestsWithOneMidTheNewerIsFound) {
  Smb1ReqCtx* older = request(9);
  Smb1ReqCtx* newer = request(9);
  Smb1ReqCtx* found = nullptr;
  ASSERT_EQ(Smb1Ctx_ReqCtx_Lookup(conn_, 9, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, newer);
  obj_release(found);
  // Remove only unlinks the request; the helper's references to older and newer are still held and
  // are released at the end.
  EXPECT_EQ(Smb1Ctx_ReqCtx_Remove(newer), STATUS_SUCCESS);
  ASSERT_EQ(Smb1Ctx_ReqCtx_Lookup(conn_, 9, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, older);
  obj_release(found);
  EXPECT_EQ(Smb1Ctx_ReqCtx_Lookup(conn_, 10, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(Smb1Ctx_ReqCtx_Remove(nullptr), STATUS_SUCCESS);
  obj_release(older);
  obj_release(newer);
}

// Process ids are PIDHigh << 16 | PID: keys that share either half with another are other processes.
TEST_F(Smb1ContextsTest, RemovalByProcessIdTakesOnlyThatProcesssRequestsAndFiles) {
  // Files 1 and 3 and two of the requests carry 0x00010002. Files 2, 4 and 5 differ in one half
  // only, so they must survive.
  Smb1SessionCtx* s5 = session(5);
  Smb1SessionCtx* s6 = session(6);
  Smb1TreeCtx* t7 = tree(7);
  obj_release(file(s5, t7, 1, 0x00010002));
  obj_release(file(s5, t7, 2, 0x00000002));
  obj_release(file(s6, t7, 3, 0x00010002));
  obj_release(file(s6, t7, 4, 0x00020002));
  obj_release(file(s6, t7, 5, 0x00010003));
  for (const ULONG pid : {0x00010002u, 0x00000002u, 0x00020002u, 0x00010003u, 0x00010002u}) {
    // Each request's MID is the low half of its pid, so the MIDs are 2, 2, 2, 3 and 2. The
    // survivors dump newest first as mids 3, 2, 2 with pids 0x10003, 0x20002 and 0x2.
    obj_release(request(static_cast<USHORT>(pid), pid));
  }
  obj_release(s5);
  obj_release(s6);
  obj_release(t7);
  EXPECT_EQ(Smb1Ctx_FileCtx_RemoveAllByPid(conn_, 0x00010002), STATUS_SUCCESS);
  EXPECT_EQ(Smb1Ctx_ReqCtx_RemoveAllByPid(conn_, 0x00010002), STATUS_SUCCESS);
  EXPECT_EQ(count_containing(" - removing filectx="), 2u);
  EXPECT_EQ(count_containing("removing reqctx="), 2u);
  EXPECT_EQ(dump(conn_),
            "session uid=6 state=0 refs=1\n  file fid=5 pid=0x10003 state=0 refs=2\n"
            "  file fid=4 pid=0x20002 state=0 refs=2\n"
            "session uid=5 state=0 refs=1\n  file fid=2 pid=0x2 state=0 refs=2\n"
            "tree tid=7 state=0 refs=1 ipc=0 files=5,4,2\n"
            "request mid=3 pid=0x10003 refs=1 session=- tree=- file=-\n"
            "request mid=2 pid=0x20002 refs=1 session=- tree=- file=-\n"
            "request mid=2 pid=0x2 refs=1 session=- tree=- file=-\n");
}

// The request holds references to session 6, tree 7 and file 4, so releasing the connection must
// free those through the request. Only session 5, held by the test, outlives it.
TEST_F(Smb1ContextsTest, ReleasingTheConnectionFreesWhatNothingElseHolds) {
  build_two_sessions();
  Smb1ReqCtx* r = request(9);
  r->Session = find_session(6);
  r->Tree = find_tree(7);
  // The file pointer is written straight into the request's File field, so the request holds the
  // lookup's reference.
  Smb1Ctx_FileCtx_Lookup(r->Tree, 4, &r->File);
  obj_release(r);
  Smb1SessionCtx* held = find_session(5);  // as a message's chain record holds it
  obj_release(conn_);
  conn_ = nullptr;
  EXPECT_EQ(live("tr1c"), 0u);
  EXPECT_EQ(live("tr1r"), 0u);
  EXPECT_EQ(live("tr1t"), 0u);
  EXPECT_EQ(live("tr1f"), 0u) << "each tree's files left their sessions as the tree went";
  EXPECT_EQ(live("tr1s"), 1u);
  EXPECT_TRUE(IsObjListEmpty(held->Files));
  // The held session's connection reference can no longer be resolved, so Register and Remove both
  // fail with STATUS_NOT_FOUND. Each logs exactly one line.
  EXPECT_EQ(Smb1Ctx_SessionCtx_Register(held, 5), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb1Ctx_SessionCtx_GetConnCtx failed: 0xC0000225"), 1u);
  EXPECT_EQ(Smb1Ctx_SessionCtx_Remove(held), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb1Ctx_SessionCtx_Remove failed: 0xC0000225"), 1u);
  obj_release(held);
}

// A file whose tree is gone leaves its session's list alone when removed; one whose parents are
// both gone can be neither registered nor removed from anything.
TEST_F(Smb1ContextsTest, AFileSkipsTheListsWhoseOwnersAreGone) {
  // The tree is created but never registered, so releasing the caller's reference destroys it. The
  // file's tree reference can then no longer be resolved.
  Smb1SessionCtx* s = session(5);
  Smb1TreeCtx* t = nullptr;
  ASSERT_EQ(Smb1Ctx_TreeCtx_Create(conn_, &t), STATUS_SUCCESS);
  Smb1FileCtx* f = nullptr;
  ASSERT_EQ(Smb1Ctx_FileCtx_Create(s, t, &f), STATUS_SUCCESS);
  obj_release(t);  // never registered: it goes now
  // Register must resolve the tree first; it fails with STATUS_NOT_FOUND and leaves the session's
  // Files list untouched.
  EXPECT_EQ(Smb1Ctx_FileCtx_Register(f, 3), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("Smb1Ctx_FileCtx_GetTreeConnCtx failed: 0xC0000225"), 1u);
  EXPECT_TRUE(IsObjListEmpty(s->Files));
  // The file is put into its session's list by hand, to show that Remove still takes it out of the
  // one list whose owner can be reached.
  ASSERT_EQ(InsertObjListItem(s->Files, FALSE, f), STATUS_SUCCESS);
  EXPECT_EQ(Smb1Ctx_FileCtx_Remove(f), STATUS_SUCCESS);
  EXPECT_TRUE(IsObjListEmpty(s->Files));
  EXPECT_EQ(Smb1Ctx_SessionCtx_Remove(s), STATUS_SUCCESS);
  obj_release(s);
  // With both parents gone, Remove has no list to leave and still returns STATUS_SUCCESS.
  EXPECT_EQ(Smb1Ctx_FileCtx_Remove(f), STATUS_SUCCESS);
  EXPECT_EQ(RemoveAllOpenFiles(nullptr), STATUS_SUCCESS);
  obj_release(f);
}

// A tree's path and a file's name are theirs: they go with the contexts. Texts above 4096 bytes
// come from the pool, where the tag counts them.
TEST_F(Smb1ContextsTest, TheTextsATreeAndAFileOwnGoWithThem) {
  Smb1SessionCtx* s = session(5);
  Smb1TreeCtx* t = tree(7);
  Smb1FileCtx* f = file(s, t, 3);
  // give_texts installs the tree's path and share name and the file's name and pipe name.
  // live_texts then checks that all four are freed with their contexts.
  give_texts(&t->Path, &t->ShareName, &f->Name, &f->PipeName);
  obj_release(f);
  obj_release(t);
  obj_release(s);
  obj_release(conn_);
  conn_ = nullptr;
  EXPECT_EQ(live_texts(), 0u);
}

// Missing arguments are refused before anything is built or changed; removals ignore a missing
// context.
TEST_F(Smb1ContextsTest, MissingArgumentsAreRefused) {
  build_two_sessions();
  const std::string before = dump(conn_);
  Smb1SessionCtx* s = find_session(5);
  Smb1TreeCtx* t = find_tree(7);
  // The non-null sentinels show that a refused Create writes null to *out; both are checked after
  // the cases run.
  Smb1FileCtx* f = reinterpret_cast<Smb1FileCtx*>(0x1);
  Smb1ReqCtx* r = reinterpret_cast<Smb1ReqCtx*>(0x1);
  struct Case {
    const char* what;
    NTSTATUS status;
    NTSTATUS expected;
  };
  // Every call runs as the array is initialised, in order, before any result is compared. s and t
  // come from the built state, and the dump taken before must not change.
  const Case cases[] = {
      {"connection without an out pointer", Smb1Ctx_ConnCtx_Create(&stream_, nullptr), STATUS_INVALID_PARAMETER},
      {"file without a session", Smb1Ctx_FileCtx_Create(nullptr, t, &f), STATUS_INVALID_PARAMETER},
      {"file without a tree", Smb1Ctx_FileCtx_Create(s, nullptr, &f), STATUS_INVALID_PARAMETER},
      {"file without an out pointer", Smb1Ctx_FileCtx_Create(s, t, nullptr), STATUS_INVALID_PARAMETER},
      {"request without a connection", Smb1Ctx_ReqCtx_Create(nullptr, &r), STATUS_INVALID_PARAMETER},
      {"registering no session", Smb1Ctx_SessionCtx_Register(nullptr, 5), STATUS_INVALID_PARAMETER},
      {"registering no file", Smb1Ctx_FileCtx_Register(nullptr, 3), STATUS_INVALID_PARAMETER},
      {"registering no request", Smb1Ctx_ReqCtx_Register(nullptr, 1, 9), STATUS_INVALID_PARAMETER},
      {"looking up in no tree", Smb1Ctx_FileCtx_Lookup(nullptr, 3, &f), STATUS_INVALID_PARAMETER},
      {"removing files of no connection", Smb1Ctx_FileCtx_RemoveAllByPid(nullptr, 1), STATUS_INVALID_PARAMETER},
      {"removing requests of no connection", Smb1Ctx_ReqCtx_RemoveAllByPid(nullptr, 1), STATUS_INVALID_PARAMETER},
      {"removing no session", Smb1Ctx_SessionCtx_Remove(nullptr), STATUS_SUCCESS},
      {"removing no file", Smb1Ctx_FileCtx_Remove(nullptr), STATUS_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(r, nullptr);
  // Each of the three GetWeak failures, all with STATUS_INVALID_PARAMETER (0xC000000D), is logged
  // exactly once across all the cases.
  EXPECT_EQ(count_lines("Smb1Ctx_SessionCtx_GetWeak failed: 0xC000000D"), 1u);
  EXPECT_EQ(count_lines("Smb1Ctx_TreeCtx_GetWeak failed: 0xC000000D"), 1u);
  EXPECT_EQ(count_lines("Smb1Ctx_ConnCtx_GetWeak failed: 0xC000000D"), 1u);
  obj_release(t);
  obj_release(s);
  EXPECT_EQ(dump(conn_), before);
}

TEST_F(Smb1ContextsTest, AFailedAllocationInCreateAndRegisterLeavesTheOlderContexts) {
  build_two_sessions();
  obj_release(request(9));
  const std::string before = dump(conn_);
  fail_each_allocation(
      {"tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tbWp", "tbol"},
      [&](Made& made) {
        // Each slot of made is used as a typed out pointer. The chain stops at the first failing
        // step, and later steps use the contexts the earlier ones produced.
        auto** other = reinterpret_cast<Smb1ConnCtx**>(&made[0]);
        auto** s = reinterpret_cast<Smb1SessionCtx**>(&made[1]);
        auto** t = reinterpret_cast<Smb1TreeCtx**>(&made[2]);
        auto** f = reinterpret_cast<Smb1FileCtx**>(&made[3]);
        auto** r = reinterpret_cast<Smb1ReqCtx**>(&made[4]);
        NTSTATUS status = Smb1Ctx_ConnCtx_Create(&stream_, other);
        if (NT_SUCCESS(status)) status = Smb1Ctx_SessionCtx_Create(conn_, s);
        if (NT_SUCCESS(status)) status = Smb1Ctx_TreeCtx_Create(conn_, t);
        if (NT_SUCCESS(status)) status = Smb1Ctx_FileCtx_Create(*s, *t, f);
        if (NT_SUCCESS(status)) status = Smb1Ctx_ReqCtx_Create(conn_, r);
        if (NT_SUCCESS(status)) status = Smb1Ctx_SessionCtx_Register(*s, 5);
        if (NT_SUCCESS(status)) status = Smb1Ctx_TreeCtx_Register(*t, 7);
        if (NT_SUCCESS(status)) status = Smb1Ctx_FileCtx_Register(*f, 3);
        if (NT_SUCCESS(status)) status = Smb1Ctx_ReqCtx_Register(*r, 0, 9);
        return status;
      },
      [&](bool failed) {
        // Session 5 and tree 7 substituted: file 4 of tree 7 left session 6 with them.
        EXPECT_EQ(dump(conn_), failed ? before
                                      : "session uid=5 state=0 refs=2\n  file fid=3 pid=0 state=0 refs=3\n"
                                        "session uid=6 state=0 refs=1\n"
                                        "tree tid=7 state=0 refs=2 ipc=0 files=3\n"
                                        "tree tid=8 state=0 refs=1 ipc=0 files=-\n"
                                        "request mid=9 pid=0 refs=2 session=- tree=- file=-\n"
                                        "request mid=9 pid=0 refs=1 session=- tree=- file=-\n");
      },
      [&] {
        // The state is rebuilt from scratch, so every injected allocation failure starts from the
        // same dump that before recorded.
        obj_release(conn_);
        ASSERT_EQ(Smb1Ctx_ConnCtx_Create(&stream_, &conn_), STATUS_SUCCESS);
        build_two_sessions();
        obj_release(request(9));
      });
}

}  // namespace
