// The lives: which layers a connection passes, on which thread, with which values and data.

#include "hostsim/simulator.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "base/scheduler.h"
#include "km/control/process.h"
#include "km/km.h"
#include "layer_values.h"
#include "network_thread.h"
#include "packet.h"
#include "wfp/classify_records.h"
#include "wfp/layers.h"

namespace hostsim {
namespace {

using wfp::control::ClassifyVerdict;

bool permits(const ClassifyVerdict& verdict) { return verdict.action != FWP_ACTION_BLOCK; }

// The flags of the answer that decided, or of any answer that absorbed.
UINT32 deciding_flags(const ClassifyVerdict& verdict) {
  UINT32 flags = 0;
  for (const auto& answer : verdict.callouts) {
    if (answer.filter_id == verdict.filter_id) flags |= answer.flags;
    flags |= answer.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  }
  return flags;
}

class ProcessReference {
 public:
  explicit ProcessReference(ULONG_PTR process_id) {
    if (!NT_SUCCESS(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(process_id), &process_))) {
      throw std::invalid_argument("no running process " + std::to_string(process_id));
    }
  }
  ~ProcessReference() { ObDereferenceObject(process_); }
  ProcessReference(const ProcessReference&) = delete;
  ProcessReference& operator=(const ProcessReference&) = delete;
  PEPROCESS get() const { return process_; }

 private:
  PEPROCESS process_ = nullptr;
};

void validate(const LifeScript& life) {
  if (life.local.address.family != life.remote.address.family) {
    throw std::invalid_argument(life.name + ": the local and remote addresses are of different families");
  }
  if (life.local.port == 0 || life.remote.port == 0) throw std::invalid_argument(life.name + ": a port of 0");
  if (life.protocol == Protocol::kUdp) {
    if (life.peer != PeerAnswer::kAccept) throw std::invalid_argument(life.name + ": a UDP peer neither refuses nor stays silent");
    for (const Step& step : life.steps) {
      if (step.kind != Step::Kind::kSend && step.kind != Step::Kind::kReceive) {
        throw std::invalid_argument(life.name + ": UDP has no FIN or RST");
      }
    }
    // The first datagram opens the flow: the application's for an outbound life, the peer's for
    // an inbound one.
    const Step::Kind opening = life.direction == Direction::kOutbound ? Step::Kind::kSend : Step::Kind::kReceive;
    if (!life.steps.empty() && life.steps.front().kind != opening) {
      throw std::invalid_argument(life.name + ": the first UDP datagram goes the other way");
    }
  }
}

// One life being played.
class Player {
 public:
  Player(const HostConfig& config, const LifeScript& life, PEPROCESS process, UINT64 endpoint_handle,
         UINT64 flow_id, PacketPool& packets, NetworkThread& network)
      : config_(config), life_(life), process_(process), packets_(packets), network_(network), flow_id_(flow_id) {
    facts_.protocol = life.protocol;
    facts_.direction = life.direction;
    facts_.local = life.local;
    facts_.remote = life.remote;
    facts_.interface_index = config.interface_index;
    facts_.sub_interface_index = config.sub_interface_index;
    facts_.compartment_id = config.compartment_id;
    if (life.remote.address.is_loopback()) facts_.flags |= FWP_CONDITION_FLAG_IS_LOOPBACK;
    result_.endpoint_handle = endpoint_handle;
  }

  LifeResult play() {
    on_app_thread([&] { bound_ = classify_on_this_thread(LayerKind::kResourceAssignment).verdict_permits; });
    if (!bound_) {
      result_.outcome = Outcome::kBlocked;
      close();
      return result_;
    }
    const bool established = life_.protocol == Protocol::kTcp ? open_tcp() : true;
    if (established) play_steps();
    close();
    return result_;
  }

 private:
  struct Answer {
    bool verdict_permits = true;
    bool absorbed = false;
  };

  bool present(LayerKind kind) const {
    return !config_.absent_layers.contains(layer_id(kind, life_.local.address.family));
  }

  FWPS_INCOMING_METADATA_VALUES0 metadata(LayerKind kind, const PacketBytes* packet) const {
    FWPS_INCOMING_METADATA_VALUES0 m{};
    auto add = [&m](UINT32 field) { m.currentMetadataValues |= field; };
    if (kind != LayerKind::kStream) {
      add(FWPS_METADATA_FIELD_PROCESS_ID);
      m.processId = life_.process_id;
      add(FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE);
      m.transportEndpointHandle = result_.endpoint_handle;
    }
    add(FWPS_METADATA_FIELD_COMPARTMENT_ID);
    m.compartmentId = config_.compartment_id;
    if (kind == LayerKind::kAuthConnect || kind == LayerKind::kAuthRecvAccept) {
      add(FWPS_METADATA_FIELD_COMPLETION_HANDLE);
      m.completionHandle = reinterpret_cast<HANDLE>(result_.endpoint_handle);
    }
    if (kind == LayerKind::kAuthConnect) {
      add(FWPS_METADATA_FIELD_REMOTE_SCOPE_ID);
      m.remoteScopeId = 0;
    }
    if (kind == LayerKind::kAuthRecvAccept) {
      add(FWPS_METADATA_FIELD_PACKET_DIRECTION);
      m.packetDirection = FWP_DIRECTION_INBOUND;
    }
    if (packet != nullptr && kind == LayerKind::kAuthRecvAccept) {
      add(FWPS_METADATA_FIELD_IP_HEADER_SIZE);
      m.ipHeaderSize = packet->ip_header_size;
      add(FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE);
      m.transportHeaderSize = packet->transport_header_size;
    }
    if (kind == LayerKind::kFlowEstablished || kind == LayerKind::kStream) {
      add(FWPS_METADATA_FIELD_FLOW_HANDLE);
      m.flowHandle = result_.flow_id;
    }
    return m;
  }

  // Classifies at the layer on the calling thread and records the verdict. An absent layer permits.
  Answer classify_on_this_thread(LayerKind kind, NET_BUFFER_LIST* layer_data = nullptr,
                                 const PacketBytes* packet = nullptr, UINT32 extra_flags = 0) {
    if (!present(kind)) return {};
    const USHORT family = life_.local.address.family;
    ConnectionFacts facts = facts_;
    facts.flags |= extra_flags;
    LayerValues values(kind, facts);
    wfp::control::ClassifyRequest request;
    request.layer_key = layer_key(kind, family);
    request.layer_id = layer_id(kind, family);
    request.fields = values.fields();
    request.metadata = metadata(kind, packet);
    request.layer_data = layer_data;
    request.processor = config_.processor;
    TraceEntry entry;
    entry.verdict = wfp::control::classify(request);
    entry.time = platform::scheduler().interrupt_time();
    entry.layer_id = request.layer_id;
    entry.layer = layer_name(kind, family);
    entry.reauthorization = (extra_flags & FWP_CONDITION_FLAG_IS_REAUTHORIZE) != 0;
    entry.out_flags = deciding_flags(entry.verdict);
    Answer answer{permits(entry.verdict), (entry.out_flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0};
    result_.trace.push_back(std::move(entry));
    return answer;
  }

  void on_app_thread(const std::function<void()>& body) {
    if (!km::control::run_in_process(process_, body)) {
      throw std::runtime_error(life_.name + ": the application's thread is not available");
    }
  }

  // The outbound connect or the inbound SYN, then the peer's answer and the flow.
  bool open_tcp() {
    Answer answer;
    if (life_.direction == Direction::kOutbound) {
      on_app_thread([&] { answer = classify_on_this_thread(LayerKind::kAuthConnect); });
    } else {
      PacketBytes syn = build_packet(Protocol::kTcp, life_.remote, life_.local, kTcpSyn, {});
      network_.run([&] { answer = indicate_packet(syn); });
    }
    if (!authorized(answer)) return false;
    if (life_.direction == Direction::kOutbound && life_.peer != PeerAnswer::kAccept) {
      if (life_.peer == PeerAnswer::kSilent) platform::scheduler().advance(config_.connect_timeout);
      result_.outcome = life_.peer == PeerAnswer::kRefuse ? Outcome::kRefused : Outcome::kTimedOut;
      return false;
    }
    establish_flow();
    return true;
  }

  // An inbound packet at receive-accept: the stack's list over it, headers before the data.
  Answer indicate_packet(const PacketBytes& packet) {
    PacketPool::List list = packets_.make(packet.bytes, packet.ip_header_size + packet.transport_header_size);
    if (list == nullptr) throw std::runtime_error(life_.name + ": no memory for the packet");
    return classify_on_this_thread(LayerKind::kAuthRecvAccept, list.get(), &packet);
  }

  // The outcome of an ALE authorization: permitted goes on; blocked ends the life.
  bool authorized(const Answer& answer) {
    if (answer.verdict_permits) return true;
    result_.outcome = answer.absorbed ? Outcome::kPended : Outcome::kBlocked;
    return false;
  }

  void establish_flow() {
    result_.flow_id = flow_id_;
    flow_ = true;
    network_.run([&] { classify_on_this_thread(LayerKind::kFlowEstablished); });
  }

  // The first UDP datagram between the two ends is the layer data of the ALE layer that
  // authorizes the flow; the rest of the flow follows without.
  bool first_datagram(const Step& step) {
    Answer answer;
    if (life_.direction == Direction::kOutbound) {
      PacketPool::List list = packets_.make(step.bytes, 0);
      if (list == nullptr) throw std::runtime_error(life_.name + ": no memory for the datagram");
      on_app_thread([&] { answer = classify_on_this_thread(LayerKind::kAuthConnect, list.get()); });
    } else {
      PacketBytes datagram = build_packet(Protocol::kUdp, life_.remote, life_.local, 0, step.bytes);
      network_.run([&] { answer = indicate_packet(datagram); });
    }
    if (!authorized(answer)) {
      DirectionLog& log = life_.direction == Direction::kOutbound ? result_.outbound : result_.inbound;
      (answer.absorbed ? log.absorbed : log.blocked) += step.bytes.size();
      return false;
    }
    establish_flow();
    return true;
  }

  void play_steps() {
    for (const Step& step : life_.steps) {
      if (step.delay > 0) platform::scheduler().advance(step.delay);
      if (life_.protocol == Protocol::kUdp && !flow_ && !first_datagram(step)) return;
      play_step(step);
    }
  }

  void play_step(const Step& step) {
    switch (step.kind) {
      case Step::Kind::kSend:
        deliver(result_.outbound, sending_closed_, step.bytes);
        return;
      case Step::Kind::kReceive:
        deliver(result_.inbound, receiving_closed_, step.bytes);
        return;
      case Step::Kind::kFin:
        sending_closed_ = true;
        return;
      case Step::Kind::kPeerFin:
        receiving_closed_ = true;
        return;
      case Step::Kind::kReset:
      case Step::Kind::kPeerReset:
        if (!sending_closed_ || !receiving_closed_) result_.outcome = Outcome::kReset;
        sending_closed_ = receiving_closed_ = true;
        return;
    }
  }

  static void deliver(DirectionLog& log, bool closed, const std::vector<UINT8>& bytes) {
    if (closed) {
      log.after_close += bytes.size();
      return;
    }
    log.delivered.insert(log.delivered.end(), bytes.begin(), bytes.end());
  }

  // The socket goes: the flow and the endpoint in the configured order, then the resource.
  void close() {
    on_app_thread([&] {
      if (config_.close_order == CloseOrder::kEndpointFirst) {
        classify_on_this_thread(LayerKind::kEndpointClosure);
        delete_flow();
      } else {
        delete_flow();
        classify_on_this_thread(LayerKind::kEndpointClosure);
      }
      classify_on_this_thread(LayerKind::kResourceRelease);
    });
  }

  void delete_flow() {
    if (flow_) wfp::control::end_flow(result_.flow_id);
    flow_ = false;
  }

  const HostConfig& config_;
  const LifeScript& life_;
  PEPROCESS process_;
  PacketPool& packets_;
  NetworkThread& network_;
  ConnectionFacts facts_;
  LifeResult result_;
  UINT64 flow_id_;
  bool bound_ = false;
  bool flow_ = false;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

}  // namespace

Simulator::Simulator(HostConfig config) : config_(std::move(config)) {}

LifeResult Simulator::run(const LifeScript& life) {
  validate(life);
  ProcessReference process(life.process_id);
  PacketPool packets;
  NetworkThread network;
  const UINT64 endpoint_handle = next_endpoint_handle_;
  next_endpoint_handle_ += 8;
  Player player(config_, life, process.get(), endpoint_handle, ++next_flow_id_, packets, network);
  return player.play();
}

}  // namespace hostsim
