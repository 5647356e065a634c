// The notices Gatrel's virtual-connection manager sends to the product's user-mode client through
// component 1 (request code 1, corbel/kmtoum.h), and the reply a new connection may ask for: the
// wire format the driver writes and the client reads.
#pragma once

#include <cstddef>

#include "corbel/auth_rules.h"
#include "corbel/kmtoum.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"

// The message types: a new connection (with a reply wanted, or without), then its life.
constexpr ULONG kVconnNoticeNewWithReply = 0x2010001;
constexpr ULONG kVconnNoticeNew = 0x2000001;
constexpr ULONG kVconnNoticeEstablished = 0x2000002;
constexpr ULONG kVconnNoticeClosed = 0x2000003;
constexpr ULONG kVconnNoticeRemoved = 0x2000004;

// The message sizes.
constexpr ULONG kVconnNoticeBytes = 97;
constexpr ULONG kVconnNoticeWithReplyBytes = 138;

#pragma pack(push, 1)

// The message, little-endian. The header's zero bytes travel as zeros; component 1 numbers the
// message in its bytes 8-15. The authentication fields are sent with kVconnNoticeNewWithReply
// only.
struct VconnUserNotification {
  KmToUmMessageHeader header;  // size kVconnNoticeBytes or kVconnNoticeWithReplyBytes, type = the code
  UCHAR protocol;
  ULONG kind;
  ULONG direction;  // 0 inbound, 1 outbound
  NetAddr local;
  NetAddr remote;
  ConnClientInfo client;
  ULONG64 serial;  // the connection's, equal to its cookie
  UCHAR wait;      // 1: the kernel side waits until the message is handled
  UCHAR auth_required;
  AuthParameterBlock auth_blocks[2];
  ULONG auth_flags;  // the authentication rule's AuthRuleFlags
};

// The reply to kVconnNoticeNewWithReply.
struct VconnUserNotificationReply {
  ULONG size;  // written by the driver before sending
  UCHAR transport[16];
  UCHAR drop;                // refuse the connection
  UCHAR allow_without_auth;  // let it pass without looking for its security association
};

#pragma pack(pop)

static_assert(offsetof(VconnUserNotification, protocol) == 20 && offsetof(VconnUserNotification, kind) == 21 &&
              offsetof(VconnUserNotification, direction) == 25 && offsetof(VconnUserNotification, local) == 29 &&
              offsetof(VconnUserNotification, remote) == 50 && offsetof(VconnUserNotification, client) == 71 &&
              offsetof(VconnUserNotification, serial) == 88 && offsetof(VconnUserNotification, wait) == 96 &&
              offsetof(VconnUserNotification, auth_required) == 97 &&
              offsetof(VconnUserNotification, auth_blocks) == 98 && offsetof(VconnUserNotification, auth_flags) == 134);
static_assert(sizeof(VconnUserNotification) == kVconnNoticeWithReplyBytes);
static_assert(offsetof(VconnUserNotificationReply, drop) == 20 && sizeof(VconnUserNotificationReply) == 22);
