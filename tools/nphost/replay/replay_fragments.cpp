// The datagrams a capture carries in fragments, put back together before the host's transport.
// See capture_replay.h and docs/replay.md.

#include <limits>

#include "capture_replay.h"
#include "output/run_events.h"

namespace nphost::replaying {

void CaptureReplay::feed_fragment(const captures::ParsedFrame& fragment) {
  // A fragment is at the MAC layer only until its datagram reaches a tracked conversation.
  ++mac_only_;
  // The key assumes fragment_key succeeds, so a caller must only hand over frames that carry a
  // fragment; the dereference has no empty case.
  const replay::DatagramKey key = *replay::fragment_key(fragment);
  const UINT8 protocol = replay::named_protocol(fragment);
  if (protocol != captures::kProtocolTcp && protocol != captures::kProtocolUdp && table_.from_host(fragment)) {
    // What the host sends of another protocol meets no transport here: its fragments leave as they
    // come.
    pass_fragment(fragment, true);
    return;
  }
  // Fragments of one datagram share one entry, and only the first decides its direction, so a
  // later fragment that table_.from_host would judge otherwise still follows the first.
  const auto [found, first] = fragmented_.try_emplace(key);
  FragmentedDatagram& datagram = found->second;
  if (first) datagram.from_host = table_.from_host(fragment);
  if (!datagram.from_host) {
    const std::optional<replay::Conversation> conversation = table_.peek(fragment);
    const Passing passing = untracked_passing(fragment, false, conversation ? &*conversation : nullptr);
    // The stack may see the datagram under another key once untracked_passing rewrites it, so that
    // key is recorded once and mapped back to the captured key for take_stack_fragments.
    if (!datagram.at_stack) {
      const std::optional<captures::ParsedFrame> passed =
          captures::parse_frame(captures::LinkType::kEthernet, passing.bytes);
      datagram.at_stack = passed ? replay::fragment_key(*passed) : std::nullopt;
      if (datagram.at_stack) recorded_by_stack_key_[*datagram.at_stack] = key;
    }
    pass_mac_layer(passing.bytes, false, passing.nic);
    // Collecting what the stack received right after the hand-off lets a datagram the stack just
    // completed be marked reached_stack before the captured copy completes below.
    take_stack_fragments();
  }
  // The captured copy is reassembled separately from the stack's copy, so the capture's datagram
  // can be played even when the drivers hold or drop the stack's fragments.
  replay::Reassembly reassembly = captured_fragments_.add(fragment.network, clock_->now_ns());
  switch (reassembly.fate) {
    case replay::FragmentFate::kHeld:
    case replay::FragmentFate::kRepeated:
      datagram.fragments.push_back(fragment);
      return;
    case replay::FragmentFate::kWhole:
      datagram.fragments.push_back(fragment);
      play_whole(key, std::move(reassembly.datagram));
      return;
    case replay::FragmentFate::kOverlapping:
      // The stack counts what comes in, as it got it.
      if (datagram.from_host) ++overlapping_;
      datagram.fragments.push_back(fragment);
      drop_fragments(key);
      return;
    case replay::FragmentFate::kDropped:
      if (datagram.from_host) pass_fragment(fragment, true);
      // An entry with no fragments kept was created just now by try_emplace, so it is removed; one
      // with earlier fragments stays until it completes or expires.
      if (datagram.fragments.empty()) drop_fragments(key);
      return;
  }
}

void CaptureReplay::take_stack_fragments() {
  // fragments_at_stack_ is filled under fragments_mutex_, so it is swapped out under the lock and
  // read without it.
  std::vector<std::vector<UINT8>> arrived;
  {
    std::lock_guard lock(fragments_mutex_);
    arrived.swap(fragments_at_stack_);
  }
  const UINT64 now = clock_->now_ns();
  stack_fragments_.expire(now);
  for (const std::vector<UINT8>& packet : arrived) {
    const replay::Reassembly reassembly = stack_fragments_.add(packet, now);
    if (reassembly.fate == replay::FragmentFate::kOverlapping) ++overlapping_;
    if (reassembly.fate != replay::FragmentFate::kWhole) continue;
    const auto awaiting = awaiting_stack_.find(reassembly.key);
    // A datagram already whole in the capture was waiting for this; it plays now, marked as having
    // reached the stack.
    if (awaiting != awaiting_stack_.end()) {
      WholeDatagram& whole = *awaiting->second;
      awaiting_stack_.erase(awaiting);
      whole.fragments.reached_stack = true;
      play_datagram(whole);
      continue;
    }
    const auto recorded = recorded_by_stack_key_.find(reassembly.key);
    if (recorded == recorded_by_stack_key_.end()) continue;
    const auto datagram = fragmented_.find(recorded->second);
    // The captured copy is still incomplete, so the flag is left for play_whole, which then plays
    // it at once.
    if (datagram != fragmented_.end()) datagram->second.reached_stack = true;
  }
}

void CaptureReplay::decide_overdue() {
  const UINT64 now = clock_->now_ns();
  while (!stack_deadlines_.empty() && stack_deadlines_.front().time_ns <= now) {
    const StackDeadline due = stack_deadlines_.front();
    stack_deadlines_.pop_front();
    const auto awaiting = awaiting_stack_.find(due.at_stack);
    // Stale deadlines are skipped: the datagram already played, or a later whole with the same
    // stack key replaced this pointer.
    if (awaiting == awaiting_stack_.end() || awaiting->second != due.whole) continue;
    awaiting_stack_.erase(awaiting);
    play_datagram(*due.whole);
  }
}

platform::Time CaptureReplay::next_stack_deadline() {
  // The deadlines of datagrams the stack made whole meanwhile go first.
  while (!stack_deadlines_.empty()) {
    const StackDeadline& next = stack_deadlines_.front();
    const auto awaiting = awaiting_stack_.find(next.at_stack);
    if (awaiting != awaiting_stack_.end() && awaiting->second == next.whole) return clock_->due(next.time_ns);
    stack_deadlines_.pop_front();
  }
  // The maximum time means no deadline is pending.
  return std::numeric_limits<platform::Time>::max();
}

void CaptureReplay::expire_fragments() {
  for (const replay::DatagramKey& key : captured_fragments_.expire(clock_->now_ns())) drop_fragments(key);
}

void CaptureReplay::end_fragments() {
  while (!fragmented_.empty()) drop_fragments(fragmented_.begin()->first);
}

void CaptureReplay::drop_fragments(const replay::DatagramKey& key) {
  const auto found = fragmented_.find(key);
  if (found == fragmented_.end()) return;
  const FragmentedDatagram& datagram = found->second;
  if (datagram.at_stack) recorded_by_stack_key_.erase(*datagram.at_stack);
  if (datagram.from_host) {
    for (const captures::ParsedFrame& fragment : datagram.fragments) pass_fragment(fragment, true);
  }
  fragmented_.erase(found);
}

void CaptureReplay::pass_fragment(const captures::ParsedFrame& fragment, bool from_host) {
  const std::optional<replay::Conversation> conversation = table_.peek(fragment);
  const Passing passing = untracked_passing(fragment, from_host, conversation ? &*conversation : nullptr);
  pass_mac_layer(passing.bytes, from_host, passing.nic);
}

void CaptureReplay::play_whole(const replay::DatagramKey& key, std::vector<UINT8> bytes) {
  auto node = fragmented_.extract(key);
  const FragmentedDatagram& fragmented = node.mapped();
  if (fragmented.at_stack) recorded_by_stack_key_.erase(*fragmented.at_stack);
  // Only incoming datagrams whose stack copy is not yet whole wait; the host's own and those
  // already whole at the stack play now.
  const bool awaits_stack = !fragmented.from_host && !fragmented.reached_stack && fragmented.at_stack;
  // whole_datagrams_ must keep element addresses stable, since awaiting_stack_ and
  // stack_deadlines_ hold pointers to this entry.
  WholeDatagram& whole = whole_datagrams_.emplace_back(std::move(node.mapped()), std::move(bytes));
  // A malformed one plays at once: no transport takes it, wherever it is.
  if (!awaits_stack || !captures::parse_frame(captures::LinkType::kRawIp, whole.bytes)) {
    play_datagram(whole);
    return;
  }
  const replay::DatagramKey& at_stack = *whole.fragments.at_stack;
  // A second whole with the same stack key replaces the first here; the first's deadline then
  // fails the pointer check in decide_overdue.
  awaiting_stack_.insert_or_assign(at_stack, &whole);
  // Deadlines are pushed in increasing time since the hold is constant, which is why
  // decide_overdue only looks at the front.
  stack_deadlines_.push_back({clock_->now_ns() + kDriversFragmentHoldNs, at_stack, &whole});
}

void CaptureReplay::play_datagram(const WholeDatagram& whole) {
  const std::optional<captures::ParsedFrame> frame = captures::parse_frame(captures::LinkType::kRawIp, whole.bytes);
  if (!frame) {
    // What the fragments make is malformed (its transport header, say): no transport takes it.
    note_frame_cause(SetUp::kMalformedPackets);
    // Only the host's fragments are passed on, rewritten by untracked_passing and unchanged
    // otherwise; incoming ones already went to the MAC layer in feed_fragment.
    if (whole.fragments.from_host) {
      for (const captures::ParsedFrame& fragment : whole.fragments.fragments) pass_fragment(fragment, true);
    }
    return;
  }
  play(*frame, &whole);
}

void CaptureReplay::add_logged_fragments() {
  std::lock_guard lock(fragments_mutex_);
  for (LoggedFragment& fragment : tcp_fragments_) {
    // A fragment logged for an output whose datagram that output already holds rebuilt is left
    // out, so the same bytes are not written twice.
    if (!rebuilt_datagrams_.contains({fragment.output, fragment.key})) {
      outputs_.add(fragment.output, fragment.time_ns, std::move(fragment.bytes));
    }
  }
  tcp_fragments_.clear();
}

void CaptureReplay::send_captured(Tracked& t, const WaitingFrame& waiting) {
  if (waiting.datagram == nullptr) {
    pass_mac_layer(rewritten(waiting.frame, t.outgoing), true, t.nic);
    return;
  }
  // A reassembled datagram leaves as its captured fragments, each rewritten, not as one rebuilt
  // packet.
  for (const captures::ParsedFrame& fragment : waiting.datagram->fragments.fragments) {
    pass_mac_layer(rewritten(fragment, t.outgoing), true, t.nic);
  }
}

}  // namespace nphost::replaying
