// The user-mode client's side of the SMB client session locking, as component 1 carries it: it
// answers each lock intention (KMTOUM_MSG_SMB_LOCK_INTENTION) by applying a scripted decision
// through Corbel's exports (SMBClientLockAccess or SMBClientUnlockAccess, or nothing) and then
// replying, so the access that asked decides on the state the decision left.
//
// It reaches Corbel through a table of the two routines (SmbLockRoutines), filled directly where
// Corbel is linked in, or by name from a loaded libcorbel.so. Its responder runs on the sender's
// thread, as Quillon's responders do (PASSIVE_LEVEL, no lock of the double held).
//
//   SmbLockClient client(peers::quillon::linked_smb_lock_routines());
//   client.then(LockDecision::lock().blocking());   // the first intention: lock for its session
//   client.otherwise(LockDecision::reply());         // the others: only the reply
//   quillon.respond(KMTOUM_MSG_SMB_LOCK_INTENTION, client.responder());
//   ... client.intentions();                         // what reached the client, oldest first
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corbel/smb_client_lock.h"
#include "quillon/quillon.h"

namespace peers::quillon {

// The Corbel routines the client calls.
struct SmbLockRoutines {
  decltype(&SMBClientLockAccess) lock_access = nullptr;
  decltype(&SMBClientUnlockAccess) unlock_access = nullptr;

  // Looked up by their export names; std::runtime_error naming the first that `lookup` does not
  // find.
  static SmbLockRoutines by_name(const std::function<void*(const char* name)>& lookup);
};

// For programs that link Corbel itself (its tests).
inline SmbLockRoutines linked_smb_lock_routines() { return {&SMBClientLockAccess, &SMBClientUnlockAccess}; }

// A lock intention as the client reads it.
struct LockIntention {
  ULONG server_ip;
  SessionIdentity accessing;
  UCHAR system_access;
  UCHAR change_owner;
};

// The intention a message carries; nullopt for another type or a message not 38 bytes long.
std::optional<LockIntention> lock_intention_of(const ReceivedMessage& message);

// The reply's bytes after its size field (16 zero bytes), for an answer's payload.
std::vector<UCHAR> lock_reply();

// What the client does with one intention: a lock, an unlock or nothing, then its answer.
struct LockDecision {
  enum class Action { reply_only, lock, unlock };

  Action action = Action::reply_only;
  std::optional<SessionIdentity> owner_identity;  // lock: the intention's accessing session unless set
  UCHAR association_mode = 0;
  std::vector<SessionIdentity> association_list;
  UCHAR block_non_owner = 0;
  UCHAR weak_lock = 0;
  Answer answer = Answer::immediate(lock_reply());

  static LockDecision reply() { return {}; }
  static LockDecision lock() { return LockDecision{.action = Action::lock}; }
  static LockDecision unlock() { return LockDecision{.action = Action::unlock}; }

  LockDecision& owner(const SessionIdentity& identity) {
    owner_identity = identity;
    return *this;
  }
  LockDecision& blocking() {
    block_non_owner = 1;
    return *this;
  }
  LockDecision& weak() {
    weak_lock = 1;
    return *this;
  }
  LockDecision& associations(std::vector<SessionIdentity> sessions) {
    association_mode = 1;
    association_list = std::move(sessions);
    return *this;
  }
  // The answer given after the decision is applied: a failure, a wrong size, a late reply...
  LockDecision& answered(Answer given) {
    answer = std::move(given);
    return *this;
  }
};

// One decision applied: the intention it answered and the status of the export it called
// (STATUS_SUCCESS for a reply only).
struct AppliedDecision {
  LockIntention intention;
  LockDecision::Action action;
  NTSTATUS status;
};

class SmbLockClient {
 public:
  explicit SmbLockClient(SmbLockRoutines corbel);

  // The next intention's decision; decisions are used in the order given.
  SmbLockClient& then(LockDecision decision);
  // The decision once the scripted ones are used up (a reply only, until set).
  SmbLockClient& otherwise(LockDecision decision);

  // Answers each intention for Quillon::respond(KMTOUM_MSG_SMB_LOCK_INTENTION, ...); it shares
  // the client's script and records. A message that is not an intention is answered
  // failure(STATUS_INVALID_PARAMETER).
  Responder responder() const;

  // What the client applied, oldest first.
  std::vector<AppliedDecision> applied() const;
  std::vector<LockIntention> intentions() const;

 private:
  struct State {
    SmbLockRoutines corbel;
    mutable std::mutex mutex;
    std::deque<LockDecision> scripted;     // under mutex
    LockDecision standing;                 // under mutex
    std::vector<AppliedDecision> applied;  // under mutex
  };
  static Answer answer(State& state, const ReceivedMessage& message);

  std::shared_ptr<State> state_;
};

}  // namespace peers::quillon
