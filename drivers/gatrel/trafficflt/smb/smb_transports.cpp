// SMB transport framing (see smb_transports.h).

#include "smb_transports.h"

#include "common/log.h"
#include "corbel/net_addr.h"
#include "km/status.h"
#include "smb_internal.h"

namespace {

// Parse results, written together once the whole header was read.
VOID SmbTranspAnswer(BOOLEAN non_session_frame, ULONG64 length, ULONG64 next_offset, BOOLEAN* non_session,
                     ULONG64* message_length, ULONG64* next) {
  *non_session = non_session_frame;
  *message_length = length;
  *next = next_offset;
}

}  // namespace

// Reads a 4-byte NetBIOS session header one field at a time, advancing at after each read. The
// length has 17 bits: the low bit of the flags is bit 16, followed by two big-endian bytes.
NTSTATUS SmbTransp_ParseNbtSessionHdr(FFDataItem* item, ULONG64 offset, BOOLEAN* non_session, ULONG64* message_length,
                                      ULONG64* next) {
  UCHAR type = 0;
  UCHAR flags = 0;
  UCHAR length_bytes[2] = {};
  ULONG64 at = offset;
  // The first failing read's status is returned as is, and none of the outputs are written.
  NTSTATUS status = ff_data_read(item, at, &type, sizeof(type), &at);
  if (NT_SUCCESS(status)) status = ff_data_read(item, at, &flags, sizeof(flags), &at);
  if (NT_SUCCESS(status)) status = ff_data_read(item, at, length_bytes, sizeof(length_bytes), &at);
  if (!NT_SUCCESS(status)) return status;
  // Example: flags 0x01 with length bytes 0x00 0x10 gives 65536 + 16 = 65552.
  const ULONG64 length = (ULONG64{flags & 1u} << 16) | (ULONG64{length_bytes[0]} << 8) | length_bytes[1];
  if (type == kSmbFrameSessionMessage) {
    SmbTranspAnswer(FALSE, length, at, non_session, message_length, next);
  } else {
    // Frames of any other type carry no session data: their length is reported as 0, and next
    // skips past their body.
    SmbTranspAnswer(TRUE, 0, at + length, non_session, message_length, next);
  }
  return STATUS_SUCCESS;
}

// Reads the whole header in one go. Byte 0 is the frame type and bytes 1–3 hold a big-endian
// 24-bit length, so 0x00 0x01 0x02 gives 258.
NTSTATUS SmbTransp_ParseSmbDirectTcpHdr(FFDataItem* item, ULONG64 offset, BOOLEAN* non_session, ULONG64* message_length,
                                        ULONG64* next) {
  UCHAR header[kSmbFrameHeaderSize] = {};
  ULONG64 at = offset;
  const NTSTATUS status = ff_data_read(item, offset, header, sizeof(header), &at);
  if (!NT_SUCCESS(status)) return status;
  const ULONG64 length = (ULONG64{header[1]} << 16) | (ULONG64{header[2]} << 8) | header[3];
  switch (header[0]) {
    case kSmbFrameKeepAlive:
      // A keepalive must carry no body. It is reported as a non-session frame, with next right
      // after the header.
      if (length != 0) return STATUS_FF_MALFORMED_DATA;
      LOG_DBG2("Skipping keepalive");
      SmbTranspAnswer(TRUE, 0, at, non_session, message_length, next);
      return STATUS_SUCCESS;
    case kSmbFrameSessionMessage:
      SmbTranspAnswer(FALSE, length, at, non_session, message_length, next);
      return STATUS_SUCCESS;
    default:
      // Any other frame type is refused.
      return STATUS_FF_MALFORMED_DATA;
  }
}

// Selects the header parser by the server's port, and asks for more data when the header is not
// yet fully present.
NTSTATUS SmbTransp_ParseFrame(FFStream* stream, FFDataItem* item, ULONG64 offset, ULONG64 data_end,
                              BOOLEAN* non_session, ULONG64* message_length, ULONG64* next) {
  UCHAR inbound = 0;
  NTSTATUS status = SmbStreamGetParam(stream, kFFStreamParamIsInbound, &inbound, sizeof(inbound));
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_get_connection_params(effsparamIsInbound)", status);
    return status;
  }
  // The server's end: the local one of an inbound stream.
  NetAddr server = {};
  status = SmbStreamGetParam(stream, inbound != 0 ? kFFStreamParamLocalAddr : kFFStreamParamRemoteAddr, &server,
                             sizeof(server));
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_get_connection_params(effsparamLocalAddr/effsparamRemoteAddr)", status);
    return status;
  }
  // data_end < offset is tested first, because data_end - offset on unsigned values would
  // otherwise wrap around to a huge number.
  const bool header_cut = data_end < offset || data_end - offset < kSmbFrameHeaderSize;
  switch (server.port) {
    case kSmbNbtPort:
      if (header_cut) return STATUS_FF_MORE_DATA;
      status = SmbTransp_ParseNbtSessionHdr(item, offset, non_session, message_length, next);
      // A cut header asks for more data: no failure.
      if (!NT_SUCCESS(status) && status != STATUS_FF_MORE_DATA) LOG_FAILED("SmbTransp_ParseNbtSessionHdr", status);
      return status;
    case kSmbDirectTcpPort:
      if (header_cut) return STATUS_FF_MORE_DATA;
      status = SmbTransp_ParseSmbDirectTcpHdr(item, offset, non_session, message_length, next);
      if (!NT_SUCCESS(status) && status != STATUS_FF_MORE_DATA) LOG_FAILED("SmbTransp_ParseSmbDirectTcpHdr", status);
      return status;
    // Any other server port is not SMB.
    default:
      LOG_FAILED("'port belongs to smb' check", STATUS_FF_NOT_THIS_PROTOCOL);
      return STATUS_FF_NOT_THIS_PROTOCOL;
  }
}

// Creates a new data item that holds only the header: a session-message type and a 24-bit
// big-endian length (a payload of 258 gives 00 00 01 02). *item stays null on every failure.
NTSTATUS SmbTransp_CreateFrameHdr(ULONG payload_length, FFDataItem** item, ULONG64* header_size) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  *item = nullptr;
  // A longer payload would be cut to 24 bits: a header lying about its frame.
  if (payload_length > kSmbFrameMaxPayload) return STATUS_INVALID_PARAMETER;
  FFDataItem* built = nullptr;
  NTSTATUS status = ff_data_buf_create(&built);
  if (!NT_SUCCESS(status)) return status;
  PUCHAR header = nullptr;
  status = ff_data_buf_alloc_back(built, kSmbFrameHeaderSize, &header);
  if (!NT_SUCCESS(status)) {
    // The partly built item is released, so a failed allocation leaves nothing behind.
    built->ops->release(built);
    return status;
  }
  header[0] = kSmbFrameSessionMessage;
  header[1] = static_cast<UCHAR>((payload_length >> 16) & 0xFF);
  header[2] = static_cast<UCHAR>((payload_length >> 8) & 0xFF);
  header[3] = static_cast<UCHAR>(payload_length & 0xFF);
  *item = built;
  // header_size is optional. When it is given, it reports the size of the header just written.
  if (header_size != nullptr) *header_size = kSmbFrameHeaderSize;
  return STATUS_SUCCESS;
}

// Creates a single item with a header followed by space for payload_length bytes, and hands back a
// pointer to that space for the caller to fill.
NTSTATUS SmbTransp_CreateFrame(ULONG64 payload_length, FFDataItem** item, PUCHAR* payload) {
  if (item == nullptr || payload == nullptr) return STATUS_INVALID_PARAMETER;
  *item = nullptr;
  *payload = nullptr;
  // The limit is checked before the ULONG cast below, so a 64-bit length cannot be truncated into
  // a value that passes the check.
  if (payload_length > kSmbFrameMaxPayload) return STATUS_INVALID_PARAMETER;
  FFDataItem* built = nullptr;
  NTSTATUS status = SmbTransp_CreateFrameHdr(static_cast<ULONG>(payload_length), &built, nullptr);
  if (!NT_SUCCESS(status)) return status;
  // The payload is allocated at the back, so it follows the header that is already in the item.
  status = ff_data_buf_alloc_back(built, payload_length, payload);
  if (!NT_SUCCESS(status)) {
    built->ops->release(built);
    *payload = nullptr;
    return status;
  }
  *item = built;
  return STATUS_SUCCESS;
}
