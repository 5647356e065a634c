// The lives: which layers a connection passes, on which thread, with which values and data.

#include "hostsim/simulator.h"

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/scheduler.h"
#include "endpoint_entry.h"
#include "engine_watch.h"
#include "held_packets.h"
#include "hostsim/layer_values.h"
#include "km/control/process.h"
#include "km/km.h"
#include "ndis/control/shapes.h"
#include "network_thread.h"
#include "packet.h"
#include "wfp/classify_records.h"
#include "wfp/control/flows.h"
#include "wfp/control/injection.h"
#include "wfp/control/os_profile.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"
#include "wfp/layers.h"

namespace hostsim {
namespace {

using wfp::control::ClassifyVerdict;

bool permits(const ClassifyVerdict& verdict) { return verdict.action != FWP_ACTION_BLOCK; }

// The flags of the answer that decided, and ABSORB when any answer absorbed.
UINT32 deciding_flags(const ClassifyVerdict& verdict) {
  UINT32 flags = 0;
  for (const auto& answer : verdict.callouts) {
    if (answer.filter_id == verdict.filter_id) flags |= answer.flags;
    flags |= answer.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  }
  return flags;
}

// Where frames of a direction go under the verdict: the wire or the stack when it permits, else
// dropped, as absorbed when the deciding callout absorbed them.
FrameFate fate_of(const ClassifyVerdict& verdict, bool to_stack) {
  if (permits(verdict)) return to_stack ? FrameFate::kStack : FrameFate::kWire;
  return (deciding_flags(verdict) & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0 ? FrameFate::kAbsorbed : FrameFate::kBlocked;
}

// The NIC of the interface index, when the network stack has one.
std::optional<netio::control::Nic> nic_of_index(NET_IFINDEX index) {
  for (const netio::control::Nic& nic : netio::control::nics()) {
    if (nic.row.InterfaceIndex == index) return nic;
  }
  return std::nullopt;
}

// What the NIC's driver stack knows of frames of the direction: a wireless WAN NIC carries bare IP,
// its L2 flags adding the raw framing of the first frame's IP version (`first_byte`).
FrameFacts nic_frame_facts(const netio::control::Nic& nic, bool inbound, NDIS_PORT_NUMBER port, UINT32 l2_flags,
                           ULONG compartment_id, UCHAR first_byte) {
  const bool bare_ip = nic.row.MediaType == NdisMediumWirelessWan;
  FrameFacts facts;
  facts.inbound = inbound;
  facts.interface_luid = nic.row.InterfaceLuid;
  facts.interface_type = nic.row.Type;
  facts.interface_index = nic.row.InterfaceIndex;
  facts.media_type = nic.row.MediaType;
  facts.physical_media_type = nic.row.PhysicalMediumType;
  facts.ndis_port = port;
  facts.l2_flags = l2_flags;
  facts.compartment_id = compartment_id;
  constexpr UINT32 kEthernetHeaderSize = 14;
  facts.mac_header_size = bare_ip ? 0 : kEthernetHeaderSize;
  if (bare_ip && first_byte >> 4 == 4) facts.l2_flags |= FWPS_L2_INCOMING_FLAG_IS_RAW_IPV4_FRAMING;
  if (bare_ip && first_byte >> 4 == 6) facts.l2_flags |= FWPS_L2_INCOMING_FLAG_IS_RAW_IPV6_FRAMING;
  return facts;
}

// The classification of a list at the native MAC-frame layer the values are for, on the calling
// thread.
ClassifyVerdict classify_frame_list(const FrameValues& values, NET_BUFFER_LIST* list, ULONG processor) {
  wfp::control::ClassifyRequest request;
  request.layer_key = values.layer_key();
  request.layer_id = values.layer_id();
  request.fields = values.fields();
  request.metadata = values.metadata();
  request.layer_data = list;
  request.processor = processor;
  return wfp::control::classify(request);
}

// The data of each net buffer of each list of the chain.
std::vector<std::vector<UCHAR>> frames_of(const NET_BUFFER_LIST* lists) {
  std::vector<std::vector<UCHAR>> frames;
  for (const NET_BUFFER_LIST* list = lists; list != nullptr; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
    for (const NET_BUFFER* frame = NET_BUFFER_LIST_FIRST_NB(list); frame != nullptr;
         frame = NET_BUFFER_NEXT_NB(frame)) {
      frames.push_back(ndis::control::data_of(frame));
    }
  }
  return frames;
}

std::string_view text_of(const std::vector<UINT8>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The running process of an id, referenced; null once it has ended (or when there is none).
class ProcessReference {
 public:
  explicit ProcessReference(ULONG_PTR process_id) {
    if (!NT_SUCCESS(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(process_id), &process_))) process_ = nullptr;
  }
  ~ProcessReference() {
    if (process_ != nullptr) ObDereferenceObject(process_);
  }
  ProcessReference(const ProcessReference&) = delete;
  ProcessReference& operator=(const ProcessReference&) = delete;
  PEPROCESS get() const { return process_; }

 private:
  PEPROCESS process_ = nullptr;
};

namespace {

PEPROCESS required(const ProcessReference& process, ULONG_PTR process_id) {
  if (process.get() == nullptr) throw std::invalid_argument("no running process " + std::to_string(process_id));
  return process.get();
}

void validate(const LifeScript& life) {
  if (life.local.address.family != life.remote.address.family) {
    throw std::invalid_argument(life.name + ": the local and remote addresses are of different families");
  }
  if (life.local.port == 0 || life.remote.port == 0) throw std::invalid_argument(life.name + ": a port of 0");
  if (life.syn_retries != 0 && (life.protocol != Protocol::kTcp || life.direction != Direction::kInbound)) {
    throw std::invalid_argument(life.name + ": only an inbound TCP peer sends its SYN again");
  }
  if (life.protocol != Protocol::kUdp) return;
  if (life.peer != PeerAnswer::kAccept) {
    throw std::invalid_argument(life.name + ": a UDP peer neither refuses nor stays silent");
  }
  for (const Step& step : life.steps) {
    if (step.kind != Step::Kind::kSend && step.kind != Step::Kind::kReceive) {
      throw std::invalid_argument(life.name + ": UDP has no FIN or RST");
    }
  }
  // The first datagram opens the flow: the application's for an outbound life, the peer's for an
  // inbound one.
  const Step::Kind opening = life.direction == Direction::kOutbound ? Step::Kind::kSend : Step::Kind::kReceive;
  if (!life.steps.empty() && life.steps.front().kind != opening) {
    throw std::invalid_argument(life.name + ": the first UDP datagram goes the other way");
  }
}

// The work callouts left to the engine's thread: completions of injected lists (a stream's too)
// and re-authorizations of completed operations. Completions a test holds are not the thread's:
// they wait for the test, not for time, and are counted apart, in `held`. Nor are stream
// injections that wait for their receiver to take the bytes (a relay writing another
// connection's to its socket): they wait for the receiver, which time does not move, and are
// left out.
EngineBacklog engine_backlog(size_t& held) {
  EngineBacklog backlog;
  // Every held list is in flight too; one held between the reads must not wrap the count.
  const size_t in_flight = wfp::control::lists_in_flight();
  held = wfp::control::held_completions();
  const size_t not_the_threads = held + wfp::control::stream_lists_awaiting_receiver();
  backlog.lists = in_flight > not_the_threads ? in_flight - not_the_threads : 0;
  for (const auto& operation : wfp::control::pended_operations()) {
    if (operation.state == wfp::control::PendState::kReauthorizing) ++backlog.reauthorizations;
  }
  return backlog;
}

// Lets every thread run, the engine's too: its thread takes queued work once time moves (a clock
// unit after it was queued), so while work is queued time moves by a millisecond, by which the
// thread is done and waits again; this thread then looks alone. Held completions count as queued
// too (a test's thread may hand them back as time moves) but may stay for good, hence the bound.
// Answers the thread's own work still queued after it (the thread stuck in a slow completion
// routine, say), none when it settled.
std::optional<EngineBacklog> settle() {
  constexpr int kMostRounds = 16;
  platform::scheduler().run_until_idle();
  size_t held = 0;
  EngineBacklog backlog = engine_backlog(held);
  for (int round = 0; round < kMostRounds && (backlog != EngineBacklog{} || held != 0); ++round) {
    platform::scheduler().advance(platform::milliseconds(1));
    backlog = engine_backlog(held);
  }
  if (backlog == EngineBacklog{}) return std::nullopt;
  return backlog;
}

// How an ALE authorization ended.
enum class Authorization { kPermitted, kBlocked, kNeverCompleted };

}  // namespace

// One connection being played, or the binding or closing of a socket a host program binds by hand;
// the application's calls run on the process's thread `thread_index`.
class Player {
 public:
  Player(const HostConfig& config, LifeScript life, NET_IFINDEX interface_index, PEPROCESS process, ULONG thread_index,
         UINT64 endpoint_handle, NetworkThread& network, HeldPackets& held)
      : config_(config),
        life_(std::move(life)),
        process_(process),
        thread_index_(thread_index),
        network_(network),
        held_(held) {
    facts_.protocol = life_.protocol;
    facts_.direction = life_.direction;
    facts_.local = life_.local;
    facts_.remote = life_.remote;
    facts_.interface_index = interface_index;
    facts_.sub_interface_index = interface_index;
    facts_.compartment_id = config.compartment_id;
    if (life_.remote.address.is_loopback()) facts_.flags |= FWP_CONDITION_FLAG_IS_LOOPBACK;
    result_.endpoint_handle = endpoint_handle;
    const wfp::control::OsProfile profile = wfp::control::os_profile();
    has_resource_release_ = profile.resource_release;
    has_endpoint_closure_ = profile.endpoint_closure;
  }

  // The opening: the resource assignment, then the connect or accept and the flow (UDP: with the
  // opening datagram, when the life has one). Answers whether the connection opened; the result
  // says why not.
  bool open() {
    if (!assign()) {
      result_.outcome = Outcome::kBlocked;
      return false;
    }
    if (life_.protocol == Protocol::kTcp) return opened_ = open_tcp();
    table_entry_ = EndpointEntry::udp(life_.process_id, life_.local);
    if (life_.steps.empty()) return true;
    const Step& first = life_.steps.front();
    if (first.delay > 0) platform::scheduler().advance(first.delay);
    return opened_ = first_datagram(first);
  }

  // One step of an open connection, after its delay.
  void play(const Step& step) {
    if (life_.protocol == Protocol::kUdp && !opened_) {
      throw std::logic_error(life_.name + ": no datagram opened the flow");
    }
    if (life_.protocol == Protocol::kUdp && step.kind != Step::Kind::kSend && step.kind != Step::Kind::kReceive) {
      throw std::invalid_argument(life_.name + ": UDP has no FIN or RST");
    }
    if (step.delay > 0) platform::scheduler().advance(step.delay);
    if (life_.protocol == Protocol::kUdp) {
      datagram(step);
    } else {
      stream_step(step);
    }
  }

  // The flow the opening established; 0 for none.
  UINT64 flow_id() const { return result_.flow_id; }

  // The close of the connection, and its whole result.
  LifeResult finish() {
    if (life_.protocol == Protocol::kTcp && opened_) read_stream_logs();
    close();
    return std::move(result_);
  }

  // The endpoint's resource assignment on the application's thread: whether it was permitted.
  bool assign() {
    bool bound = false;
    on_app_thread([&] { bound = permits(classify_here(LayerKind::kResourceAssignment).verdict); });
    return bound;
  }

  // The socket goes: the flow and the endpoint in the configured order, then the resource; the
  // life's entry leaves the endpoint tables.
  void close() {
    on_app_thread([&] {
      if (config_.close_order == CloseOrder::kEndpointFirst) {
        classify_here(LayerKind::kEndpointClosure);
        delete_flow();
      } else {
        delete_flow();
        classify_here(LayerKind::kEndpointClosure);
      }
      classify_here(LayerKind::kResourceRelease);
    });
    table_entry_.clear();
    let_engine_work_run();
    collect_sends();
    held_.free_unpinned();
  }

  const std::vector<TraceEntry>& trace() const { return result_.trace; }

 private:
  // Settles the engine's work; the first time it does not settle, the result says so.
  void let_engine_work_run() {
    std::optional<EngineBacklog> left = settle();
    if (left && !result_.unsettled) result_.unsettled = left;
  }

  struct Classified {
    ClassifyVerdict verdict;
    UINT64 operation = 0;  // the operation a callout pended, 0 when none
  };

  bool present(LayerKind kind) const {
    if (kind == LayerKind::kResourceRelease) return has_resource_release_;
    if (kind == LayerKind::kEndpointClosure) return has_endpoint_closure_;
    return true;
  }

  FWPS_INCOMING_METADATA_VALUES0 metadata(LayerKind kind, const PacketBytes* packet) const {
    FWPS_INCOMING_METADATA_VALUES0 m{};
    auto add = [&m](UINT32 field) { m.currentMetadataValues |= field; };
    add(FWPS_METADATA_FIELD_PROCESS_ID);
    m.processId = life_.process_id;
    add(FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE);
    m.transportEndpointHandle = result_.endpoint_handle;
    add(FWPS_METADATA_FIELD_COMPARTMENT_ID);
    m.compartmentId = config_.compartment_id;
    if (kind == LayerKind::kAuthConnect || kind == LayerKind::kAuthRecvAccept) {
      // The engine issues the handle itself for the classification.
      add(FWPS_METADATA_FIELD_COMPLETION_HANDLE);
    }
    if (kind == LayerKind::kAuthConnect) {
      add(FWPS_METADATA_FIELD_REMOTE_SCOPE_ID);
      m.remoteScopeId = 0;
    }
    if (kind == LayerKind::kAuthRecvAccept) {
      add(FWPS_METADATA_FIELD_PACKET_DIRECTION);
      m.packetDirection = FWP_DIRECTION_INBOUND;
    }
    if (packet != nullptr) {
      add(FWPS_METADATA_FIELD_IP_HEADER_SIZE);
      m.ipHeaderSize = packet->ip_header_size;
      add(FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE);
      m.transportHeaderSize = packet->transport_header_size;
    }
    return m;
  }

  // Classifies at the layer on the calling thread and records the verdict; an absent layer is
  // passed over (permitted).
  Classified classify_here(LayerKind kind, NET_BUFFER_LIST* layer_data = nullptr, const PacketBytes* packet = nullptr) {
    if (!present(kind)) return {};
    const USHORT family = life_.local.address.family;
    LayerValues values(kind, facts_);
    wfp::control::ClassifyRequest request;
    request.layer_key = layer_key(kind, family);
    request.layer_id = layer_id(kind, family);
    request.fields = values.fields();
    request.metadata = metadata(kind, packet);
    request.layer_data = layer_data;
    request.processor = config_.processor;
    Classified classified{wfp::control::classify(request), 0};
    classified.operation = classified.verdict.pended_operation;
    record(kind, classified.verdict, false, life_.direction);
    return classified;
  }

  void record(LayerKind kind, const ClassifyVerdict& verdict, bool reauthorization, Direction direction) {
    const USHORT family = life_.local.address.family;
    TraceEntry entry;
    entry.direction = direction;
    entry.time = platform::scheduler().interrupt_time();
    entry.layer_id = layer_id(kind, family);
    entry.layer = layer_name(kind, family);
    entry.reauthorization = reauthorization;
    entry.verdict = verdict;
    entry.out_flags = deciding_flags(verdict);
    result_.trace.push_back(std::move(entry));
  }

  // The application's thread (the calling one during the opening); the System thread once the
  // process has ended (its sockets closed as the system runs its handles down).
  void on_app_thread(const std::function<void()>& body) {
    if (process_ == nullptr) {
      network_.run(body);
      return;
    }
    const auto current = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId());
    if (current == km::control::process_thread_id(process_, thread_index_)) {
      body();
      return;
    }
    if (!km::control::run_in_process(process_, body, thread_index_)) {
      throw std::runtime_error(life_.name + ": the application's thread is not available");
    }
  }

  platform::Time pend_deadline() const { return platform::scheduler().interrupt_time() + config_.pend_timeout; }

  // The connect at ALE_AUTH_CONNECT on the application's thread. A pended connect keeps that thread
  // waiting for its re-authorization; the thread runs its queued APCs as the wait begins.
  Authorization connect(NET_BUFFER_LIST* datagram) {
    Authorization authorization = Authorization::kPermitted;
    on_app_thread([&] {
      Classified classified = classify_here(LayerKind::kAuthConnect, datagram);
      if (classified.operation == 0) {
        authorization = permits(classified.verdict) ? Authorization::kPermitted : Authorization::kBlocked;
        return;
      }
      auto verdict = watch_.reauthorization(classified.operation, pend_deadline());
      if (!verdict) {
        authorization = Authorization::kNeverCompleted;
        return;
      }
      record(LayerKind::kAuthConnect, *verdict, true, Direction::kOutbound);
      authorization = permits(*verdict) ? Authorization::kPermitted : Authorization::kBlocked;
    });
    return authorization;
  }

  // An inbound packet at ALE_AUTH_RECV_ACCEPT on the System thread, headers before the data offset.
  // A pended accept goes on only when its callout injects the packet again and the
  // re-authorization of that clone permits it; `payload` then receives what the clone carried.
  Authorization accept(const PacketBytes& packet, std::vector<UINT8>* payload) {
    const ULONG headers = packet.ip_header_size + packet.transport_header_size;
    std::vector<UINT8> data(packet.bytes.begin() + headers, packet.bytes.end());
    ndis::control::BuiltLists lists({{{ndis::control::net_buffer(
        text_of(data), text_of({packet.bytes.begin(), packet.bytes.begin() + headers}))}}});
    Classified classified;
    network_.run([&] { classified = classify_here(LayerKind::kAuthRecvAccept, lists.first(), &packet); });
    Authorization authorization = permits(classified.verdict) ? Authorization::kPermitted : Authorization::kBlocked;
    if (classified.operation != 0) {
      auto injection = watch_.accept_injection(classified.operation, pend_deadline());
      authorization = Authorization::kNeverCompleted;
      if (injection) {
        if (injection->info.classify) {
          record(LayerKind::kAuthRecvAccept, *injection->info.classify, true, Direction::kInbound);
        }
        authorization = injection->info.delivered ? Authorization::kPermitted : Authorization::kBlocked;
        data.assign(injection->data.begin() + std::min<size_t>(headers, injection->data.size()), injection->data.end());
      }
    }
    if (authorization == Authorization::kPermitted && payload != nullptr) *payload = std::move(data);
    // Callouts may still hold the packet (a clone on its way, a reference).
    let_engine_work_run();
    held_.keep(std::move(lists));
    held_.free_unpinned();
    return authorization;
  }

  // The outcome of an ALE authorization that did not permit.
  void refused(Authorization authorization) {
    result_.outcome = authorization == Authorization::kNeverCompleted ? Outcome::kPended : Outcome::kBlocked;
  }

  bool open_tcp() {
    Authorization authorization;
    if (life_.direction == Direction::kOutbound) {
      authorization = connect(nullptr);
    } else {
      authorization = accept(build_packet(Protocol::kTcp, life_.remote, life_.local, kTcpSyn, {}), nullptr);
      // A SYN not accepted is sent again, each time as a new packet.
      for (UINT32 retry = 0; authorization != Authorization::kPermitted && retry < life_.syn_retries; ++retry) {
        platform::scheduler().advance(config_.syn_retry_interval);
        authorization = accept(build_packet(Protocol::kTcp, life_.remote, life_.local, kTcpSyn, {}), nullptr);
      }
    }
    if (authorization != Authorization::kPermitted) {
      refused(authorization);
      return false;
    }
    if (life_.direction == Direction::kOutbound && life_.peer != PeerAnswer::kAccept) {
      if (life_.peer == PeerAnswer::kSilent) platform::scheduler().advance(config_.connect_timeout);
      result_.outcome = life_.peer == PeerAnswer::kRefuse ? Outcome::kRefused : Outcome::kTimedOut;
      return false;
    }
    if (!establish_flow()) return false;
    if (life_.stream_sink) {
      for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
        const Direction data = direction == FWP_DIRECTION_OUTBOUND ? Direction::kOutbound : Direction::kInbound;
        wfp::control::set_stream_sink(
            result_.flow_id, direction,
            [sink = life_.stream_sink, data](const wfp::control::StreamChunk& chunk) { sink(data, chunk); });
      }
    }
    table_entry_ =
        EndpointEntry::tcp(life_.process_id, life_.local, life_.remote, netio::control::TcpState::kEstablished);
    stream_values_ = std::make_unique<LayerValues>(LayerKind::kStream, facts_);
    wfp::control::set_stream_fields(result_.flow_id, stream_values_->fields());
    return true;
  }

  // ALE_FLOW_ESTABLISHED makes the flow; a block there ends the connection before any data.
  bool establish_flow() {
    Classified classified;
    auto classify = [&] { classified = classify_here(LayerKind::kFlowEstablished); };
    if (life_.protocol == Protocol::kUdp && life_.direction == Direction::kOutbound) {
      on_app_thread(classify);
    } else {
      network_.run(classify);
    }
    if (!permits(classified.verdict)) {
      result_.outcome = Outcome::kBlocked;
      return false;
    }
    result_.flow_id = classified.verdict.flow_id;
    return true;
  }

  // The first UDP datagram between the two ends is the layer data of the ALE layer that authorizes
  // the flow: absorbed there, it is lost unless a callout injects it again.
  bool first_datagram(const Step& step) {
    Authorization authorization;
    std::vector<UINT8> received;
    DirectionLog& log = life_.direction == Direction::kOutbound ? result_.outbound : result_.inbound;
    if (life_.direction == Direction::kOutbound) {
      ndis::control::BuiltLists datagram = ndis::control::single_list(text_of(step.bytes));
      authorization = connect(datagram.first());
      let_engine_work_run();
      held_.keep(std::move(datagram));
      held_.free_unpinned();
    } else {
      authorization = accept(build_packet(Protocol::kUdp, life_.remote, life_.local, 0, step.bytes), &received);
    }
    if (authorization != Authorization::kPermitted) {
      (absorbed_authorization() ? log.absorbed : log.blocked) += step.bytes.size();
      collect_sends();
      refused(authorization);
      return false;
    }
    if (!establish_flow()) return false;
    // Absorbed and permitted on re-authorization: only the copy a callout injected arrives (the
    // accept's clone, which `received` holds; the sends of the endpoint).
    const bool absorbed = absorbed_authorization();
    if (absorbed) log.absorbed += step.bytes.size();
    if (life_.direction == Direction::kInbound) {
      log.delivered.insert(log.delivered.end(), received.begin(), received.end());
    } else if (!absorbed) {
      log.delivered.insert(log.delivered.end(), step.bytes.begin(), step.bytes.end());
    }
    collect_sends();
    return true;
  }

  // Whether the connect or accept took the layer data over (absorbed it, pended or not).
  bool absorbed_authorization() const {
    const USHORT family = life_.local.address.family;
    for (const TraceEntry& entry : result_.trace) {
      const bool authorizing = entry.layer_id == layer_id(LayerKind::kAuthConnect, family) ||
                               entry.layer_id == layer_id(LayerKind::kAuthRecvAccept, family);
      if (authorizing && !entry.reauthorization) return (entry.out_flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0;
    }
    return false;
  }

  // Datagrams callouts injected on this endpoint's behalf reach the peer when the engine says so.
  void collect_sends() {
    for (const SeenInjection& send : watch_.take_sends(result_.endpoint_handle)) {
      if (send.info.delivered)
        result_.outbound.delivered.insert(result_.outbound.delivered.end(), send.data.begin(), send.data.end());
    }
  }

  void datagram(const Step& step) {
    DirectionLog& log = step.kind == Step::Kind::kSend ? result_.outbound : result_.inbound;
    log.delivered.insert(log.delivered.end(), step.bytes.begin(), step.bytes.end());
  }

  // Data and closes of a TCP connection at the stream layer: the application's on its own thread,
  // the peer's on the System thread.
  void stream_step(const Step& step) {
    const bool outbound =
        step.kind == Step::Kind::kSend || step.kind == Step::Kind::kFin || step.kind == Step::Kind::kReset;
    const FWP_DIRECTION direction = outbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    const UINT64 flow = result_.flow_id;
    wfp::control::StreamResult stream;
    auto indicate = [&] {
      switch (step.kind) {
        case Step::Kind::kSend:
        case Step::Kind::kReceive:
          stream = wfp::control::indicate_stream_bytes(flow, direction, step.bytes);
          return;
        case Step::Kind::kFin:
        case Step::Kind::kPeerFin:
          stream = wfp::control::indicate_fin(flow, direction);
          return;
        case Step::Kind::kReset:
        case Step::Kind::kPeerReset:
          stream = wfp::control::indicate_reset(flow, direction);
          reset_ = true;
          return;
      }
    };
    if (outbound) {
      on_app_thread(indicate);
    } else {
      network_.run(indicate);
    }
    for (const ClassifyVerdict& verdict : stream.classifications) {
      record(LayerKind::kStream, verdict, false, outbound ? Direction::kOutbound : Direction::kInbound);
    }
    // Data after the connection ended (an RST ends the flow) goes nowhere.
    if (stream.status == STATUS_FWP_NOT_FOUND) offered_after_end_[direction] += step.bytes.size();
  }

  void read_stream_logs() {
    bool dropped = false;
    for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
      wfp::control::StreamLog stream = wfp::control::stream_log(result_.flow_id, direction);
      DirectionLog& log = direction == FWP_DIRECTION_OUTBOUND ? result_.outbound : result_.inbound;
      log.delivered = std::move(stream.received);
      // From the entries: the log may keep no bytes (wfp::control::set_stream_bytes_kept).
      for (const wfp::control::StreamLogEntry& entry : stream.entries) {
        if (entry.event == wfp::control::StreamEvent::kBlocked) log.blocked += entry.bytes;
        if (entry.event == wfp::control::StreamEvent::kAbsorbed) log.absorbed += entry.bytes;
      }
      log.deferred = stream.held;
      log.after_close = stream.bytes_after_fin + stream.bytes_after_reset + offered_after_end_[direction];
      dropped = dropped || stream.dropped || stream.reset;
    }
    if (reset_ || dropped) result_.outcome = Outcome::kReset;
  }

  void delete_flow() {
    if (result_.flow_id != 0) wfp::control::end_flow(result_.flow_id);
  }

  const HostConfig& config_;
  const LifeScript life_;
  PEPROCESS process_;
  ULONG thread_index_;
  NetworkThread& network_;
  HeldPackets& held_;
  EngineWatch watch_;
  ConnectionFacts facts_;
  LifeResult result_;
  std::unique_ptr<LayerValues> stream_values_;  // what the flow's stream indications carry
  bool has_resource_release_ = true;
  bool has_endpoint_closure_ = true;
  bool reset_ = false;
  bool opened_ = false;                        // the connection opened (UDP: a datagram opened its flow)
  std::array<size_t, 2> offered_after_end_{};  // by FWP_DIRECTION
  EndpointEntry table_entry_;                  // the life's, while it is in the endpoint tables
};

// A socket bind() bound, until close() or the end of its process: what it was bound as, and its
// entry in the endpoint tables (none for a TCP socket that does not listen).
struct BoundSocket {
  LifeScript socket;
  NET_IFINDEX interface_index = 0;
  EndpointEntry entry;
};

namespace {

[[noreturn]] void refuse_nic(const netio::control::Nic& nic) {
  throw std::invalid_argument("NETIO.SYS refused the NIC of index " + std::to_string(nic.row.InterfaceIndex));
}

}  // namespace

netio::control::Nic default_nic() {
  constexpr NET_IFINDEX kIndex = 3;
  netio::control::Nic nic;
  nic.row.InterfaceLuid.Info.IfType = IF_TYPE_ETHERNET_CSMACD;
  nic.row.InterfaceLuid.Info.NetLuidIndex = kIndex;
  nic.row.InterfaceIndex = kIndex;
  nic.row.Type = IF_TYPE_ETHERNET_CSMACD;
  nic.row.Mtu = 1500;
  nic.row.MediaType = NdisMedium802_3;
  nic.row.PhysicalMediumType = NdisPhysicalMedium802_3;
  nic.row.AccessType = NET_IF_ACCESS_BROADCAST;
  nic.row.OperStatus = IfOperStatusUp;
  nic.row.AdminStatus = NET_IF_ADMIN_STATUS_UP;
  nic.row.MediaConnectState = MediaConnectStateConnected;
  for (auto* ip : {&nic.ipv4, &nic.ipv6}) {
    ip->emplace();
    (*ip)->NlMtu = 1500;
    (*ip)->Connected = TRUE;
  }
  return nic;
}

Simulator::Simulator(HostConfig config)
    : config_(std::move(config)),
      next_endpoint_handle_(config_.first_endpoint_handle),
      network_(std::make_unique<NetworkThread>()),
      held_(std::make_unique<HeldPackets>()) {
  KeInitializeEvent(&opened_, SynchronizationEvent, FALSE);
  if (config_.nics.empty()) throw std::invalid_argument("a host without a NIC");
  for (const netio::control::Nic& nic : config_.nics) {
    // Simulators made at once on several threads add the same NICs: one that another added
    // meanwhile is there as wanted.
    const NET_LUID luid = nic.row.InterfaceLuid;
    if (!netio::control::nic(luid) && !netio::control::add_nic(nic) && !netio::control::nic(luid)) refuse_nic(nic);
  }
  wfp::control::set_mac_injection_observer(
      [this](const wfp::control::MacInjection& injection) { carry_injection(injection); });
}

void Simulator::add_nic(const netio::control::Nic& nic) {
  if (!netio::control::add_nic(nic)) refuse_nic(nic);
}

void Simulator::set_nic_row(const MIB_IF_ROW2& row) {
  if (!netio::control::set_nic_row(row)) {
    throw std::invalid_argument("no NIC has the LUID " + std::to_string(row.InterfaceLuid.Value));
  }
}

void Simulator::remove_nic(NET_LUID luid) {
  if (!netio::control::remove_nic(luid))
    throw std::invalid_argument("no NIC has the LUID " + std::to_string(luid.Value));
}

NET_IFINDEX Simulator::interface_index(const LifeScript& life) const {
  const NET_IFINDEX wanted = life.nic != 0 ? life.nic : config_.nics.front().row.InterfaceIndex;
  for (const netio::control::Nic& nic : netio::control::nics()) {
    if (nic.row.InterfaceIndex == wanted) return wanted;
  }
  throw std::invalid_argument(life.name + ": no NIC has the interface index " + std::to_string(wanted));
}

Simulator::~Simulator() { wfp::control::set_mac_injection_observer({}); }

UINT64 Simulator::take_endpoint_handle() {
  const UINT64 endpoint_handle = next_endpoint_handle_;
  next_endpoint_handle_ += 8;
  return endpoint_handle;
}

LifeResult Simulator::run(const LifeScript& life) {
  validate(life);
  LifeScript opening = life;
  opening.steps.clear();
  const bool udp_opening = life.protocol == Protocol::kUdp && !life.steps.empty();
  if (udp_opening) opening.steps.push_back(life.steps.front());
  std::unique_ptr<Connection> connection = open(opening);
  connection->wait_opened();
  if (connection->state() == ConnectionState::kOpen) {
    for (size_t i = udp_opening ? 1 : 0; i < life.steps.size(); ++i) connection->play(life.steps[i]);
  }
  return connection->close();
}

// What a connection holds: its process, its thread there, the life's player, and how its opening
// went.
struct Connection::Playing {
  Playing(Simulator& owner, ULONG_PTR process_id) : simulator(owner), process(process_id) {
    KeInitializeEvent(&opening_ended, NotificationEvent, FALSE);
  }

  Simulator& simulator;
  ProcessReference process;
  ULONG thread_index = 0;
  std::unique_ptr<Player> player;
  // Set once the opening has ended and the thread is free again.
  KEVENT opening_ended;
  std::atomic<ConnectionState> state{ConnectionState::kOpening};
  std::exception_ptr opening_failure;  // what the opening threw
  bool closed = false;
};

std::unique_ptr<Connection> Simulator::open(const LifeScript& life) {
  validate(life);
  if (life.protocol == Protocol::kTcp && !life.steps.empty()) {
    throw std::invalid_argument(life.name + ": a TCP connection opens without steps");
  }
  if (life.steps.size() > 1) throw std::invalid_argument(life.name + ": a UDP connection opens with one datagram");
  const NET_IFINDEX nic = interface_index(life);
  auto playing = std::make_unique<Connection::Playing>(*this, life.process_id);
  PEPROCESS process = required(playing->process, life.process_id);
  playing->thread_index = free_thread(process, true);
  playing->player = std::make_unique<Player>(config_, life, nic, process, playing->thread_index, take_endpoint_handle(),
                                             *network_, *held_);
  std::unique_ptr<Connection> connection(new Connection(std::move(playing)));
  Connection::Playing* opening = connection->playing_.get();
  const bool started = km::control::start_in_process(
      process,
      [opening] {
        bool opened = false;
        try {
          opened = opening->player->open();
        } catch (...) {
          opening->opening_failure = std::current_exception();
        }
        opening->state.store(opened ? ConnectionState::kOpen : ConnectionState::kEnded);
        KeSetEvent(&opening->simulator.opened_, 0, FALSE);
      },
      &opening->opening_ended, opening->thread_index);
  if (!started) {
    // Nothing ran: the connection has nothing to close.
    opening->closed = true;
    opening->state = ConnectionState::kEnded;
    release_thread(life.process_id, opening->thread_index);
    throw std::runtime_error(life.name + ": the application's thread is not available");
  }
  return connection;
}

bool Simulator::wait_for_opening(platform::Time deadline, PRKEVENT news) {
  const platform::Time now = platform::scheduler().interrupt_time();
  LARGE_INTEGER timeout;
  timeout.QuadPart = -(deadline > now ? deadline - now : 0);
  PVOID objects[] = {&opened_, news};
  const NTSTATUS status = KeWaitForMultipleObjects(news == nullptr ? 1 : 2, objects, WaitAny, Executive, KernelMode,
                                                   FALSE, &timeout, nullptr);
  return status == STATUS_SUCCESS || status == STATUS_WAIT_1;
}

ULONG Simulator::free_thread(PEPROCESS process, bool hold) {
  std::set<ULONG>& held = held_threads_[km::control::process_id(process)];
  ULONG index = 0;
  while (held.contains(index)) ++index;
  if (km::control::process_thread_id(process, index) == 0) {
    const std::optional<ULONG> added = km::control::add_process_thread(process);
    if (!added)
      throw std::runtime_error("process " + std::to_string(km::control::process_id(process)) + " takes no thread");
    index = *added;
  }
  if (hold) held.insert(index);
  return index;
}

void Simulator::release_thread(ULONG_PTR process_id, ULONG index) {
  auto found = held_threads_.find(process_id);
  if (found == held_threads_.end()) return;
  found->second.erase(index);
  if (found->second.empty()) held_threads_.erase(found);
}

Connection::Connection(std::unique_ptr<Playing> playing) : playing_(std::move(playing)) {}

Connection::~Connection() {
  if (playing_->closed) return;
  try {
    close();
  } catch (const std::exception&) {
    // A destructor throws nothing: the result and the fault are lost, as the caller chose.
  }
}

ConnectionState Connection::state() const { return playing_->state.load(); }

UINT64 Connection::flow_id() const { return state() == ConnectionState::kOpen ? playing_->player->flow_id() : 0; }

void Connection::wait_opened() {
  KeWaitForSingleObject(&playing_->opening_ended, Executive, KernelMode, FALSE, nullptr);
  if (playing_->opening_failure) std::rethrow_exception(std::exchange(playing_->opening_failure, nullptr));
}

void Connection::play(const Step& step) {
  if (state() != ConnectionState::kOpen) throw std::logic_error("a connection that is not open plays no step");
  wait_opened();
  playing_->player->play(step);
}

LifeResult Connection::close() {
  if (playing_->closed) throw std::logic_error("a connection closed already");
  playing_->closed = true;
  // Ended and its thread given back however the close goes.
  struct Ending {
    Playing& playing;
    ~Ending() {
      playing.state = ConnectionState::kEnded;
      playing.simulator.release_thread(km::control::process_id(playing.process.get()), playing.thread_index);
    }
  } ending{*playing_};
  wait_opened();
  return playing_->player->finish();
}

SocketResult Simulator::bind(ULONG_PTR process_id, Protocol protocol, const Endpoint& local, bool listening) {
  auto bound = std::make_unique<BoundSocket>();
  LifeScript& socket = bound->socket;
  socket.name = "socket " + local.text();
  socket.protocol = protocol;
  socket.process_id = process_id;
  socket.local = local;
  socket.remote.address.family = local.address.family;  // no peer: the zero address and port
  if (local.port == 0) throw std::invalid_argument(socket.name + ": a port of 0");
  bound->interface_index = interface_index(socket);
  ProcessReference process(process_id);
  SocketResult result;
  result.endpoint_handle = take_endpoint_handle();
  PEPROCESS running = required(process, process_id);
  Player player(config_, socket, bound->interface_index, running, free_thread(running, false), result.endpoint_handle,
                *network_, *held_);
  result.bound = player.assign();
  result.trace = player.trace();
  if (!result.bound) return result;
  if (protocol == Protocol::kUdp) {
    bound->entry = EndpointEntry::udp(process_id, local);
  } else if (listening) {
    bound->entry = EndpointEntry::tcp(process_id, local, socket.remote, netio::control::TcpState::kListen);
  }
  sockets_.emplace(result.endpoint_handle, std::move(bound));
  return result;
}

std::vector<TraceEntry> Simulator::close(UINT64 endpoint_handle) {
  auto found = sockets_.find(endpoint_handle);
  if (found == sockets_.end()) {
    throw std::invalid_argument("no bound socket has the endpoint handle " + std::to_string(endpoint_handle));
  }
  const LifeScript& socket = found->second->socket;
  ProcessReference process(socket.process_id);
  // Once the process has ended, on the System thread.
  const ULONG thread_index = process.get() != nullptr ? free_thread(process.get(), false) : 0;
  Player player(config_, socket, found->second->interface_index, process.get(), thread_index, endpoint_handle,
                *network_, *held_);
  player.close();
  std::vector<TraceEntry> trace = player.trace();
  sockets_.erase(found);
  return trace;
}

std::vector<TraceEntry> Simulator::end_process(ULONG_PTR process_id, NTSTATUS exit_status) {
  {
    ProcessReference process(process_id);
    km::control::end_process(required(process, process_id), exit_status);
  }
  std::vector<UINT64> left;
  for (const auto& [endpoint_handle, bound] : sockets_) {
    if (bound->socket.process_id == process_id) left.push_back(endpoint_handle);
  }
  std::vector<TraceEntry> trace;
  for (UINT64 endpoint_handle : left) {
    std::vector<TraceEntry> closed = close(endpoint_handle);
    trace.insert(trace.end(), closed.begin(), closed.end());
  }
  return trace;
}

FrameResult Simulator::send_frames(const FrameBatch& batch) { return classify_frames(batch, false); }

FrameResult Simulator::receive_frames(const FrameBatch& batch) { return classify_frames(batch, true); }

FrameResult Simulator::classify_frames(const FrameBatch& batch, bool inbound) {
  const NET_IFINDEX wanted = batch.nic != 0 ? batch.nic : config_.nics.front().row.InterfaceIndex;
  const std::optional<netio::control::Nic> nic = nic_of_index(wanted);
  if (!nic) throw std::invalid_argument("no NIC has the interface index " + std::to_string(wanted));
  if (batch.frames.empty()) throw std::invalid_argument("a batch without frames");
  const bool bare_ip = nic->row.MediaType == NdisMediumWirelessWan;
  for (const ndis::control::NetBufferShape& frame : batch.frames) {
    if (frame.data_offset >= frame.bytes.size()) throw std::invalid_argument("an empty frame");
    const UCHAR version = frame.bytes[frame.data_offset] >> 4;
    if (bare_ip && version != 4 && version != 6) {
      throw std::invalid_argument("a frame of IP version " + std::to_string(version) + " on a wireless WAN NIC");
    }
  }
  const ndis::control::NetBufferShape& first = batch.frames.front();
  const FrameFacts facts = nic_frame_facts(*nic, inbound, batch.ndis_port, batch.l2_flags, config_.compartment_id,
                                           first.bytes[first.data_offset]);
  ndis::control::BuiltLists lists(std::vector<ndis::control::NetBufferListShape>{{batch.frames}});
  NET_BUFFER_LIST_NBL_FLAGS(lists.first()) = batch.nbl_flags;
  NET_BUFFER_LIST_INFO(lists.first(), TcpIpChecksumNetBufferListInfo) = reinterpret_cast<PVOID>(batch.checksum_info);

  FrameValues values(facts);
  FrameResult result;
  if (wfp::control::os_profile().mac_frame) {
    network_->run([&] { result.verdict = classify_frame_list(values, lists.first(), config_.processor); });
  }
  result.fate = fate_of(result.verdict, inbound);
  FrameRecord record;
  record.nic = wanted;
  record.fate = result.fate;
  record.ndis_port = batch.ndis_port;
  record.frames = frames_of(lists.first());
  log_frames(std::move(record));
  // Callouts may still hold the frames (a clone on its way, a reference).
  settle();
  held_->keep(std::move(lists));
  held_->free_unpinned();
  return result;
}

void Simulator::set_mac_injections_reclassified(bool reclassified) { mac_injections_reclassified_ = reclassified; }

void Simulator::carry_injection(const wfp::control::MacInjection& injection) {
  const bool to_stack = injection.direction == wfp::control::MacDirection::kReceive;
  FrameRecord record;
  record.nic = injection.interface_index;
  record.fate = to_stack ? FrameFate::kStack : FrameFate::kWire;
  record.injected = true;
  record.ndis_port = injection.port_number;
  record.frames = frames_of(injection.net_buffer_lists);
  const bool native_layer = injection.layer_id == FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE ||
                            injection.layer_id == FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE;
  const std::optional<netio::control::Nic> nic = nic_of_index(injection.interface_index);
  if (mac_injections_reclassified_ && native_layer && nic && wfp::control::os_profile().mac_frame) {
    // On the injecting thread, inside the call: from a callout's classify too, whose lists then count
    // as injected by self, as they do until their completion.
    const UCHAR first_byte = record.frames.empty() || record.frames.front().empty() ? 0 : record.frames.front().front();
    const FrameValues values(nic_frame_facts(*nic, injection.layer_id == FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE,
                                             injection.port_number, 0, config_.compartment_id, first_byte));
    record.fate = fate_of(classify_frame_list(values, injection.net_buffer_lists, config_.processor), to_stack);
  }
  log_frames(std::move(record));
}

void Simulator::log_frames(FrameRecord record) {
  std::function<void(const FrameRecord&)> sink;
  {
    std::lock_guard lock(frames_mutex_);
    auto found = frame_sinks_.find(record.nic);
    if (found != frame_sinks_.end()) sink = found->second;
    frame_logs_[record.nic].push_back(record);
  }
  if (sink) sink(record);
}

std::vector<FrameRecord> Simulator::frame_log(NET_IFINDEX nic) const {
  std::lock_guard lock(frames_mutex_);
  auto found = frame_logs_.find(nic);
  return found == frame_logs_.end() ? std::vector<FrameRecord>{} : found->second;
}

void Simulator::set_frame_sink(NET_IFINDEX nic, std::function<void(const FrameRecord&)> sink) {
  std::lock_guard lock(frames_mutex_);
  if (sink) {
    frame_sinks_[nic] = std::move(sink);
  } else {
    frame_sinks_.erase(nic);
  }
}

}  // namespace hostsim
