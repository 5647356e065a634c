// Test control of data flows and their streams (namespace wfp::control): a classify at
// ALE_FLOW_ESTABLISHED_V4/V6 makes a flow (ClassifyVerdict::flow_id, wfp/control/engine.h); the
// stream layer of its family then carries data per direction, and a log per direction shows what
// the receiver got.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "km/types.h"
#include "wfp/classify_records.h"
#include "wfp/control/engine.h"
#include "wfp/stream.h"

namespace wfp::control {

// The stream layer's incoming values for the flow's indications, by field index; each indication
// sets the DIRECTION value (when the list reaches it). False for a flow the engine did not make.
bool set_stream_fields(UINT64 flow_id, std::vector<ClassifyField> fields);

// What one indication caused. `status`: STATUS_SUCCESS, STATUS_FWP_NOT_FOUND for a flow the engine
// did not make or that has ended, STATUS_INVALID_PARAMETER for a direction other than the two or a
// chain that is no stream (a list without a net buffer). `classifications`: the stream layer's
// verdicts, in order (none while the direction is deferred or the indication waits behind a running
// classification of the same direction).
struct StreamResult {
  NTSTATUS status = 0;
  std::vector<ClassifyVerdict> classifications;
};

// Data of the caller's chain: every list's net buffers from their data start, as they are shaped.
// The chain is the caller's again when the call returns (held data is copied). `flags` adds to the
// direction's flag (PUSH, EXPEDITED).
StreamResult indicate_stream(UINT64 flow_id, FWP_DIRECTION direction, NET_BUFFER_LIST* chain, UINT32 flags = 0);
// The bytes in one list with one net buffer and one MDL.
StreamResult indicate_stream_bytes(UINT64 flow_id, FWP_DIRECTION direction, std::span<const UINT8> bytes,
                                   UINT32 flags = 0);
// A FIN: an indication without data, flagged RECEIVE_DISCONNECT or SEND_DISCONNECT.
StreamResult indicate_fin(UINT64 flow_id, FWP_DIRECTION direction);
// An RST: an indication without data, flagged RECEIVE_ABORT or SEND_ABORT; the flow ends after it.
StreamResult indicate_reset(UINT64 flow_id, FWP_DIRECTION direction);

enum class StreamEvent {
  kDelivered,   // indicated bytes the receiver got
  kInjected,    // bytes of FwpsStreamInjectAsync0 the receiver got
  kBlocked,     // a block of the enforced bytes
  kAbsorbed,    // a block with FWPS_CLASSIFY_OUT_FLAG_ABSORB
  kHeld,        // REQUEST_MORE_DATA or DEFER: the bytes wait (and so does what comes after)
  kContinued,   // FwpsStreamContinue0 released the deferred bytes
  kFin,         // a FIN reached the receiver
  kReset,       // an RST reached the receiver
  kDropped,     // a callout dropped the connection; the bytes went nowhere
};
struct StreamLogEntry {
  StreamEvent event;
  size_t bytes;
  UINT32 flags;  // the indication's or injection's stream flags
};

// One direction of a flow, since the flow began.
struct StreamLog {
  std::vector<UINT8> received;  // what the receiver got, in order: delivered and injected bytes
  std::vector<UINT8> blocked;
  std::vector<UINT8> absorbed;
  size_t held = 0;  // bytes waiting now (REQUEST_MORE_DATA or DEFER)
  bool deferred = false;
  bool fin = false;    // a FIN reached the receiver
  bool reset = false;  // an RST reached the receiver
  // Bytes the receiver got after its FIN or RST: a stream that went on past its end.
  size_t bytes_after_fin = 0;
  size_t bytes_after_reset = 0;
  bool dropped = false;  // the connection was dropped by a callout
  std::vector<StreamLogEntry> entries;
};
// Empty for a flow the engine did not make or that was forgotten (forget_flow).
StreamLog stream_log(UINT64 flow_id, FWP_DIRECTION direction);
// Up to out.size() of the bytes the receiver got (StreamLog::received), from `offset` on, copied
// into `out`: a long log read a piece at a time rather than copied whole. Answers how many (0 past
// its end, or for a flow the engine did not make).
size_t read_stream_received(UINT64 flow_id, FWP_DIRECTION direction, size_t offset, std::span<UINT8> out);

// One thing the receiver of a direction got: kDelivered or kInjected bytes (never none), a kFin or
// a kReset (no bytes). The bytes are the engine's only for the call.
struct StreamChunk {
  StreamEvent event;
  std::span<const UINT8> bytes;
};
// Calls `sink` with each thing the receiver of the flow's direction gets from now on, in the
// order the log has them, on the thread that causes it (the indicating thread, a callout's
// FwpsStreamInjectAsync0), under the engine's lock: it must not call the engine. An empty function
// removes it; a flow's sinks go when it ends. False for a flow the engine did not make or a
// direction other than the two.
bool set_stream_sink(UINT64 flow_id, FWP_DIRECTION direction, std::function<void(const StreamChunk&)> sink);
// Whether the stream logs keep the bytes (on until the engine stops): off, the received, blocked
// and absorbed bytes of every log stay empty from then on (read_stream_received reads none), while
// their counts, flags and entries are kept, so a long stream holds no copy of its data.
void set_stream_bytes_kept(bool kept);

// Flows the engine made that have not ended.
std::vector<UINT64> live_flows();

// The owner of an ended flow is done with it (a relay that has read its logs): the engine forgets
// its record, its logs and the records of its stream injections, at once or, while lists of them
// are in flight, once the last one completes, so that a long run holds what its flows that have not
// ended hold, whatever their number before. From then on the flow is answered for as one that
// ended, with empty logs. False for a flow that has not ended, and for one the engine did not
// make or forgot already. Flows not forgotten stay, ended, until the engine stops.
bool forget_flow(UINT64 flow_id);

// A fault of the platform's that the stream layer can play: while a callout classifies the data of
// a chain of more than one list, the first list's link to the next is lost (kDropLink: it reads
// null) or replaced by a list of the engine's own (kReplaceLink). The switch
// holds for every classification from now on until set back to kNone (a new engine starts with
// kNone). The fault strikes at the callout's first FwpsCopyStreamDataToBuffer0 of the
// classification, so the callout has seen the chain whole first. Once the classification returns,
// the engine puts the indicated link back whatever the callout left there: the chain is whole again
// for the indications that follow and for its owner, and the engine's list is freed.
enum class StreamLinkFault { kNone, kDropLink, kReplaceLink };
void set_stream_link_fault(StreamLinkFault fault);

// One fault that struck, in order: the link as indicated, what the engine put in its place (null,
// or the engine's list), and what the first list held when the classification returned.
struct StreamLinkFaultRecord {
  NET_BUFFER_LIST* indicated;
  NET_BUFFER_LIST* put;
  NET_BUFFER_LIST* left;
};
std::vector<StreamLinkFaultRecord> stream_link_faults();

// One FwpsStreamInjectAsync0 call that was accepted, as it was given.
struct StreamInjection {
  HANDLE injection_handle;
  HANDLE injection_context;
  UINT64 flow_id;
  UINT32 callout_id;
  UINT16 layer_id;
  UINT32 stream_flags;
  NET_BUFFER_LIST* net_buffer_list;
  SIZE_T data_length;
  size_t list_count;       // lists in the chain, each completed once
  size_t completed_lists;  // how many of them were completed
};
// Every accepted stream injection since the engine started, in call order, but those of the flows
// forgotten (forget_flow).
std::vector<StreamInjection> stream_injections();
// Lists of stream injections whose completion routine has not run yet.
size_t stream_injections_in_flight();

// For a receiver that takes the bytes at its own pace (a relay writing them to a socket): from now
// on the stream injections into the flow's direction complete only once the receiver has taken
// their bytes (complete_taken_stream_injections), each then as the completion mode says. False for
// a flow the engine did not make or that has ended, or a direction other than the two; a second
// call changes nothing.
bool hold_stream_injection_completions(UINT64 flow_id, FWP_DIRECTION direction);
// The receiver of the held direction has taken `taken` injected bytes in all since the hold began:
// the injections whose bytes lie within them complete, in injection order, on the calling thread
// (an injection without bytes with the one before it). With `all`, every held injection
// completes and the hold ends. Answers how many injections completed. Must not be called under the
// stream sink (the engine's lock).
size_t complete_taken_stream_injections(UINT64 flow_id, FWP_DIRECTION direction, UINT64 taken, bool all = false);
// Lists of the begun stream injections that wait for their receiver to take their bytes: in
// flight (lists_in_flight, transport_injection.h), but waiting for the receiver, not the engine.
size_t stream_lists_awaiting_receiver();

}  // namespace wfp::control
