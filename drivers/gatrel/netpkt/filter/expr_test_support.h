// What the tests of the filter expressions' variables and functions and of the translation share:
// values made and read back, a variable or function asked of a prepared packet, bare IP datagrams
// as the reassembly hands them to FilterIPPacket, and frames of every kind the variables read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/objects.h"
#include "corbel/lang_value.h"
#include "netpkt/filter/expr_globals.h"
#include "netpkt/filter/filter_test_support.h"
#include "netpkt/payload.h"

namespace packet_filter_testing {

// A value with one reference, released at the end of the scope.
struct ValueRef {
  LangValue* value = nullptr;
  ValueRef() = default;
  explicit ValueRef(LangValue* held) : value(held) {}
  ValueRef(const ValueRef&) = delete;
  ValueRef& operator=(const ValueRef&) = delete;
  ~ValueRef() {
    if (value != nullptr) obj_release(value);
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(value + 1) + value->offset; }
  Bytes bytes() const { return value->length == 0 ? Bytes{} : Bytes(data(), data() + value->length); }
};

inline std::unique_ptr<ValueRef> make_value(ULONG type, const Bytes& data) {
  LangValue* made = nullptr;
  EXPECT_EQ(LangValue_Create(type, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()), &made),
            STATUS_SUCCESS);
  return std::make_unique<ValueRef>(made);
}
inline std::unique_ptr<ValueRef> make_number(ULONG type, uint64_t number) {
  LangValue* made = nullptr;
  EXPECT_EQ(LangValue_FromNumber(type, number, &made), STATUS_SUCCESS);
  return std::make_unique<ValueRef>(made);
}
inline std::unique_ptr<ValueRef> make_text(std::u16string_view text) {
  Bytes data(text.size() * 2);
  if (!text.empty()) std::memcpy(data.data(), text.data(), data.size());
  return make_value(LangTypeString, data);
}

// What an accessor answered.
struct Answer {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG type = 0;
  int64_t number = 0;
  Bytes data;
};

inline Answer answer_of(NTSTATUS status, LangValue* out) {
  Answer answer;
  answer.status = status;
  if (out != nullptr) {
    const ValueRef held(out);
    answer.type = out->type;
    answer.number = static_cast<int64_t>(LangValue_ToNumber(out));
    answer.data = held.bytes();
  }
  return answer;
}

inline Answer read_variable(FilteringContext* filtering, uint64_t id) {
  const auto identifier = make_number(LangTypeInt64, id);
  LangValue* out = nullptr;
  const NTSTATUS status = PacketFilteringGlobalVariablesAccessorFn(filtering, identifier->value, &out);
  return answer_of(status, out);
}

inline Answer call_function(FilteringContext* filtering, uint64_t id, const std::vector<LangValue*>& arguments) {
  const auto identifier = make_number(LangTypeInt64, id);
  LangValue* out = nullptr;
  const NTSTATUS status = PacketFilteringGlobalFunctionsAccessorFn(filtering, identifier->value, arguments.data(),
                                                                   arguments.size(), &out);
  return answer_of(status, out);
}

// A bare IP datagram in a linear packet, as the reassembly hands one over; its private byte says
// filter it (and its direction).
struct BareDatagram {
  LinearDataBufferPacket* packet = nullptr;
  BareDatagram(const Bytes& ip, bool inbound) {
    EXPECT_EQ(LinearDataBufferPacketWrapper_Create(0, ip.size(), ip.size() + 64, nullptr, nullptr, &packet),
              STATUS_SUCCESS);
    if (packet == nullptr) return;
    packet->format = (ip[0] >> 4) == 6 ? kLinearPacketIPv6 : kLinearPacketIPv4;
    std::memcpy(packet->data, ip.data(), ip.size());
    packet->private_tag[0] = static_cast<UCHAR>(kPacketTagFastMatchKnown | kPacketTagFastMatchFilter |
                                                (inbound ? kPacketTagIncoming : 0));
  }
  ~BareDatagram() {
    if (packet != nullptr) ExternalPacketRelease(packet, 0, 0);
  }
  BareDatagram(const BareDatagram&) = delete;
  BareDatagram& operator=(const BareDatagram&) = delete;
  ExternalPacket* get() const { return reinterpret_cast<ExternalPacket*>(packet); }
};

// A TCP header of 32 bytes (MSS, SACK permitted and NOPs as options) with the given flags and the
// checksum over the pseudo-header of the two addresses.
inline Bytes tcp_with_options(uint16_t source_port, uint16_t destination_port, uint8_t flags, uint32_t source,
                              uint32_t destination, size_t payload) {
  Bytes bytes(32 + payload, 0x5A);
  put16(bytes, 0, source_port);
  put16(bytes, 2, destination_port);
  put32(bytes, 4, 0x11223344);
  put32(bytes, 8, 0x55667788);
  bytes[12] = 8 << 4;
  bytes[13] = flags;
  put16(bytes, 14, 0x1234);
  put16(bytes, 16, 0);
  put16(bytes, 18, 0x0102);
  const uint8_t options[12] = {2, 4, 0x05, 0xB4, 1, 1, 4, 2, 1, 1, 1, 1};
  std::memcpy(bytes.data() + 20, options, sizeof options);
  Bytes pseudo(12, 0);
  put32(pseudo, 0, source);
  put32(pseudo, 4, destination);
  pseudo[9] = 6;
  put16(pseudo, 10, static_cast<uint16_t>(bytes.size()));
  uint32_t sum = 0;
  for (size_t i = 0; i < pseudo.size(); i += 2) sum += (uint32_t{pseudo[i]} << 8) | pseudo[i + 1];
  put16(bytes, 16, internet_checksum(bytes.data(), bytes.size(), sum));
  return bytes;
}

// An ICMP echo request with its checksum.
inline Bytes icmp_echo(size_t payload = 4) {
  Bytes bytes(8 + payload, 0x61);
  bytes[0] = 8;
  bytes[1] = 0;
  put16(bytes, 2, 0);
  put16(bytes, 4, 0x0BAD);
  put16(bytes, 6, 7);
  put16(bytes, 2, internet_checksum(bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace packet_filter_testing
