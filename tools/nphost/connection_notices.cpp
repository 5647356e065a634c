/*
 * Decodes connection notices from component messages by reading fixed offsets in the message
 * bytes. is_connection_notice picks the notice types. notice_cookie reads the serial.
 * connection_notice_text prints type, direction, endpoints, client PID, the cookie relative to the
 * first, and the wait flag. It adds the authentication flag only when the message is longer than
 * 97 bytes.
 */
#include "connection_notices.h"

#include <cstdio>
#include <cstring>

#include "associations.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"

namespace nphost {
namespace {

// The fields' offsets in the packed little-endian message; the reply-wanted notice adds the
// authentication fields after the wait flag.
constexpr size_t kProtocolAt = 20;
constexpr size_t kDirectionAt = 25;
// Each NetAddr takes 21 bytes (16 + 1 + 2 + 2), so local runs from 29 to 50, where remote starts,
// and remote ends at 71.
constexpr size_t kLocalAt = 29;
constexpr size_t kRemoteAt = 50;
constexpr size_t kClientAt = 71;
// The client field is a flag byte at 71 and a ULONG PID at 72; the 8-byte serial at 88 ends at the
// wait byte, 96.
constexpr size_t kSerialAt = 88;
constexpr size_t kWaitAt = 96;
constexpr size_t kAuthRequiredAt = 97;
constexpr size_t kNoticeBytes = 97;
constexpr ULONG kInbound = 0;

const char* notice_name(ULONG type) {
  switch (type) {
    case kNoticeNewWithReply:
      return "new connection, reply wanted";
    case kNoticeNew:
      return "new connection";
    case kNoticeEstablished:
      return "established";
    case kNoticeClosed:
      return "closed";
    case kNoticeRemoved:
      return "removed";
    default:
      return "?";
  }
}

template <typename Field>
Field field_at(const std::vector<UCHAR>& bytes, size_t offset) {
  Field field;
  // memcpy reads fields at unaligned offsets such as 25 without alignment faults.
  std::memcpy(&field, bytes.data() + offset, sizeof field);
  return field;
}

// NetAddr's packed layout: 16 address bytes, protocol, port, family.
NetAddr net_addr_at(const std::vector<UCHAR>& bytes, size_t offset) {
  NetAddr address = {};
  std::memcpy(address.address, bytes.data() + offset, sizeof address.address);
  address.protocol = bytes[offset + 16];
  address.port = field_at<USHORT>(bytes, offset + 17);
  address.family = field_at<USHORT>(bytes, offset + 19);
  return address;
}

}  // namespace

bool is_connection_notice(ULONG type) {
  return type == kNoticeNewWithReply || type == kNoticeNew || type == kNoticeEstablished || type == kNoticeClosed ||
         type == kNoticeRemoved;
}

ULONG64 notice_cookie(const peers::quillon::ReceivedMessage& message) {
  // A message too short to hold the serial yields cookie 0.
  return message.bytes.size() < kNoticeBytes ? 0 : field_at<ULONG64>(message.bytes, kSerialAt);
}

std::string connection_notice_text(const peers::quillon::ReceivedMessage& message, ULONG64 first_cookie) {
  char head[96];
  std::snprintf(head, sizeof head, "0x%08X (%s) number %llu", message.type, notice_name(message.type),
                static_cast<unsigned long long>(message.number));
  const std::vector<UCHAR>& bytes = message.bytes;
  if (bytes.size() < kNoticeBytes) return std::string(head) + ": only " + std::to_string(bytes.size()) + " bytes";
  const bool inbound = field_at<ULONG>(bytes, kDirectionAt) == kInbound;
  // When the client flag byte is zero, the PID prints as 0.
  const ULONG process_id = bytes[kClientAt] != 0 ? field_at<ULONG>(bytes, kClientAt + 1) : 0;
  char tail[128];
  // Cookies are numbered from the first one seen: with first_cookie 1000, a notice carrying 1002
  // prints #3.
  std::snprintf(tail, sizeof tail, ", PID %lu, cookie #%lld, wait %u", static_cast<unsigned long>(process_id),
                static_cast<long long>(notice_cookie(message) - first_cookie + 1), bytes[kWaitAt]);
  std::string text = std::string(head) + ": protocol " + std::to_string(bytes[kProtocolAt]) +
                     (inbound ? ", inbound, " : ", outbound, ") + endpoint_text(net_addr_at(bytes, kLocalAt)) +
                     (inbound ? " <- " : " -> ") + endpoint_text(net_addr_at(bytes, kRemoteAt)) + tail;
  if (bytes.size() > kAuthRequiredAt) {
    text += bytes[kAuthRequiredAt] != 0 ? ", authentication required" : ", authentication not required";
  }
  return text;
}

}  // namespace nphost
