/*
 * Checks the WFP helper layer against hand-built classification values: the per-layer field map,
 * address decoding from typed values, packet direction, the connection record fill with its
 * tolerance bits and "err" log lines, loopback detection, and integer widening of typed values.
 * Values builds an FWPS_INCOMING_VALUES0 whose positions stay empty until set, and Storage keeps
 * the 64-bit and 16-byte payloads those values point at. The v4_values and v6_values helpers read
 * each layer's map to decide which positions to fill, so they depend on GetLayerFieldMap being
 * right. ClassifyFieldsTest raises the log mask to "err" for each test and collects those lines so
 * the tests can require exact messages or none.
 */
#include "testing/common/log_mask.h"
#include "wfp/wfp_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/log.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"
#include "wfp/layers.h"

namespace {

// Protocol numbers written into the protocol field and compared against ConnectionInfo::protocol;
// only kTcp clears not_tcp.
constexpr UCHAR kTcp = 6;
constexpr UCHAR kUdp = 17;
constexpr UCHAR kIcmp = 1;
constexpr UCHAR kIcmpV6 = 58;
// Address-type value the fill accepts for local and remote addresses; the refusal cases show 3 and
// 4 being rejected.
constexpr UCHAR kUnicast = 1;

// ---------------------------------------------------------------------------------------------
// Typed values, with storage for the kinds that point at it.

FWP_VALUE0 empty() { return {}; }
// Each scalar builder tags the value with its type and sets only the matching union member; the {}
// initializer zeroes the rest.
FWP_VALUE0 u8(UINT8 v) {
  FWP_VALUE0 value{FWP_UINT8, {}};
  value.uint8 = v;
  return value;
}
FWP_VALUE0 u16(UINT16 v) {
  FWP_VALUE0 value{FWP_UINT16, {}};
  value.uint16 = v;
  return value;
}
FWP_VALUE0 u32(UINT32 v) {
  FWP_VALUE0 value{FWP_UINT32, {}};
  value.uint32 = v;
  return value;
}
FWP_VALUE0 i8(int8_t v) {
  FWP_VALUE0 value{FWP_INT8, {}};
  value.int8 = v;
  return value;
}
FWP_VALUE0 i16(int16_t v) {
  FWP_VALUE0 value{FWP_INT16, {}};
  value.int16 = v;
  return value;
}
FWP_VALUE0 i32(INT32 v) {
  FWP_VALUE0 value{FWP_INT32, {}};
  value.int32 = v;
  return value;
}
// Stores only the pointer, so the caller's character buffer must outlive every use of the value.
FWP_VALUE0 unicode(WCHAR* text) {
  FWP_VALUE0 value{FWP_UNICODE_STRING_TYPE, {}};
  value.unicodeString = text;
  return value;
}

// An IPv4 address as the platform gives it: the first octet in the top byte.
UINT32 v4(UINT32 a, UINT32 b, UINT32 c, UINT32 d) { return a << 24 | b << 16 | c << 8 | d; }

using V6 = std::array<UCHAR, 16>;
// The three non-loopback addresses share a prefix and differ only in the last byte (5, 6 and 9),
// giving one local address, a second distinct local-looking one, and a remote one.
constexpr V6 kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr V6 kV6Local = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
constexpr V6 kV6Other = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6};
constexpr V6 kV6Remote = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// Values that point at their storage: 64-bit integers and 16-byte arrays. Kept where they were
// made, so the values stay valid.
class Storage {
 public:
  // The returned value points into the deque, whose emplace_back keeps earlier elements in place,
  // so values made earlier stay valid after later ones are added.
  FWP_VALUE0 u64(UINT64 v) {
    FWP_VALUE0 value{FWP_UINT64, {}};
    value.uint64 = &u64s_.emplace_back(v);
    return value;
  }
  FWP_VALUE0 i64(INT64 v) {
    FWP_VALUE0 value{FWP_INT64, {}};
    value.int64 = &i64s_.emplace_back(v);
    return value;
  }
  // The 16 bytes are copied into storage owned here, so the caller's array may go away while the
  // value keeps working.
  FWP_VALUE0 bytes16(const V6& bytes) {
    FWP_VALUE0 value{FWP_BYTE_ARRAY16_TYPE, {}};
    FWP_BYTE_ARRAY16& stored = arrays_.emplace_back();
    std::memcpy(stored.byteArray16, bytes.data(), bytes.size());
    value.byteArray16 = &stored;
    return value;
  }

 private:
  // Deques rather than vectors: growth never moves existing elements, which the pointers held by
  // earlier values rely on.
  std::deque<UINT64> u64s_;
  std::deque<INT64> i64s_;
  std::deque<FWP_BYTE_ARRAY16> arrays_;
};

// One classification's incoming values: every position empty until set.
class Values {
 public:
  // The count defaults to 64 so every field position named in the maps fits; tests pass a smaller
  // count to place a field past the end. Each position starts value-initialized, which reads as
  // empty.
  explicit Values(USHORT layer_id, UINT32 count = 64) : incoming_(count) {
    values_.layerId = layer_id;
    values_.valueCount = count;
  }
  // Not copyable, so a copy can never share storage with the original; move it instead, as the
  // case tables do with std::move.
  Values(const Values&) = delete;
  Values(Values&&) = default;

  // at() throws std::out_of_range for a position at or beyond the count, so a bad field index
  // fails the test instead of writing past the vector. Returns *this so several sets chain.
  Values& set(ULONG position, FWP_VALUE0 value) {
    incoming_.at(position).value = value;
    return *this;
  }
  // The pointer is re-taken on every call, so a moved-to Values points at its own vector. The
  // const_cast is needed because the platform struct holds a non-const pointer.
  const FWPS_INCOMING_VALUES0* get() const {
    values_.incomingValue = const_cast<FWPS_INCOMING_VALUE0*>(incoming_.data());
    return &values_;
  }

 private:
  std::vector<FWPS_INCOMING_VALUE0> incoming_;
  // Mutable so that get(), which is const, can refresh incomingValue.
  mutable FWPS_INCOMING_VALUES0 values_{};
};

// The status is ignored: the map pointer is set even for unsupported layers, as
// AnyOtherLayerGetsTheAllAbsentRecord checks, so unsupported ids give the all-absent record.
const WFPLayerFieldMap& map_of(USHORT layer_id) {
  const WFPLayerFieldMap* map = nullptr;
  GetLayerFieldMap(layer_id, &map);
  return *map;
}

ULONG ipv4_of(const NetAddr& address) {
  ULONG host_order = 0;
  std::memcpy(&host_order, address.address, sizeof(host_order));
  return host_order;
}

V6 bytes_of(const NetAddr& address) {
  V6 bytes;
  std::memcpy(bytes.data(), address.address, bytes.size());
  return bytes;
}

// Compares every byte of the record, so after a 0xAA pre-fill it passes only if the function
// cleared the whole NetAddr.
bool is_zero(const NetAddr& address) {
  static constexpr NetAddr kZero{};
  return std::memcmp(&address, &kZero, sizeof(NetAddr)) == 0;
}

// ---------------------------------------------------------------------------------------------
// The maps.

constexpr ULONG kNo = kNoLayerField;

// One expected record per layer: the display name for traces, the layer id, and the field map
// GetLayerFieldMap must return.
struct MapCase {
  const char* layer;
  USHORT layer_id;
  WFPLayerFieldMap expected;
};

// The positions are the stand-in's field numbers of each layer; a layer without a field has kNo.
// Order of the record: family, local address, remote address, local address type, remote address
// type, local port, remote port, protocol, flags.
const MapCase kMapCases[] = {
    {"INBOUND_IPPACKET_V4",
     FWPS_LAYER_INBOUND_IPPACKET_V4,
     {2, FWPS_FIELD_INBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_INBOUND_IPPACKET_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_INBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS_TYPE, kNo, kNo, kNo, kNo, FWPS_FIELD_INBOUND_IPPACKET_V4_FLAGS}},
    {"INBOUND_IPPACKET_V6",
     FWPS_LAYER_INBOUND_IPPACKET_V6,
     {23, FWPS_FIELD_INBOUND_IPPACKET_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_INBOUND_IPPACKET_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_INBOUND_IPPACKET_V6_IP_LOCAL_ADDRESS_TYPE, kNo, kNo, kNo, kNo, FWPS_FIELD_INBOUND_IPPACKET_V6_FLAGS}},
    {"OUTBOUND_IPPACKET_V4",
     FWPS_LAYER_OUTBOUND_IPPACKET_V4,
     {2, FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS_TYPE, kNo, kNo, kNo, kNo,
      FWPS_FIELD_OUTBOUND_IPPACKET_V4_FLAGS}},
    {"OUTBOUND_IPPACKET_V6",
     FWPS_LAYER_OUTBOUND_IPPACKET_V6,
     {23, FWPS_FIELD_OUTBOUND_IPPACKET_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_OUTBOUND_IPPACKET_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_OUTBOUND_IPPACKET_V6_IP_LOCAL_ADDRESS_TYPE, kNo, kNo, kNo, kNo,
      FWPS_FIELD_OUTBOUND_IPPACKET_V6_FLAGS}},
    {"INBOUND_TRANSPORT_V4",
     FWPS_LAYER_INBOUND_TRANSPORT_V4,
     {2, FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_PORT,
      FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_PORT, FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_PROTOCOL,
      FWPS_FIELD_INBOUND_TRANSPORT_V4_FLAGS}},
    {"INBOUND_TRANSPORT_V6",
     FWPS_LAYER_INBOUND_TRANSPORT_V6,
     {23, FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_LOCAL_PORT,
      FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_REMOTE_PORT, FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_PROTOCOL,
      FWPS_FIELD_INBOUND_TRANSPORT_V6_FLAGS}},
    {"OUTBOUND_TRANSPORT_V4",
     FWPS_LAYER_OUTBOUND_TRANSPORT_V4,
     {2, FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS_TYPE,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_DESTINATION_ADDRESS_TYPE, FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_LOCAL_PORT,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_REMOTE_PORT, FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_PROTOCOL,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V4_FLAGS}},
    {"OUTBOUND_TRANSPORT_V6",
     FWPS_LAYER_OUTBOUND_TRANSPORT_V6,
     {23, FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS_TYPE,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_DESTINATION_ADDRESS_TYPE, FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_LOCAL_PORT,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_REMOTE_PORT, FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_PROTOCOL,
      FWPS_FIELD_OUTBOUND_TRANSPORT_V6_FLAGS}},
    // No protocol and no flags.
    {"STREAM_V4",
     FWPS_LAYER_STREAM_V4,
     {2, FWPS_FIELD_STREAM_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_STREAM_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_STREAM_V4_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT,
      FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT, kNo, kNo}},
    {"STREAM_V6",
     FWPS_LAYER_STREAM_V6,
     {23, FWPS_FIELD_STREAM_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_STREAM_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_STREAM_V6_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_STREAM_V6_IP_LOCAL_PORT,
      FWPS_FIELD_STREAM_V6_IP_REMOTE_PORT, kNo, kNo}},
    // The local endpoint only.
    {"ALE_RESOURCE_ASSIGNMENT_V4",
     FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4,
     {2, FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_IP_LOCAL_ADDRESS, kNo,
      FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_IP_LOCAL_ADDRESS_TYPE, kNo,
      FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_IP_LOCAL_PORT, kNo, FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_IP_PROTOCOL,
      FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V4_FLAGS}},
    {"ALE_RESOURCE_ASSIGNMENT_V6",
     FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V6,
     {23, FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V6_IP_LOCAL_ADDRESS, kNo,
      FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V6_IP_LOCAL_ADDRESS_TYPE, kNo,
      FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V6_IP_LOCAL_PORT, kNo, FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V6_IP_PROTOCOL,
      FWPS_FIELD_ALE_RESOURCE_ASSIGNMENT_V6_FLAGS}},
    {"ALE_RESOURCE_RELEASE_V4",
     FWPS_LAYER_ALE_RESOURCE_RELEASE_V4,
     {2, FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_IP_LOCAL_ADDRESS, kNo,
      FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_IP_LOCAL_PORT,
      kNo, FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_IP_PROTOCOL, FWPS_FIELD_ALE_RESOURCE_RELEASE_V4_FLAGS}},
    {"ALE_RESOURCE_RELEASE_V6",
     FWPS_LAYER_ALE_RESOURCE_RELEASE_V6,
     {23, FWPS_FIELD_ALE_RESOURCE_RELEASE_V6_IP_LOCAL_ADDRESS, kNo,
      FWPS_FIELD_ALE_RESOURCE_RELEASE_V6_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_ALE_RESOURCE_RELEASE_V6_IP_LOCAL_PORT,
      kNo, FWPS_FIELD_ALE_RESOURCE_RELEASE_V6_IP_PROTOCOL, FWPS_FIELD_ALE_RESOURCE_RELEASE_V6_FLAGS}},
    // Both endpoints, no destination address type.
    {"ALE_AUTH_RECV_ACCEPT_V4",
     FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
     {2, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_LOCAL_PORT,
      FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_PORT, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_PROTOCOL,
      FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS}},
    {"ALE_AUTH_RECV_ACCEPT_V6",
     FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
     {23, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_LOCAL_PORT,
      FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_REMOTE_PORT, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_PROTOCOL,
      FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_FLAGS}},
    {"ALE_ENDPOINT_CLOSURE_V4",
     FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4,
     {2, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_LOCAL_PORT,
      FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_REMOTE_PORT, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_IP_PROTOCOL,
      FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V4_FLAGS}},
    {"ALE_ENDPOINT_CLOSURE_V6",
     FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V6,
     {23, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V6_IP_LOCAL_ADDRESS_TYPE, kNo, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V6_IP_LOCAL_PORT,
      FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V6_IP_REMOTE_PORT, FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V6_IP_PROTOCOL,
      FWPS_FIELD_ALE_ENDPOINT_CLOSURE_V6_FLAGS}},
    // Both endpoints and the destination address type.
    {"ALE_AUTH_CONNECT_V4",
     FWPS_LAYER_ALE_AUTH_CONNECT_V4,
     {2, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS_TYPE, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_DESTINATION_ADDRESS_TYPE,
      FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT,
      FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL, FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS}},
    {"ALE_AUTH_CONNECT_V6",
     FWPS_LAYER_ALE_AUTH_CONNECT_V6,
     {23, FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_ADDRESS_TYPE, FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_DESTINATION_ADDRESS_TYPE,
      FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_PORT, FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_PORT,
      FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_PROTOCOL, FWPS_FIELD_ALE_AUTH_CONNECT_V6_FLAGS}},
    {"ALE_FLOW_ESTABLISHED_V4",
     FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4,
     {2, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_ADDRESS_TYPE,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_DESTINATION_ADDRESS_TYPE, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_PORT,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_PORT, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_PROTOCOL,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_FLAGS}},
    {"ALE_FLOW_ESTABLISHED_V6",
     FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6,
     {23, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_LOCAL_ADDRESS, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_REMOTE_ADDRESS,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_LOCAL_ADDRESS_TYPE,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_DESTINATION_ADDRESS_TYPE, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_LOCAL_PORT,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_REMOTE_PORT, FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_PROTOCOL,
      FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_FLAGS}},
};

// Compares field by field so a failure names the differing member, and SCOPED_TRACE tags it with
// the layer.
void expect_same_map(const WFPLayerFieldMap& actual, const WFPLayerFieldMap& expected, const char* layer) {
  SCOPED_TRACE(layer);
  EXPECT_EQ(actual.family, expected.family);
  EXPECT_EQ(actual.local_address, expected.local_address);
  EXPECT_EQ(actual.remote_address, expected.remote_address);
  EXPECT_EQ(actual.local_address_type, expected.local_address_type);
  EXPECT_EQ(actual.remote_address_type, expected.remote_address_type);
  EXPECT_EQ(actual.local_port, expected.local_port);
  EXPECT_EQ(actual.remote_port, expected.remote_port);
  EXPECT_EQ(actual.protocol, expected.protocol);
  EXPECT_EQ(actual.flags, expected.flags);
}

// ASSERT_NE stops the test on a null map before the dereference in expect_same_map.
TEST(LayerFieldMapTest, EachSupportedLayerHasItsMap) {
  for (const MapCase& c : kMapCases) {
    const WFPLayerFieldMap* map = nullptr;
    EXPECT_EQ(GetLayerFieldMap(c.layer_id, &map), STATUS_SUCCESS) << c.layer;
    ASSERT_NE(map, nullptr) << c.layer;
    expect_same_map(*map, c.expected, c.layer);
  }
}

// Every other layer id, the discard layers and the datagram layers among them, gets the record
// with family 0 and nothing present.
TEST(LayerFieldMapTest, AnyOtherLayerGetsTheAllAbsentRecord) {
  // Family 0 and kNo in all eight field positions.
  const WFPLayerFieldMap all_absent = {0, kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo};
  // Walks the whole USHORT range, skipping ids listed in kMapCases.
  for (unsigned layer = 0; layer <= 0xFFFF; ++layer) {
    bool supported = false;
    for (const MapCase& c : kMapCases) supported |= c.layer_id == layer;
    if (supported) continue;
    const WFPLayerFieldMap* map = nullptr;
    ASSERT_EQ(GetLayerFieldMap(static_cast<USHORT>(layer), &map), STATUS_NOT_SUPPORTED) << layer;
    ASSERT_NE(map, nullptr);
    // The full record is compared only for ids below 100 and for 0xFFFF; the other ids check only
    // the status and the non-null pointer.
    if (layer < 100 || layer == 0xFFFF) expect_same_map(*map, all_absent, std::to_string(layer).c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// FillNetAddrFromValue.

TEST(FillNetAddrFromValueTest, DecodesEachValueTypeByTheMapsFamily) {
  Storage storage;
  // The address text only fills a string-typed value, which must be refused whatever it says.
  WCHAR text[] = u"10.0.0.1";
  const WFPLayerFieldMap& v4_map = map_of(FWPS_LAYER_ALE_AUTH_CONNECT_V4);
  const WFPLayerFieldMap& v6_map = map_of(FWPS_LAYER_ALE_AUTH_CONNECT_V6);
  // An unsupported layer whose all-absent map has family 0, so no value decodes against it.
  const WFPLayerFieldMap& no_map = map_of(FWPS_LAYER_DATAGRAM_DATA_V4);
  // Byte-array type with a null pointer: no bytes to read.
  FWP_VALUE0 null_array{FWP_BYTE_ARRAY16_TYPE, {}};
  const V6 zeros{};
  const struct {
    const char* what;
    const WFPLayerFieldMap& map;
    FWP_VALUE0 value;
    bool decodes;
    USHORT family;  // of the result
    V6 address;
  } cases[] = {
      {"IPv4, empty: the zero address", v4_map, empty(), true, 2, zeros},
      {"IPv4, u32 in host order", v4_map, u32(v4(192, 0, 2, 7)), true, 2, {7, 2, 0, 192}},
      {"IPv4, i32 taken as its bits", v4_map, i32(static_cast<INT32>(v4(203, 0, 113, 1))), true, 2, {1, 113, 0, 203}},
      {"IPv4, u16 is no address", v4_map, u16(80), false, 0, zeros},
      {"IPv4, u64 is no address", v4_map, storage.u64(v4(10, 0, 0, 1)), false, 0, zeros},
      {"IPv4, a 16-byte array is no IPv4 address", v4_map, storage.bytes16(kV6Remote), false, 0, zeros},
      {"IPv4, a string", v4_map, unicode(text), false, 0, zeros},
      {"IPv6, empty: the zero address", v6_map, empty(), true, 23, zeros},
      {"IPv6, its 16 bytes", v6_map, storage.bytes16(kV6Remote), true, 23, kV6Remote},
      {"IPv6, a null 16-byte array", v6_map, null_array, false, 0, zeros},
      {"IPv6, a u32 is no IPv6 address", v6_map, u32(1), false, 0, zeros},
      {"no family, empty", no_map, empty(), false, 0, zeros},
      {"no family, u32", no_map, u32(1), false, 0, zeros},
  };
  // Each case starts from a record filled with 0xAA bytes, family 99, TCP and port 443, so the
  // checks show which fields the call wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A record that already holds a protocol and port: a decode keeps them, a failure zeroes all.
    NetAddr address{};
    std::memset(address.address, 0xAA, sizeof(address.address));
    address.protocol = kTcp;
    address.port = 443;
    address.family = 99;
    // Compares against FALSE because the function returns a BOOL rather than a bool.
    EXPECT_EQ(FillNetAddrFromValue(&c.map, &c.value, &address) != FALSE, c.decodes);
    // Unary plus promotes the small integer field so gtest prints it as a number, not a character.
    EXPECT_EQ(+address.family, c.family);
    EXPECT_EQ(bytes_of(address), c.address);
    // A decode writes only family and address and keeps protocol and port; a failure clears the
    // whole record, including those two.
    EXPECT_EQ(address.protocol, c.decodes ? kTcp : 0);
    EXPECT_EQ(+address.port, c.decodes ? 443 : 0);
  }
}

// ---------------------------------------------------------------------------------------------
// GetPacketDirectionForLayer.

TEST(PacketDirectionTest, FixedByTheLayerOrReadFromItsDirectionValue) {
  // Layers listed with kNo have a fixed direction, so their values are left empty; the stream and
  // flow-established layers must read their direction field.
  const struct {
    const char* layer;
    USHORT layer_id;
    ULONG direction_field;  // kNo: the layer's values are not read
    FWP_VALUE0 direction_value;
    NTSTATUS status;
    ULONG direction;
  } cases[] = {
      {"INBOUND_IPPACKET_V4", FWPS_LAYER_INBOUND_IPPACKET_V4, kNo, {}, STATUS_SUCCESS, kPacketInbound},
      {"INBOUND_IPPACKET_V6", FWPS_LAYER_INBOUND_IPPACKET_V6, kNo, {}, STATUS_SUCCESS, kPacketInbound},
      {"INBOUND_TRANSPORT_V4", FWPS_LAYER_INBOUND_TRANSPORT_V4, kNo, {}, STATUS_SUCCESS, kPacketInbound},
      {"INBOUND_TRANSPORT_V6", FWPS_LAYER_INBOUND_TRANSPORT_V6, kNo, {}, STATUS_SUCCESS, kPacketInbound},
      {"ALE_AUTH_RECV_ACCEPT_V4", FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, kNo, {}, STATUS_SUCCESS, kPacketInbound},
      {"ALE_AUTH_RECV_ACCEPT_V6", FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, kNo, {}, STATUS_SUCCESS, kPacketInbound},
      {"OUTBOUND_IPPACKET_V4", FWPS_LAYER_OUTBOUND_IPPACKET_V4, kNo, {}, STATUS_SUCCESS, kPacketOutbound},
      {"OUTBOUND_IPPACKET_V6", FWPS_LAYER_OUTBOUND_IPPACKET_V6, kNo, {}, STATUS_SUCCESS, kPacketOutbound},
      {"OUTBOUND_TRANSPORT_V4", FWPS_LAYER_OUTBOUND_TRANSPORT_V4, kNo, {}, STATUS_SUCCESS, kPacketOutbound},
      {"OUTBOUND_TRANSPORT_V6", FWPS_LAYER_OUTBOUND_TRANSPORT_V6, kNo, {}, STATUS_SUCCESS, kPacketOutbound},
      {"ALE_AUTH_CONNECT_V4", FWPS_LAYER_ALE_AUTH_CONNECT_V4, kNo, {}, STATUS_SUCCESS, kPacketOutbound},
      {"ALE_AUTH_CONNECT_V6", FWPS_LAYER_ALE_AUTH_CONNECT_V6, kNo, {}, STATUS_SUCCESS, kPacketOutbound},
      {"STREAM_V4 inbound", FWPS_LAYER_STREAM_V4, FWPS_FIELD_STREAM_V4_DIRECTION, u32(FWP_DIRECTION_INBOUND),
       STATUS_SUCCESS, kPacketInbound},
      {"STREAM_V6 outbound", FWPS_LAYER_STREAM_V6, FWPS_FIELD_STREAM_V6_DIRECTION, u32(FWP_DIRECTION_OUTBOUND),
       STATUS_SUCCESS, kPacketOutbound},
      {"ALE_FLOW_ESTABLISHED_V4 inbound", FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4,
       FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION, u32(FWP_DIRECTION_INBOUND), STATUS_SUCCESS, kPacketInbound},
      {"ALE_FLOW_ESTABLISHED_V6 outbound", FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6,
       FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_DIRECTION, u32(FWP_DIRECTION_OUTBOUND), STATUS_SUCCESS, kPacketOutbound},
      {"STREAM_V4 with an empty direction", FWPS_LAYER_STREAM_V4, FWPS_FIELD_STREAM_V4_DIRECTION, empty(),
       STATUS_NOT_SUPPORTED, 0},
      {"resource assignment tells none", FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, kNo, {}, STATUS_NOT_SUPPORTED, 0},
      {"endpoint closure tells none", FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V6, kNo, {}, STATUS_NOT_SUPPORTED, 0},
      {"datagram data is not supported", FWPS_LAYER_DATAGRAM_DATA_V4, kNo, {}, STATUS_NOT_SUPPORTED, 0},
      {"a discard layer is not supported", FWPS_LAYER_ALE_AUTH_CONNECT_V4_DISCARD, kNo, {}, STATUS_NOT_SUPPORTED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    // Default count of 64, with only the direction position set where the case names one.
    Values values(c.layer_id);
    if (c.direction_field != kNo) values.set(c.direction_field, c.direction_value);
    // A sentinel no case expects, so each check proves the call wrote the out value, including the
    // 0 written on failure.
    ULONG direction = 0xFFFF;
    EXPECT_EQ(GetPacketDirectionForLayer(c.layer_id, values.get(), &direction), c.status);
    EXPECT_EQ(direction, c.direction);
  }
}

// A direction field the values do not reach is not read.
TEST(PacketDirectionTest, ADirectionPastTheValuesCountIsUndetermined) {
  // The count equals the direction's field index, so valid positions stop one short of it and the
  // direction is out of reach.
  Values values(FWPS_LAYER_STREAM_V4, FWPS_FIELD_STREAM_V4_DIRECTION);
  ULONG direction = 7;
  EXPECT_EQ(GetPacketDirectionForLayer(FWPS_LAYER_STREAM_V4, values.get(), &direction), STATUS_NOT_SUPPORTED);
  // The out value is cleared from 7 to 0 even though the call failed.
  EXPECT_EQ(direction, 0u);
}

// ---------------------------------------------------------------------------------------------
// FillConnectionInfo and IsLocalConnection: the log lines at "err" are part of what they do.

class ClassifyFieldsTest : public testing_support::KernelTest {
 protected:
  // Base setup runs first and teardown restores the mask before the base teardown, so the mask
  // change is nested inside the kernel fixture.
  void SetUp() override {
    KernelTest::SetUp();
    // Raises logging to the "err" level so the refusal lines reach debug_lines(); the old mask is
    // kept for TearDown.
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR);
  }
  void TearDown() override {
    common_testing::set_log_mask(saved_mask_);
    KernelTest::TearDown();
  }

  // The messages of the "err" lines so far, without their prefix.
  std::vector<std::string> errors() const {
    std::vector<std::string> messages;
    for (const std::string& line : debug_lines()) {
      // Only lines carrying the "err" level marker are kept; all other output is skipped.
      const size_t level = line.find("| err  | ");
      if (level == std::string::npos) continue;
      // The marker "| err  | " is 9 characters, so the message starts right after it.
      std::string message = line.substr(level + 9);
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
      messages.push_back(message);
    }
    return messages;
  }

  // Protected so the tests can build 16-byte and 64-bit values that live as long as the fixture.
  Storage storage_;

 private:
  ULONG saved_mask_ = 0;
};

// What a caller's layer gives for a connection: every field the map has, unicast types.
struct Connection {
  UCHAR protocol = kTcp;
  UINT32 local_v4 = v4(10, 0, 0, 5);
  UINT32 remote_v4 = v4(192, 0, 2, 7);
  UINT16 local_port = 49152;
  UINT16 remote_port = 443;
};

// The local address and its type are set unconditionally because every mapped layer has both; the
// other fields are set only where the map has a position for them.
Values v4_values(USHORT layer_id, const Connection& c) {
  const WFPLayerFieldMap& map = map_of(layer_id);
  Values values(layer_id);
  values.set(map.local_address, u32(c.local_v4)).set(map.local_address_type, u8(kUnicast));
  if (map.remote_address != kNo) values.set(map.remote_address, u32(c.remote_v4));
  // Only the outbound transport, connect and flow-established layers have a destination address
  // type, so only those get one.
  if (map.remote_address_type != kNo) values.set(map.remote_address_type, u8(kUnicast));
  if (map.local_port != kNo) values.set(map.local_port, u16(c.local_port));
  if (map.remote_port != kNo) values.set(map.remote_port, u16(c.remote_port));
  if (map.protocol != kNo) values.set(map.protocol, u8(c.protocol));
  return values;
}

// Same shape as v4_values, but the addresses point into storage, and the ports are fixed at 49152
// and 443.
Values v6_values(USHORT layer_id, Storage& storage, const V6& local, const V6& remote, UCHAR protocol = kTcp) {
  const WFPLayerFieldMap& map = map_of(layer_id);
  Values values(layer_id);
  values.set(map.local_address, storage.bytes16(local)).set(map.local_address_type, u8(kUnicast));
  if (map.remote_address != kNo) values.set(map.remote_address, storage.bytes16(remote));
  if (map.remote_address_type != kNo) values.set(map.remote_address_type, u8(kUnicast));
  if (map.local_port != kNo) values.set(map.local_port, u16(49152));
  if (map.remote_port != kNo) values.set(map.remote_port, u16(443));
  if (map.protocol != kNo) values.set(map.protocol, u8(protocol));
  return values;
}

TEST_F(ClassifyFieldsTest, TheCallersLayersFillAtTheirTolerance) {
  const Connection tcp;
  Connection udp;
  udp.protocol = kUdp;
  // Built before the table because the direction must be added to it; then moved in, since Values
  // cannot be copied.
  Values flow_in = v4_values(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, tcp);
  flow_in.set(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION, u32(FWP_DIRECTION_INBOUND));
  const struct {
    const char* what;
    Values values;
    ULONG tolerance;
    UCHAR protocol;
    bool has_remote;
    ULONG outbound;
    ULONG flags;
  } cases[] = {
      {"ALE connect, TCP", v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, tcp), 0, kTcp, true, 1, 0x7},
      {"ALE connect, UDP", v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, udp), 0, kUdp, true, 1, 0x7},
      {"receive-accept", v4_values(FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, tcp), 0, kTcp, true, 0, 0x7},
      {"flow established, inbound", std::move(flow_in), 0, kTcp, true, 0, 0x7},
      // No direction: counted as outbound, and the flag says it is not known.
      {"endpoint closure", v4_values(FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4, udp), kFillDirectionOptional, kUdp, true, 1,
       0x3},
      {"resource assignment", v4_values(FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, tcp), 10, kTcp, false, 1, 0x3},
      {"resource release", v4_values(FWPS_LAYER_ALE_RESOURCE_RELEASE_V4, udp), 10, kUdp, false, 1, 0x3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionInfo info;
    // The 0xAA fill makes any field the call leaves unwritten show up as a mismatch.
    std::memset(&info, 0xAA, sizeof(info));
    // The third argument is nullptr in every case; the client part of the record is checked to
    // stay zero.
    ASSERT_EQ(FillConnectionInfo(&info, c.values.get(), nullptr, c.tolerance), STATUS_SUCCESS);
    EXPECT_EQ(info.protocol, c.protocol);
    EXPECT_EQ(+info.local.family, kNetAddrFamilyIPv4);
    EXPECT_EQ(ipv4_of(info.local), v4(10, 0, 0, 5));
    EXPECT_EQ(+info.local.port, 49152);
    EXPECT_EQ(info.local.protocol, c.protocol);
    // Without remote fields the remote address is zero with the layer's family.
    EXPECT_EQ(+info.remote.family, kNetAddrFamilyIPv4);
    // Layers without remote fields still get the layer's family for the remote endpoint, with a
    // zero address and port.
    EXPECT_EQ(ipv4_of(info.remote), c.has_remote ? v4(192, 0, 2, 7) : 0u);
    EXPECT_EQ(+info.remote.port, c.has_remote ? 443 : 0);
    EXPECT_EQ(info.remote.protocol, c.protocol);
    EXPECT_EQ(info.outbound, c.outbound);
    // 1 for every protocol but TCP, including UDP here.
    EXPECT_EQ(info.not_tcp, c.protocol == kTcp ? 0u : 1u);
    EXPECT_EQ(+info.client.filled, 0);  // the caller's to fill
    EXPECT_EQ(+info.client.process_id, 0u);
    EXPECT_EQ(info.flags, c.flags);
  }
  // None of these fills logs an "err" line.
  EXPECT_TRUE(errors().empty());
}

TEST_F(ClassifyFieldsTest, IPv6ValuesDecodeAsIPv6Addresses) {
  const struct {
    const char* what;
    Values values;
    ULONG tolerance;
    ULONG outbound;
  } cases[] = {
      // The stream layer has no protocol: a caller passes tolerance 1.
      {"stream, outbound",
       std::move(v6_values(FWPS_LAYER_STREAM_V6, storage_, kV6Local, kV6Remote)
                     .set(FWPS_FIELD_STREAM_V6_DIRECTION, u32(FWP_DIRECTION_OUTBOUND))),
       kFillMissingProtocolIsZero, 1},
      {"ALE connect", v6_values(FWPS_LAYER_ALE_AUTH_CONNECT_V6, storage_, kV6Local, kV6Remote), 0, 1},
      {"receive-accept", v6_values(FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, storage_, kV6Local, kV6Remote), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionInfo info{};
    ASSERT_EQ(FillConnectionInfo(&info, c.values.get(), nullptr, c.tolerance), STATUS_SUCCESS);
    EXPECT_EQ(+info.local.family, kNetAddrFamilyIPv6);
    EXPECT_EQ(+info.remote.family, kNetAddrFamilyIPv6);
    EXPECT_EQ(bytes_of(info.local), kV6Local);
    EXPECT_EQ(bytes_of(info.remote), kV6Remote);
    EXPECT_EQ(+info.local.port, 49152);
    EXPECT_EQ(+info.remote.port, 443);
    EXPECT_EQ(info.outbound, c.outbound);
  }
  EXPECT_TRUE(errors().empty());
}

// The port fields of an ICMP classification carry its type and code.
TEST_F(ClassifyFieldsTest, IcmpLeavesBothPortsZero) {
  Connection icmp;
  icmp.protocol = kIcmp;
  // An ICMP type of 8 in the local port field and a code of 0 in the remote one still give zero
  // ports.
  icmp.local_port = 8;
  icmp.remote_port = 0;
  ConnectionInfo info{};
  ASSERT_EQ(FillConnectionInfo(&info, v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, icmp).get(), nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(info.protocol, kIcmp);
  EXPECT_EQ(+info.local.port, 0);
  EXPECT_EQ(+info.remote.port, 0);
  EXPECT_EQ(info.not_tcp, 1u);

  Values icmpv6 = v6_values(FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, storage_, kV6Local, kV6Remote, kIcmpV6);
  // The same record is reused; the second fill overwrites every checked field, with ICMPv6 taking
  // the same zero-port path.
  ASSERT_EQ(FillConnectionInfo(&info, icmpv6.get(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(info.protocol, kIcmpV6);
  EXPECT_EQ(+info.local.port, 0);
  EXPECT_EQ(+info.remote.port, 0);
}

// Protocols and ports of every integer width the values may carry.
TEST_F(ClassifyFieldsTest, ProtocolAndPortsByValueType) {
  // Positions of the three fields each case overwrites on an otherwise complete connect-layer
  // record.
  const ULONG protocol_at = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL;
  const ULONG local_port_at = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT;
  const ULONG remote_port_at = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT;
  const struct {
    const char* what;
    FWP_VALUE0 protocol;
    FWP_VALUE0 local_port;
    FWP_VALUE0 remote_port;
    UCHAR expected_protocol;
    USHORT expected_local;
    USHORT expected_remote;
  } cases[] = {
      {"u8 protocol, u16 ports", u8(kTcp), u16(1024), u16(80), kTcp, 1024, 80},
      {"u64 protocol, u32 ports: their low 16 bits", storage_.u64(kUdp), u32(0x12345678), u32(0x10050), kUdp, 0x5678,
       0x50},
      {"i8 protocol, i16 and i64 ports", i8(kTcp), i16(-1), storage_.i64(0x1'0000'01BB), kTcp, 0xFFFF, 443},
      {"i32 protocol, u64 port", i32(kUdp), storage_.u64(53), u16(5353), kUdp, 53, 5353},
      // Fields that exist with another kind of value: the port stays 0, and that is no error.
      {"u8 and empty ports stay 0", u8(kTcp), u8(80), empty(), kTcp, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Values values = v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, Connection{});
    values.set(protocol_at, c.protocol).set(local_port_at, c.local_port).set(remote_port_at, c.remote_port);
    ConnectionInfo info{};
    ASSERT_EQ(FillConnectionInfo(&info, values.get(), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(info.protocol, c.expected_protocol);
    EXPECT_EQ(+info.local.port, c.expected_local);
    EXPECT_EQ(+info.remote.port, c.expected_remote);
    // The protocol-from-values flag is set whatever integer width carried the protocol.
    EXPECT_EQ(info.flags & kConnInfoProtocolFromValues, kConnInfoProtocolFromValues);
  }
  EXPECT_TRUE(errors().empty());
}

// Each refusal: the status, the one "err" line, and no half-filled record.
TEST_F(ClassifyFieldsTest, RefusalsLogTheirLineAndFillNothing) {
  // A string put in an address-type field must be refused whatever its text says.
  WCHAR text[] = u"unicast";
  const USHORT connect = FWPS_LAYER_ALE_AUTH_CONNECT_V4;
  const Connection tcp;
  const struct {
    const char* what;
    Values values;
    ULONG tolerance;
    NTSTATUS status;
    const char* line;
  } cases[] = {
      {"multicast local address",
       std::move(v4_values(connect, tcp).set(FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS_TYPE, u8(3))), 0,
       STATUS_NOT_SUPPORTED, "Local address type (3) is not supported"},
      {"local address type of a type that is no integer",
       std::move(v4_values(connect, tcp).set(FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS_TYPE, unicode(text))), 0xF,
       STATUS_NOT_SUPPORTED, "Local address type (5) is not supported"},
      {"broadcast destination",
       std::move(v4_values(connect, tcp).set(FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_DESTINATION_ADDRESS_TYPE, u8(4))), 0xF,
       STATUS_NOT_SUPPORTED, "Remote address type (4) is not supported"},
      {"no protocol field (stream layer)",
       std::move(v6_values(FWPS_LAYER_STREAM_V6, storage_, kV6Local, kV6Remote)
                     .set(FWPS_FIELD_STREAM_V6_DIRECTION, u32(FWP_DIRECTION_INBOUND))),
       0, STATUS_NOT_SUPPORTED, "No protocol for this layer (22) or protocol not filled"},
      {"protocol not filled",
       std::move(v4_values(connect, tcp).set(FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL, empty())), 0,
       STATUS_NOT_SUPPORTED, "No protocol for this layer (48) or protocol not filled"},
      // The IP packet layers have no ports: each tolerance lets the fill go one step further.
      {"no local port", v4_values(FWPS_LAYER_INBOUND_IPPACKET_V4, tcp), kFillMissingProtocolIsZero,
       STATUS_NOT_SUPPORTED, "No local port for this layer (0)"},
      {"no remote port", v4_values(FWPS_LAYER_INBOUND_IPPACKET_V4, tcp),
       kFillMissingProtocolIsZero | kFillLocalOptional, STATUS_NOT_SUPPORTED, "No remote port for this layer (0)"},
      {"no remote address (resource assignment)", v4_values(FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, tcp),
       kFillDirectionOptional, STATUS_NOT_SUPPORTED, "No remote address for this layer (36)"},
      {"an empty remote address",
       std::move(v4_values(connect, tcp).set(FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS, empty())), 0,
       STATUS_NOT_SUPPORTED, "No remote address for this layer (48)"},
      // A value of the other family's type is refused rather than zeroing the record's family.
      {"an IPv6 remote address at an IPv4 layer",
       std::move(
           v4_values(connect, tcp).set(FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS, storage_.bytes16(kV6Remote))),
       0, STATUS_NOT_SUPPORTED, "No remote address for this layer (48)"},
      {"no direction (endpoint closure)", v4_values(FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4, tcp), 0, STATUS_NOT_SUPPORTED,
       "GetPacketDirectionForLayer failed: 0xC00000BB"},
      {"an unsupported layer", Values(FWPS_LAYER_DATAGRAM_DATA_V4), 0xF, STATUS_NOT_SUPPORTED, nullptr},
  };
  // Debug lines are cleared per case so errors() shows only the lines this call produced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_debug_lines();
    ConnectionInfo info;
    // The 0xAA fill means the memcmp below passes only if a refused call zeroes every byte of the
    // record.
    std::memset(&info, 0xAA, sizeof(info));
    EXPECT_EQ(FillConnectionInfo(&info, c.values.get(), nullptr, c.tolerance), c.status);
    const std::vector<std::string> expected_lines =
        c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(errors(), expected_lines);
    // static constexpr gives a fully zeroed record, padding included, to compare against.
    static constexpr ConnectionInfo kZero{};
    EXPECT_EQ(std::memcmp(&info, &kZero, sizeof(info)), 0);
  }
}

TEST_F(ClassifyFieldsTest, TolerancesLetMissingFieldsThrough) {
  // The IP packet layers with every tolerance but the direction's: no protocol, no ports.
  ConnectionInfo info{};
  const Values packet = v4_values(FWPS_LAYER_INBOUND_IPPACKET_V4, Connection{});
  // Outbound is 0 because the inbound IP packet layer fixes the direction, and a missing protocol
  // gives 0 with not_tcp set.
  ASSERT_EQ(FillConnectionInfo(&info, packet.get(), nullptr, 0xD), STATUS_SUCCESS);
  EXPECT_EQ(info.protocol, 0);
  EXPECT_EQ(info.not_tcp, 1u);
  EXPECT_EQ(ipv4_of(info.local), v4(10, 0, 0, 5));
  EXPECT_EQ(ipv4_of(info.remote), v4(192, 0, 2, 7));
  EXPECT_EQ(info.outbound, 0u);
  EXPECT_EQ(info.flags, kConnInfoFilled | kConnInfoDirectionKnown);

  // Values that end before the local address: absent, as a layer without one.
  const Values short_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS);
  EXPECT_EQ(FillConnectionInfo(&info, short_values.get(), nullptr, kFillMissingProtocolIsZero), STATUS_NOT_SUPPORTED);
  // The earlier successful fill logged nothing, so this is the only "err" line in the test.
  EXPECT_EQ(errors(), std::vector<std::string>{"No local address for this layer (48)"});
  ASSERT_EQ(FillConnectionInfo(&info, short_values.get(), nullptr, 0xD), STATUS_SUCCESS);
  EXPECT_EQ(+info.local.family, kNetAddrFamilyIPv4);
  EXPECT_EQ(ipv4_of(info.local), 0u);
  // The connect layer fixes the direction as outbound, so no direction field is needed.
  EXPECT_EQ(info.outbound, 1u);
}

// The local address is taken only when its type is not unspecified and its value is an address
// of the layer's family; otherwise it stays zero (with the family and protocol), without error.
TEST_F(ClassifyFieldsTest, ALocalAddressThatIsNotTakenStaysZero) {
  // Positions overwritten on a complete connect-layer record to vary the type and the address on
  // their own.
  const ULONG type_at = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS_TYPE;
  const ULONG address_at = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS;
  const struct {
    const char* what;
    FWP_VALUE0 type;
    FWP_VALUE0 address;
    UINT32 expected;
  } cases[] = {
      {"unspecified type (empty value)", empty(), u32(v4(10, 0, 0, 5)), 0},
      {"unspecified type (0)", u8(0), u32(v4(10, 0, 0, 5)), 0},
      {"unicast in a wider integer: its low byte", u32(0x101), u32(v4(10, 0, 0, 5)), v4(10, 0, 0, 5)},
      {"an empty address", u8(kUnicast), empty(), 0},
      {"an IPv6 address at an IPv4 layer", u8(kUnicast), storage_.bytes16(kV6Local), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Values values = v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, Connection{});
    values.set(type_at, c.type).set(address_at, c.address);
    ConnectionInfo info{};
    ASSERT_EQ(FillConnectionInfo(&info, values.get(), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(ipv4_of(info.local), c.expected);
    EXPECT_EQ(+info.local.family, kNetAddrFamilyIPv4);
    EXPECT_EQ(info.local.protocol, kTcp);
    EXPECT_EQ(+info.local.port, 49152);
  }
  EXPECT_TRUE(errors().empty());
}

// ---------------------------------------------------------------------------------------------
// IsLocalConnection.

TEST_F(ClassifyFieldsTest, LoopbackAndSelfConnectionsAreLocal) {
  const USHORT v4_connect = FWPS_LAYER_ALE_AUTH_CONNECT_V4;
  const USHORT v6_connect = FWPS_LAYER_ALE_AUTH_CONNECT_V6;
  // Builds a connect-layer record that differs only in the two addresses.
  auto v4_pair = [](UINT32 local, UINT32 remote) {
    Connection c;
    c.local_v4 = local;
    c.remote_v4 = remote;
    return v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, c);
  };
  const struct {
    const char* what;
    USHORT layer_id;
    Values values;
    bool local;
  } cases[] = {
      {"127.0.0.1", v4_connect, v4_pair(v4(127, 0, 0, 1), v4(127, 0, 0, 1)), true},
      {"another 127.x address, from an outside source", v4_connect, v4_pair(v4(10, 0, 0, 5), v4(127, 9, 8, 7)), true},
      {"own address used as the source", v4_connect, v4_pair(v4(10, 0, 0, 5), v4(10, 0, 0, 5)), true},
      {"another local address than the source", v4_connect, v4_pair(v4(10, 0, 0, 5), v4(10, 0, 0, 6)), false},
      {"a remote host", v4_connect, v4_pair(v4(10, 0, 0, 5), v4(192, 0, 2, 7)), false},
      {"126.255.255.255 is no loopback", v4_connect, v4_pair(v4(10, 0, 0, 5), v4(126, 255, 255, 255)), false},
      {"::1", v6_connect, v6_values(v6_connect, storage_, kV6Loopback, kV6Loopback), true},
      {"::1 from an outside source", v6_connect, v6_values(v6_connect, storage_, kV6Local, kV6Loopback), true},
      {"own IPv6 address", v6_connect, v6_values(v6_connect, storage_, kV6Local, kV6Local), true},
      {"another local IPv6 address", v6_connect, v6_values(v6_connect, storage_, kV6Local, kV6Other), false},
      {"a remote IPv6 host", v6_connect, v6_values(v6_connect, storage_, kV6Local, kV6Remote), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WFPLayerFieldMap& map = map_of(c.layer_id);
    NetAddr remote{};
    // Called twice, with and without an out record, to show the result is the same and a null out
    // pointer is accepted.
    EXPECT_EQ(IsLocalConnection(&map, c.values.get(), &remote) != FALSE, c.local);
    EXPECT_EQ(IsLocalConnection(&map, c.values.get(), nullptr) != FALSE, c.local);
    // The out record holds the decoded remote address.
    EXPECT_EQ(+remote.family, map.family);
    NetAddr decoded{};
    // Decodes the remote field through FillNetAddrFromValue, so the out record must match it byte
    // for byte.
    FillNetAddrFromValue(&map, &c.values.get()->incomingValue[map.remote_address].value, &decoded);
    EXPECT_EQ(std::memcmp(&remote, &decoded, sizeof(NetAddr)), 0);
  }
}

TEST_F(ClassifyFieldsTest, ARemoteAddressThatDoesNotDecodeIsNotLocal) {
  const WFPLayerFieldMap& connect = map_of(FWPS_LAYER_ALE_AUTH_CONNECT_V4);
  Values undecodable = v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, Connection{});
  // A u16 value in the remote address field does not decode for an IPv4 layer.
  undecodable.set(connect.remote_address, u16(1));
  NetAddr remote;
  std::memset(&remote, 0xAA, sizeof(remote));
  EXPECT_FALSE(IsLocalConnection(&connect, undecodable.get(), &remote));
  // Even on a false result the out record is cleared, which the 0xAA pre-fill makes visible.
  EXPECT_TRUE(is_zero(remote));

  // A layer without remote fields.
  const WFPLayerFieldMap& assignment = map_of(FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4);
  Connection loopback;
  loopback.local_v4 = v4(127, 0, 0, 1);
  std::memset(&remote, 0xAA, sizeof(remote));
  EXPECT_FALSE(
      IsLocalConnection(&assignment, v4_values(FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, loopback).get(), &remote));
  EXPECT_TRUE(is_zero(remote));

  // A loopback remote address is local even when the local one does not decode.
  Values no_local = v4_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, loopback);
  // A u16 in the local address field makes the local decode fail, while the remote is 127.0.0.1.
  no_local.set(connect.remote_address, u32(v4(127, 0, 0, 1))).set(connect.local_address, u16(1));
  EXPECT_TRUE(IsLocalConnection(&connect, no_local.get(), nullptr));
  // And a remote address equal to a local one that does not decode is not.
  no_local.set(connect.remote_address, u32(0));
  EXPECT_FALSE(IsLocalConnection(&connect, no_local.get(), nullptr));
}

// ---------------------------------------------------------------------------------------------
// Typed values as numbers.

TEST(FwpValueNumberTest, EachValueTypeAsThirtyTwoAndSixtyFourBits) {
  Storage storage;
  WCHAR text[] = u"12";
  // A float value, which neither conversion accepts.
  FWP_VALUE0 float_value{FWP_FLOAT, {}};
  float_value.float32 = 1.0f;
  // 64-bit types with no storage behind their pointers.
  FWP_VALUE0 missing_u64{FWP_UINT64, {}};
  FWP_VALUE0 missing_i64{FWP_INT64, {}};
  // An address-and-mask type with no payload, which neither conversion accepts.
  FWP_VALUE0 mask_type{FWP_V4_ADDR_MASK, {}};
  struct Case {
    const char* what;
    FWP_VALUE0 value;
    UINT32 as_u32;
    UINT64 as_u64;
  };
  const Case cases[] = {
      {"empty", empty(), 0, 0},
      {"uint8", u8(0xFE), 0xFE, 0xFE},
      {"uint16", u16(0xFFFE), 0xFFFE, 0xFFFE},
      {"uint32", u32(0xFFFFFFFE), 0xFFFFFFFE, 0xFFFFFFFE},
      {"positive int8", i8(0x7F), 0x7F, 0x7F},
      {"negative int8", i8(-2), 0xFFFFFFFE, 0xFFFFFFFFFFFFFFFE},
      {"negative int16", i16(-0x8000), 0xFFFF8000, 0xFFFFFFFFFFFF8000},
      {"negative int32", i32(-3), 0xFFFFFFFD, 0xFFFFFFFFFFFFFFFD},
      {"positive int32", i32(0x7FFFFFFF), 0x7FFFFFFF, 0x7FFFFFFF},
      {"uint64", storage.u64(0x123456789ABCDEF0), 0xFFFFFFFF, 0x123456789ABCDEF0},
      {"small uint64", storage.u64(5), 0xFFFFFFFF, 5},
      {"negative int64", storage.i64(-7), 0xFFFFFFFF, 0xFFFFFFFFFFFFFFF9},
      {"uint64 without storage", missing_u64, 0xFFFFFFFF, ~UINT64{0}},
      {"int64 without storage", missing_i64, 0xFFFFFFFF, ~UINT64{0}},
      {"float", float_value, 0xFFFFFFFF, ~UINT64{0}},
      {"byte array", storage.bytes16(kV6Local), 0xFFFFFFFF, ~UINT64{0}},
      {"text", unicode(text), 0xFFFFFFFF, ~UINT64{0}},
      {"address and mask", mask_type, 0xFFFFFFFF, ~UINT64{0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FwpValueToU32(&c.value), c.as_u32) << c.what;
    EXPECT_EQ(FwpValueToU64(&c.value), c.as_u64) << c.what;
  }
}

}  // namespace
