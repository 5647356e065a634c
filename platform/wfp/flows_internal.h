// The engine's flows: what a classify at ALE_FLOW_ESTABLISHED made, with the state of its two
// stream directions, and the bookkeeping that lets a flow context be removed while a
// classification of its callout and flow runs.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "append_log.h"
#include "base/short_lock.h"
#include "km/types.h"
#include "stream_data.h"
#include "wfp/control/flows.h"

namespace wfp {

struct Engine;
struct Flow;
struct Registration;

// One direction of a flow's stream.
struct StreamDirection {
  // The log but for its bytes and entries, which the four below keep: stream_log() puts them in
  // its copy.
  control::StreamLog log;
  AppendLog<UINT8> received;
  AppendLog<UINT8> blocked;
  AppendLog<UINT8> absorbed;
  AppendLog<control::StreamLogEntry> entries;
  // The bytes of the indication being classified when they lie in several mapped runs, gathered;
  // kept across indications so that their copy does not allocate each time. Only the
  // classification of the direction that runs uses it.
  std::vector<UINT8> indicated;
  // Its request, kept the same way, with the flow's stream values of this version.
  control::ClassifyRequest request;
  UINT64 request_fields_version = 0;
  // Bytes that wait: REQUEST_MORE_DATA (until `required` bytes are there) or DEFER (until
  // FwpsStreamContinue0), then the data that came after them.
  std::vector<UINT8> held;
  UINT32 held_end_flags = 0;  // a FIN or RST that came while data waited
  size_t required = 0;
  // A classification of this direction runs; data and continues that come meanwhile wait in
  // `held` for it to finish.
  bool busy = false;
  bool continue_requested = false;
  // Told each thing the receiver gets (control::set_stream_sink).
  std::function<void(const control::StreamChunk&)> sink;
  // The bytes of a stream injection that lie in several mapped runs, gathered for the log and the
  // sink.
  std::vector<UINT8> injected;
};

// One accepted stream injection as the tests read it, and the injector's completion, which the
// engine's own routine calls after counting the list in the record.
struct InjectionRecord {
  UINT64 sequence;  // its place in the engine's call order
  control::StreamInjection injection;
  FWPS_INJECT_COMPLETE0 routine;
  HANDLE context;
  Flow* flow;
};

struct Flow {
  UINT64 id;
  bool v6;
  bool ended = false;
  // Its owner is done with it (control::forget_flow): it leaves the table once no list of its
  // injections is in flight.
  bool forgotten = false;
  std::vector<control::ClassifyField> stream_fields;
  // Counts the changes of stream_fields (made under `data`), so that a direction whose request
  // holds the latest copy needs no lock to know it.
  std::atomic<UINT64> stream_fields_version{0};
  std::array<StreamDirection, 2> directions;  // by FWP_DIRECTION
  // Its accepted stream injections in call order: the shared completion carries a record's
  // address, which the log never moves.
  AppendLog<InjectionRecord> injections;
  size_t lists_in_flight = 0;  // of those injections, not completed yet
};

// A context whose removal waits for the classification of its callout and flow to return.
struct PendingRemoval {
  std::shared_ptr<Registration> registration;
  UINT64 flow_id;
  UINT16 layer_id;
  UINT64 context;
};

// A stream injection whose completion waits until its receiver has taken its bytes
// (control::hold_stream_injection_completions).
struct HeldStreamInjection {
  InjectionRecord* record;
  NET_BUFFER_LIST* lists;
  UINT64 end;  // the direction's injected bytes up to and with this injection's
  bool begun;  // its injection has begun (begin_injection): it may complete
};

// A direction whose stream injections complete once their receiver has taken their bytes.
struct HeldStreamInjections {
  UINT64 injected = 0;  // bytes injected since the hold began
  UINT64 taken = 0;     // of those, what the receiver has taken
  std::deque<HeldStreamInjection> waiting;
};

// A stream link fault armed for one classification of a chain (control::set_stream_link_fault).
struct ArmedLinkFault {
  NET_BUFFER_LIST* chain;
  NET_BUFFER_LIST* indicated;               // the first list's link as indicated
  std::unique_ptr<OwnedChain> replacement;  // for kReplaceLink
  bool struck = false;
};

// The classifications of one callout and flow that run now.
struct RunningClassifies {
  UINT64 flow_id;
  UINT32 callout_id;
  int count;
};

// Flows and the classifications running of each callout and flow.
struct FlowTable {
  // By id (ids count from 1): a flow stays, ended, until its owner forgets it or the engine stops.
  std::map<UINT64, std::shared_ptr<Flow>> flows;
  UINT64 last_flow_id = 0;
  UINT64 injections_made = 0;
  // Few at a time, searched in place; the vector keeps its room, where a map would allocate for
  // every classification.
  std::vector<RunningClassifies> classifies;
  std::vector<PendingRemoval> pending_removals;
  control::StreamLinkFault link_fault = control::StreamLinkFault::kNone;
  std::vector<ArmedLinkFault> armed_link_faults;  // of the classifications running now
  std::vector<control::StreamLinkFaultRecord> link_faults;
  bool bytes_kept = true;  // control::set_stream_bytes_kept
  // By flow ID and direction.
  std::map<std::pair<UINT64, FWP_DIRECTION>, HeldStreamInjections> held_injections;
};

// A new flow of the family. Caller holds `data`.
UINT64 make_flow(Engine& e, bool v6);
// The flow the engine made with the id, ended or not; null for one it did not make or that its
// owner forgot. Caller holds `data`.
inline Flow* made_flow(FlowTable& table, UINT64 flow_id) {
  auto found = table.flows.find(flow_id);
  return found == table.flows.end() ? nullptr : found->second.get();
}
// The flow, or null when the engine did not make it or it has ended. Caller holds `data`; the
// reference keeps the record (ended, with its logs) for a classification that goes on after the
// lock, should its owner forget the flow meanwhile.
std::shared_ptr<Flow> live_flow_record(Engine& e, UINT64 flow_id);
// A list of the flow's injections completed: a forgotten flow with none left in flight leaves the
// table, handed back to be destroyed without the lock. Caller holds `data`.
std::shared_ptr<Flow> complete_flow_list(FlowTable& table, Flow& flow);

// The callout's context on the flow at the layer, if it has one. Caller holds `data`.
const UINT64* flow_context_of(const Registration& r, UINT64 flow_id, UINT16 layer_id);

// Around the call of a callout's classify for a flow: a removal of its context meanwhile waits
// until the classification returns. Caller holds `data` for both; the second adds to `due` what to
// delete (through delete_pending_removals, without the lock).
void begin_flow_classify(Engine& e, UINT64 flow_id, UINT32 callout_id);
void end_flow_classify(Engine& e, UINT64 flow_id, UINT32 callout_id, std::vector<PendingRemoval>& due);
void delete_pending_removals(const std::vector<PendingRemoval>& removals);

// Ends the flow: it takes no more data, and each of its contexts is deleted once (caller holds no
// engine lock). Returns how many contexts there were.
size_t finish_flow(Engine& e, UINT64 flow_id);

// Around the classification of a chain's data: arms the stream link fault when it is switched on
// and the chain's first list has a next (answering whether it did), and afterwards puts the
// indicated link back (recording the fault when it struck). `lock` is the engine's, held or not:
// taken to look when the chain has a next, and left held for the classification. The disarm's
// caller holds no engine lock.
bool arm_chain_link_fault(Engine& e, NET_BUFFER_LIST* chain, std::unique_lock<platform::ShortLock>& lock);
inline bool arm_link_fault(Engine& e, NET_BUFFER_LIST* chain, std::unique_lock<platform::ShortLock>& lock) {
  return chain != nullptr && chain->Next != nullptr && arm_chain_link_fault(e, chain, lock);
}
void disarm_link_fault(Engine& e, NET_BUFFER_LIST* chain);
// The callout copies the chain's data: an armed fault strikes. Caller holds no engine lock.
void strike_link_fault(Engine& e, NET_BUFFER_LIST* chain);

// The receiver of the direction got the bytes (kDelivered, kInjected): appended to its log when the
// flows keep bytes, an entry for them counted past its FIN or RST, and its sink told. Caller holds
// `data`.
void receive_bytes(const FlowTable& table, StreamDirection& d, std::span<const UINT8> bytes, control::StreamEvent event,
                   UINT32 flags);
// The receiver of the direction got a FIN (kFin) or an RST (kReset): the log says so, with an
// entry, and its sink is told. Caller holds `data`.
void receive_end(StreamDirection& d, control::StreamEvent event, UINT32 flags);

// Ledger lines of the flows for stop_engine, which then forgets them. Caller holds `data`.
void stop_flows(Engine& e, std::vector<std::string>& problems);

}  // namespace wfp
