// The user-mode client's answers to lock intentions (see smb_lock_client.h). The decision is
// applied through Corbel's exports on the sender's thread, before the reply, with no lock of the
// client held, so Corbel may take its own locks inside.

#include "quillon/smb_lock_client.h"

#include <cstring>
#include <utility>

#include "peers/corbel_lookup.h"

namespace peers::quillon {

// Each member's type comes from decltype, so find_routine casts the looked-up address to that
// export's exact signature.
SmbLockRoutines SmbLockRoutines::by_name(const std::function<void*(const char* name)>& lookup) {
  SmbLockRoutines routines;
  routines.lock_access = find_routine<decltype(routines.lock_access)>(lookup, "SMBClientLockAccess");
  routines.unlock_access = find_routine<decltype(routines.unlock_access)>(lookup, "SMBClientUnlockAccess");
  return routines;
}

// Only a message of the intention type whose byte count equals the wire struct is accepted;
// anything else gives nullopt, which answer turns into STATUS_INVALID_PARAMETER without consuming
// a decision.
std::optional<LockIntention> lock_intention_of(const ReceivedMessage& message) {
  if (message.type != KMTOUM_MSG_SMB_LOCK_INTENTION || message.bytes.size() != sizeof(SMBClientLockIntention)) {
    return std::nullopt;
  }
  SMBClientLockIntention wire;
  // Copying into a local avoids reading the struct in place, so the vector's alignment does not
  // matter.
  std::memcpy(&wire, message.bytes.data(), sizeof wire);
  return LockIntention{wire.server_ip, wire.accessing, wire.system_access, wire.change_owner};
}

std::vector<UCHAR> lock_reply() { return std::vector<UCHAR>(kSMBClientLockReplySize - sizeof(ULONG), 0); }

// The state sits behind a shared_ptr so responders made from this client keep it alive after the
// client itself is gone.
SmbLockClient::SmbLockClient(SmbLockRoutines corbel) : state_(std::make_shared<State>()) { state_->corbel = corbel; }

// Scripted decisions are consumed one per intention, oldest first.
SmbLockClient& SmbLockClient::then(LockDecision decision) {
  const std::lock_guard guard(state_->mutex);
  state_->scripted.push_back(std::move(decision));
  return *this;
}

// Used for every intention that arrives while the script queue is empty; a later call replaces it.
SmbLockClient& SmbLockClient::otherwise(LockDecision decision) {
  const std::lock_guard guard(state_->mutex);
  state_->standing = std::move(decision);
  return *this;
}

Responder SmbLockClient::responder() const {
  return [state = state_](const ReceivedMessage& message) { return answer(*state, message); };
}

std::vector<AppliedDecision> SmbLockClient::applied() const {
  const std::lock_guard guard(state_->mutex);
  return state_->applied;
}

// Built from the applied log, so a malformed message, which returns before recording, never shows
// up here.
std::vector<LockIntention> SmbLockClient::intentions() const {
  std::vector<LockIntention> intentions;
  for (const AppliedDecision& applied : this->applied()) intentions.push_back(applied.intention);
  return intentions;
}

Answer SmbLockClient::answer(State& state, const ReceivedMessage& message) {
  const auto intention = lock_intention_of(message);
  if (!intention) return Answer::failure(STATUS_INVALID_PARAMETER);
  LockDecision decision;
  {
    const std::lock_guard guard(state.mutex);
    if (state.scripted.empty()) {
      decision = state.standing;
    } else {
      decision = std::move(state.scripted.front());
      state.scripted.pop_front();
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  switch (decision.action) {
    case LockDecision::Action::lock: {
      // Without an explicit owner the session that is accessing, as the intention reports it,
      // becomes the owner.
      const SessionIdentity owner = decision.owner_identity.value_or(intention->accessing);
      const auto& list = decision.association_list;
      // An empty association list goes to Corbel as null with a count of 0.
      status = state.corbel.lock_access(intention->server_ip, &owner, decision.association_mode,
                                        static_cast<ULONG>(list.size()), list.empty() ? nullptr : list.data(),
                                        decision.block_non_owner, decision.weak_lock);
      break;
    }
    case LockDecision::Action::unlock:
      status = state.corbel.unlock_access(intention->server_ip);
      break;
    case LockDecision::Action::reply_only:
      // Nothing is applied, so the recorded status stays STATUS_SUCCESS.
      break;
  }
  const std::lock_guard guard(state.mutex);
  // The log keeps Corbel's status, but the reply sent is decision.answer whatever that status was.
  state.applied.push_back({*intention, decision.action, status});
  return decision.answer;
}

}  // namespace peers::quillon
