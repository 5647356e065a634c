// Connection tracking: one ConnTrackInfo per IPv4 flow the packet filter sees (TCP, UDP and any
// other IP protocol), in the hash list "hlVConnByAddrPair". TCP connections move through a state
// table and, with strict checking, their sequence and acknowledgement numbers are checked against
// a window; flows age out on the deferred action "daExpiredTrackedConnectionsChecker". The
// current server policy switches tracking on and sets its parameters (ConnTrackMgr_OnCfgUpdated).
// The filter's tracking stage calls ConnTrackMgr_ProcessPacket for every packet while tracking is
// on; user mode reads the flows as ConnTrackSnapshotRecords.
//
// Modules "Initialize_ConnTrack" (defaults, the hash key) and "Initialize_ConnTrackMgr" (the
// configuration subscription). Kernel mode: the packet path, the snapshot and the record routines
// up to DISPATCH_LEVEL; the module steps, the configuration callback and the expiry at
// PASSIVE_LEVEL.
#pragma once

#include <cstddef>

#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "km/spinlock.h"
#include "km/types.h"

#pragma pack(push, 1)
// The flow's key, compared bytewise. Addresses and ports are the header's bytes (network order);
// the EtherType is the packet's, in host order.
struct ConnTrackKey {
  USHORT ether_type;  // 0x0800 for a packet without MAC header
  USHORT kind;        // kConnTrackKeyIPv4
  UCHAR protocol;
  UCHAR source[4];
  UCHAR source_port[2];  // 0 for protocols other than TCP and UDP
  UCHAR destination[4];
  UCHAR destination_port[2];
  USHORT adapter_index;  // ExternalAdaptGetIndex2 of the packet's adapter; 0 without one
};

// The marking state of a connection without an association.
struct ConnTrackMarking {
  UCHAR resolved;  // the server policy was looked up
  UCHAR flags;     // kConnTrackMarkingPolicyFound
  ULONG level;     // highest authentication level received on the connection
  ULONG setting;   // the policy's 8-byte value: marking setting, then mode
  ULONG mode;
};

// One record of a snapshot, as user mode reads it.
struct ConnTrackSnapshotRecord {
  ULONG valid_fields;  // kConnTrackSnapshot*
  ULONG established;   // 1, or 0 for TCP in state 3 or 4
  ULONG64 connection_id;
  UCHAR protocol;
  ULONG outgoing;  // 1 when the first packet was outgoing
  NetAddr local;
  NetAddr remote;
  UCHAR reserved[12];
  ULONG tcp_state;  // TCP only
};
#pragma pack(pop)
static_assert(sizeof(ConnTrackKey) == 19);
static_assert(offsetof(ConnTrackKey, protocol) == 4 && offsetof(ConnTrackKey, source) == 5 &&
              offsetof(ConnTrackKey, source_port) == 9 && offsetof(ConnTrackKey, destination) == 11 &&
              offsetof(ConnTrackKey, destination_port) == 15 && offsetof(ConnTrackKey, adapter_index) == 17);
static_assert(sizeof(ConnTrackMarking) == 14);
static_assert(sizeof(ConnTrackSnapshotRecord) == 79);
static_assert(offsetof(ConnTrackSnapshotRecord, protocol) == 16 && offsetof(ConnTrackSnapshotRecord, outgoing) == 17 &&
              offsetof(ConnTrackSnapshotRecord, local) == 21 && offsetof(ConnTrackSnapshotRecord, remote) == 42 &&
              offsetof(ConnTrackSnapshotRecord, tcp_state) == 75);

constexpr USHORT kConnTrackKeyIPv4 = 2;

// ConnTrackSnapshotRecord.valid_fields.
constexpr ULONG kConnTrackSnapshotBase = 0x3D;
constexpr ULONG kConnTrackSnapshotConnectionId = 0x02;
constexpr ULONG kConnTrackSnapshotTcp = 0x80;

// ConnTrackMarking.flags.
constexpr UCHAR kConnTrackMarkingPolicyFound = 1;

// ConnTrackInfo.flags.
constexpr ULONG kConnTrackIncoming = 1;  // the first packet was incoming
constexpr ULONG kConnTrackTransit = 4;   // this host's address of the first packet is not local

// TCP states: 1 new, 3 SYN seen, 4 SYN+ACK seen, 5 established, 6 and 7 FIN from direction 0 or
// 1, 8 and 9 that FIN acknowledged, 13 closed.
constexpr ULONG kConnTrackTcpStateCount = 14;
constexpr ULONG kTcpStateNew = 1;
constexpr ULONG kTcpStateSynSeen = 3;
constexpr ULONG kTcpStateSynAckSeen = 4;
constexpr ULONG kTcpStateEstablished = 5;
constexpr ULONG kTcpStateClosed = 13;

// TCP flags.
constexpr UCHAR kConnTrackFin = 0x01;
constexpr UCHAR kConnTrackSyn = 0x02;
constexpr UCHAR kConnTrackRst = 0x04;
constexpr UCHAR kConnTrackAck = 0x10;

// One TCP segment as tracking reads it.
struct TcpSegmentInfo {
  UCHAR present;
  UCHAR flags;
  ULONG sequence;         // host order
  ULONG acknowledgement;  // host order
  ULONG payload_length;   // IPv4 total length - 4 x (IHL + data offset)
};

// A TCP connection's state and, per direction (0 = the first packet's), the highest sequence end
// seen and the lowest unacknowledged sequence number (the other side's last acknowledgement).
struct ConnTrackTcpBlock {
  ULONG state;
  struct {
    ULONG highest;
    ULONG lowest;
  } direction[2];
};

// One tracked flow (an object of the common library). The TCP block, the last-seen ticks and
// `assured` are read and written under `lock`; the key, creation time and flags never change.
struct ConnTrackInfo {
  LIST_ENTRY link;  // hlVConnByAddrPair's bucket link, then its order link
  LIST_ENTRY order_link;
  LIST_ENTRY expiry_link;  // while it waits for release after expiry
  ConnTrackKey key;
  ULONG64 creation_ticks;
  ULONG flags;
  LONG64 last_seen[2];  // tick count per direction
  ULONG64 connection_id;
  ConnTrackTcpBlock tcp;
  ConnTrackMarking marking;
  // The flow has answered: with TCP state tracking it reached the established state; any other
  // flow had a packet of its first side after one of the other side. A request from a spoofed
  // address that this host answers stays unassured. A full table evicts unassured flows first.
  UCHAR assured;
  // A valid packet followed the first; such a record, evicted, is kept among the lost flows
  // (kConnTrackLostFlows).
  UCHAR past_first_packet;
  KSPIN_LOCK lock;
};

// A rule of the state table: it matches when (flags AND mask) = value; next state 0 keeps the state.
struct TcpConnTrackRule {
  UCHAR mask;
  UCHAR value;
  UCHAR next_state;
};
struct TcpConnTrackRow {
  ULONG count;
  TcpConnTrackRule rules[5];
};
// [state][direction].
extern const TcpConnTrackRow TcpConnTrackStateTable[kConnTrackTcpStateCount][2];

// What the filter knows of the packet's transport.
struct ConnTrackTransportInfo {
  UCHAR incoming;
  UCHAR protocol;
  ULONG64 transport_offset;  // from the start of the frame
  const UCHAR* header;       // the TCP or UDP header when already read; null: read here
};

// ---- Settings

// What the current server policy holds of them: the tracking flags (bit 0 tracking with TCP
// states, bit 1 strict checking, bit 2 the address list), the window (u32) and the address list
// (a BlobRef {u32 length, u32 offset from the variable part} of 45-byte NetAddrConditions).
constexpr ULONG kServerPolicyTrackingOffset = 171;
constexpr ULONG kServerPolicyTrackingWindowOffset = 172;
constexpr ULONG kServerPolicyTrackingAddressesRef = 176;
constexpr UCHAR kServerPolicyTrackingOn = 1;
constexpr UCHAR kServerPolicyTrackingStrict = 2;
constexpr UCHAR kServerPolicyTrackingAddressList = 4;

// Defaults and bounds of the SEQ/ACK window.
constexpr ULONG kConnTrackDefaultWindow = 0x1000000;
constexpr ULONG kConnTrackMinimumWindow = 1024;
constexpr ULONG kConnTrackMaximumWindow = 0x40000000;

// The settings one packet sees, published together.
struct ConnTrackSettings {
  UCHAR enabled;
  UCHAR tcp_state;
  UCHAR strict;
  UCHAR address_list;  // the address list is enabled
  ULONG window;
};
ConnTrackSettings ConnTrack_GetSettings();

// Timeouts in 100-nanosecond units.
constexpr LONG64 kConnTrackOneWayTimeout = 30LL * 10'000'000;
constexpr LONG64 kConnTrackOneWayTcpTimeout = 60LL * 10'000'000;
constexpr LONG64 kConnTrackHandshakeTimeout = 60LL * 10'000'000;
constexpr LONG64 kConnTrackClosedTimeout = 60LL * 10'000'000;
constexpr LONG64 kConnTrackBothWaysTimeout = 60LL * 10'000'000;
constexpr LONG64 kConnTrackTcpTimeout = 1800LL * 10'000'000;
// The expiry's period: 1.321 s.
constexpr LONG64 kConnTrackExpiryPeriod = 13'210'000;

// ---- The table's bound

// The most flows tracked at once. A busy workstation or server has a few thousand flows within
// the timeouts above (each DNS query is one for a minute); 32768 leaves ten times that, keeps
// eight records a bucket on average, and costs some 6 MiB of non-paged pool at the most (about
// 200 bytes a record). Without a bound a sweep of new tuples (a UDP or SYN scan) grows the table
// and the chains walked under its lock as long as it lasts.
//
// A full table makes room for a new flow whose first packet is valid by evicting a record: the
// search examines whole buckets in turn, continuing from where the last search stopped, until it
// has examined at least 64 records, so that a packet costs a bounded walk under the table's lock;
// of those records it evicts the unassured one last seen longest ago, whatever its age, one whose
// first packet came in before one of a flow this host opened (a spoofer cannot open a flow of this
// host's), else the closed TCP connection (state 13) last seen longest ago. An assured open flow is
// never evicted for a new one. Searches taken together reach every record, each one sees a few
// buckets only.
//
// What a peer can still do: a UDP flow is assured once its first side speaks after an answer, so
// a sender that repeats each spoofed request this host answers (or one peer from 32768 ports) can
// hold the table full of assured flows; new flows then pass untracked (kConnTrackNotTracked). A
// spoofed request this host answered whose record was evicted is kept as lost, so a later packet
// of the key the spoofer chose within kConnTrackTcpTimeout is taken up, a TCP segment without SYN
// as an assured connection.
constexpr LONG kConnTrackMaxFlows = 32768;
// The status of a packet that finds no record in a full table and takes no place in it: nothing
// examined could be evicted, or its first-packet check found it invalid (it would make no record).
// It passes untracked whatever that check said, so that the reply of a refused flow passes too;
// with room in the table the check holds as ever for flows the table did not lose. The filter's
// stage passes it without its error line. An untracked packet loses what the record gives: the TCP
// state and window checks, the direction and transit mark the direction stage takes from it, and
// the protection mode and marking a connection to this host takes from its server policy (with the
// level it received). Once the table has room again such a flow is taken up where it is
// (kConnTrackLostFlows).
constexpr NTSTATUS kConnTrackNotTracked = static_cast<NTSTATUS>(0x80000010);
// The flows a full table lost, so that a connection that lived through it is not refused after it:
// the keys of flows whose valid packet passed untracked because nothing could be evicted, and of
// evicted records that were past their first packet, with the direction of the flow's first
// packet, and whether the flow is known to have gone both ways (the evicted record had seen the
// other side, or a packet of the key's reverse orientation came while it was kept). A packet of
// such a key, either direction, that finds no record is taken up as the flow it was, not judged as
// a first packet: the record keeps the first packet's key and direction, is seen both ways only if
// the flow was (a request repeated but never answered is assured as any flow is, not at once), and
// a TCP connection restarts its checks from what the segment shows (a SYN+ACK the handshake's
// answer, any other segment but a bare SYN the established state, the windows at its sequence and
// acknowledgement numbers), so an established one is assured at once; a bare SYN opens a
// connection as ever. In a full table it evicts as a valid first packet does, else passes
// untracked again. A key goes when a record holds its flow again; when its flow has idled, since
// the last packet of it the set saw, for the timeout its record would have (a TCP flow the
// established connection's kConnTrackTcpTimeout, any other kConnTrackBothWaysTimeout seen both
// ways, else kConnTrackOneWayTimeout): the next look-up of it drops it and the packet is judged as
// a first packet; when tracking goes off, with the table; or when a new key needs the place of the
// one seen longest ago: a flood of new flows through a full table pushes out a quiet lost
// connection's key after kConnTrackLostFlows others. Every other key keeps the first-packet check.
// One block of non-paged pool (tag "tpck") allocated at start: 8192 entries of 32 bytes and 4096
// bucket heads of 2, some 264 KiB; its look-ups run under the table's lock, two short bucket
// chains each, and none while it is empty.
constexpr ULONG kConnTrackLostFlows = 8192;
// At most one warning line per this period (100-nanosecond units) while packets go untracked:
// a sweep writes six lines a minute, each with the count since the last, not one per packet. The
// refusals after the last line are told only by ConnTrack_UntrackedPackets until the next one.
constexpr LONG64 kConnTrackFullWarningPeriod = 10LL * 10'000'000;

// ---- Interfaces

// The key and, for TCP, the segment of an IPv4 packet; STATUS_NOT_SUPPORTED for any other packet,
// STATUS_INVALID_PARAMETER when its transport header cannot be read.
NTSTATUS ConnTrack_BuildKey(PVOID packet, const ConnTrackTransportInfo* transport, ConnTrackKey* key,
                            TcpSegmentInfo* segment);
// Checks the segment against the connection's state in direction `direction` and moves the state
// (strict checking adds the window checks, logged at "dbg2"); FALSE: invalid.
BOOLEAN ConnTrack_CheckTcpSegment(ConnTrackTcpBlock* tcp, const TcpSegmentInfo* segment, ULONG direction);
// Whether the key's source or destination address matches a condition of the address list;
// *checked 0 when no list is enabled.
BOOLEAN ConnTrack_IsAddressListed(const ConnTrackKey* key, UCHAR* checked);

// Tracks one packet: *invalid 1 when it does not fit its connection; *info a reference on the
// record (may be null), *is_new and *direction the flow's. Success for an invalid packet. With
// kConnTrackMaxFlows records a new flow takes the place of an evicted one, else its packet is
// not tracked (kConnTrackNotTracked, counted, warned of at most once per
// kConnTrackFullWarningPeriod); known flows are found as ever, lost ones taken up
// (kConnTrackLostFlows).
NTSTATUS ConnTrackMgr_ProcessPacket(PVOID packet, const ConnTrackTransportInfo* transport, UCHAR* invalid,
                                    ConnTrackInfo** info, UCHAR* is_new, ULONG* direction);
// The configuration callback: tracking, state tracking, strict checking, window and address list
// from the snapshot's current server policy.
VOID ConnTrackMgr_OnCfgUpdated(AuthModCfg* cfg);

// Snapshot flags: bit 0 keeps only records whose local or remote address is on the address list.
constexpr ULONG kConnTrackSnapshotListedOnly = 1;
// Fills up to `capacity` records into `buffer`; without a buffer, allocates one for every record
// (*out_buffer, freed with ConnTrack_SnapshotFree; null when none qualifies). *count the records
// written, *total every record that qualifies.
NTSTATUS ConnTrack_Snapshot(ULONG flags, ConnTrackSnapshotRecord* buffer, ULONG64 capacity,
                            ConnTrackSnapshotRecord** out_buffer, ULONG64* count, ULONG64* total);
VOID ConnTrack_SnapshotFree(ConnTrackSnapshotRecord* buffer);

// The routine of daExpiredTrackedConnectionsChecker.
NTSTATUS ConnTrack_ExpireConnections(PVOID argument);
// Packets processed since start.
LONG64 ConnTrack_ProcessedPackets();
// Records linked now.
LONG ConnTrack_RecordCount();
// Packets not tracked since start because the table was full.
LONG64 ConnTrack_UntrackedPackets();
// Flows of kConnTrackLostFlows kept now.
LONG ConnTrack_LostFlowCount();

NTSTATUS Initialize_ConnTrack();
VOID Cleanup_ConnTrack();
NTSTATUS Initialize_ConnTrackMgr();
VOID Cleanup_ConnTrackMgr();
