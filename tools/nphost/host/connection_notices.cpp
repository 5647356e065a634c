/*
 * Turns the connection notices Corbel sends to user mode into text. read_notice copies a message
 * into a VconnUserNotification, leaving zero any fields the message is too short to carry.
 * connection_notice_text builds one line from it, numbering cookies from the first one seen.
 * print_connection_notices prints the notices among a component's collected messages from a given
 * index, with the reply given to each new-with-reply notice. The caller keeps the returned count
 * and the first cookie between calls, so each call prints only new notices against a stable
 * numbering.
 */
#include "host/connection_notices.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "host/associations.h"

namespace nphost {
namespace {

// Direction 0 is inbound; any other value is printed as outbound.
constexpr ULONG kInbound = 0;

const char* notice_name(ULONG type) {
  switch (type) {
    case kVconnNoticeNewWithReply:
      return "new connection, reply wanted";
    case kVconnNoticeNew:
      return "new connection";
    case kVconnNoticeEstablished:
      return "established";
    case kVconnNoticeClosed:
      return "closed";
    case kVconnNoticeRemoved:
      return "removed";
    default:
      return "?";
  }
}

// The notice's fields (the authentication ones zero when the message has none); false for a
// message shorter than a notice.
bool read_notice(const std::vector<UCHAR>& bytes, VconnUserNotification* notice) {
  // A message must hold at least kVconnNoticeBytes. A longer one is copied up to the struct's
  // size, and bytes past it are ignored.
  if (bytes.size() < kVconnNoticeBytes) return false;
  *notice = {};
  std::memcpy(notice, bytes.data(), std::min(bytes.size(), sizeof *notice));
  return true;
}

}  // namespace

bool is_connection_notice(ULONG type) {
  return type == kVconnNoticeNewWithReply || type == kVconnNoticeNew || type == kVconnNoticeEstablished || type == kVconnNoticeClosed ||
         type == kVconnNoticeRemoved;
}

ULONG64 notice_cookie(const peers::quillon::ReceivedMessage& message) {
  VconnUserNotification notice;
  // 0 for a message too short to be a notice.
  return read_notice(message.bytes, &notice) ? notice.serial : 0;
}

std::string connection_notice_text(const peers::quillon::ReceivedMessage& message, ULONG64 first_cookie) {
  char head[96];
  std::snprintf(head, sizeof head, "0x%08X (%s) number %llu", message.type, notice_name(message.type),
                static_cast<unsigned long long>(message.number));
  VconnUserNotification notice;
  if (!read_notice(message.bytes, &notice)) {
    return std::string(head) + ": only " + std::to_string(message.bytes.size()) + " bytes";
  }
  const bool inbound = notice.direction == kInbound;
  // The process ID is shown only when the client part is filled; otherwise 0.
  const ULONG process_id = notice.client.filled != 0 ? notice.client.process_id : 0;
  char tail[128];
  // Cookies are numbered from the first one seen: serial 1005 with a first cookie of 1003 prints
  // as #3.
  std::snprintf(tail, sizeof tail, ", PID %lu, cookie #%lld, wait %u", static_cast<unsigned long>(process_id),
                static_cast<long long>(notice.serial - first_cookie + 1), notice.wait);
  std::string text = std::string(head) + ": protocol " + std::to_string(notice.protocol) +
                     (inbound ? ", inbound, " : ", outbound, ") + endpoint_text(notice.local) +
                     (inbound ? " <- " : " -> ") + endpoint_text(notice.remote) + tail;
  // Authentication is mentioned only when the message reaches past that field's offset, so a
  // shorter notice is not shown as not required.
  if (message.bytes.size() > offsetof(VconnUserNotification, auth_required)) {
    text += notice.auth_required != 0 ? ", authentication required" : ", authentication not required";
  }
  return text;
}

// Starts at index first and returns the total message count, which the caller passes back as the
// next first. A first_cookie of 0 means unset: it is taken from the first notice printed, and
// stays 0 if that notice is too short to read.
size_t print_connection_notices(const Component1& component1, size_t first, ULONG64* first_cookie) {
  const std::vector<peers::quillon::ReceivedMessage> messages = component1.messages();
  for (size_t i = first; i < messages.size(); ++i) {
    if (!is_connection_notice(messages[i].type)) continue;
    if (*first_cookie == 0) *first_cookie = notice_cookie(messages[i]);
    std::printf("  user mode got %s", connection_notice_text(messages[i], *first_cookie).c_str());
    if (messages[i].type == kVconnNoticeNewWithReply) {
      // Empty when no responder stored a reply for this message number.
      const std::string reply = component1.reply_to(messages[i].number);
      std::printf("; reply: %s", reply.empty() ? "none" : reply.c_str());
    }
    std::printf("\n");
  }
  return messages.size();
}

}  // namespace nphost
