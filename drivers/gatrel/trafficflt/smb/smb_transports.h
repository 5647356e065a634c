// SMB transport framing: the NetBIOS session service packets of port 139 and the 4-byte direct-TCP
// header of port 445 that every SMB message travels behind. The parsers read one frame header at
// an offset of a stream's data item and say whether it carries an SMB message, how long that is and
// where the caller looks next; the builders make the frames the SMB handlers inject themselves.
//
// Wire format, 4 bytes of header, then the payload:
//   port 139: byte 0 the packet type (0x00 a session message, any other a non-session packet),
//             byte 1 flags (bit 0 is bit 16 of the length, the other bits are ignored), bytes 2-3
//             the length, big-endian;
//   port 445: byte 0 0x00 a message or 0x85 a keep-alive (of length 0; anything else is malformed),
//             bytes 1-3 the length as a 24-bit big-endian number.
// Built frames carry byte 0 = 0x00 and the payload length as a 24-bit big-endian number whatever the
// port; below 131072 bytes of payload that is a valid session message on port 139 as well.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_stream.h"

// The SMB server ports.
constexpr USHORT kSmbNbtPort = 139;
constexpr USHORT kSmbDirectTcpPort = 445;

constexpr ULONG64 kSmbFrameHeaderSize = 4;
// The largest payload a frame header can describe (24 bits of length).
constexpr ULONG64 kSmbFrameMaxPayload = 0xFFFFFF;

// The first byte of a frame.
constexpr UCHAR kSmbFrameSessionMessage = 0x00;
constexpr UCHAR kSmbFrameKeepAlive = 0x85;  // port 445's keep-alive

// Parses the frame header at `offset` of `item` by the server port of the stream: the local
// address's port for an inbound stream, the remote address's for an outbound one. The header is
// read within the caller's data, which ends at `data_end`: bytes the item holds past it are not
// the caller's yet. Outputs, all written only on success: *non_session TRUE when the frame carries
// no SMB message (pass it on unchanged), *message_length the SMB message's length (0 for a
// non-session frame), *next the offset of the next byte to look at (the message's first byte; past
// a non-session packet of port 139, which may lie past `data_end`; past a keep-alive's header).
// STATUS_FF_MORE_DATA when the header is cut; the parsers' statuses; a failed query of the stream
// (STATUS_NOT_SUPPORTED for a stream without get_param); STATUS_FF_NOT_THIS_PROTOCOL for another
// server port.
NTSTATUS SmbTransp_ParseFrame(FFStream* stream, FFDataItem* item, ULONG64 offset, ULONG64 data_end,
                              BOOLEAN* non_session, ULONG64* message_length, ULONG64* next);

// Port 139's header. No packet type is refused: every type but a session message is a
// non-session packet whose payload the caller passes over whole.
NTSTATUS SmbTransp_ParseNbtSessionHdr(FFDataItem* item, ULONG64 offset, BOOLEAN* non_session, ULONG64* message_length,
                                      ULONG64* next);

// Port 445's header: STATUS_FF_MALFORMED_DATA for a keep-alive with a length or any first byte but
// 0x00 and 0x85.
NTSTATUS SmbTransp_ParseSmbDirectTcpHdr(FFDataItem* item, ULONG64 offset, BOOLEAN* non_session, ULONG64* message_length,
                                        ULONG64* next);

// A new linear item (one reference for the caller) holding the 4-byte header of a frame of
// `payload_length` bytes; *header_size (optional) receives 4. *item is cleared first.
// STATUS_INVALID_PARAMETER, nothing built, for a payload longer than kSmbFrameMaxPayload or without
// `item`; an allocation failure is returned with nothing kept.
NTSTATUS SmbTransp_CreateFrameHdr(ULONG payload_length, FFDataItem** item, ULONG64* header_size);

// The header and a second piece of `payload_length` bytes, whose address *payload receives for
// the caller to fill; the caller owns the item (normally released after injecting it). *item and
// *payload are cleared first; the same failures as SmbTransp_CreateFrameHdr, STATUS_INVALID_PARAMETER
// without `payload` too.
NTSTATUS SmbTransp_CreateFrame(ULONG64 payload_length, FFDataItem** item, PUCHAR* payload);
