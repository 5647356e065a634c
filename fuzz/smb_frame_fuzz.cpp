// libFuzzer target of the SMB transport framing (Gatrel's trafficflt/smb): one frame header parsed
// at an offset of the data, by the server port of a stream, with the data laid out as one piece and
// again in pieces cut where the input says.
//
// Input: a mode byte (bit 0: port 445, else 139; bit 1: an outbound stream, whose server is its
// remote end; bits 2-7: the offset of the header), four bytes seeding the cuts and where the
// caller's data ends, then the data. The answer does not depend on the cuts nor on the bytes past
// a whole header; a header cut by the item or by the data's end asks for more data; a session
// message lies behind its 4-byte header with a length its port can carry; a non-session frame is
// passed over whole on port 139 and is only a keep-alive on port 445; only port 445 refuses a
// frame, and then as malformed.
//
// Runs inside the stand-in kernel, started once; the seeds in fuzz/corpus/smb_frame/ are the
// framing's own cases.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "corbel/net_addr.h"
#include "fuzz_kernel.h"
#include "km/status.h"
#include "smb_transports.h"
#include "stream_items/stream_params.h"
#include "trafficflt/ff_stream.h"

namespace {

using fuzz_kernel::require;

// An item over the input's bytes whose look-ups end at the next cut.
struct CutItem {
  FFDataItem base;
  const UCHAR* bytes;
  ULONG64 size;
  const std::vector<ULONG64>* cuts;

  static NTSTATUS piece_at(FFDataItem* item, ULONG64 offset, PUCHAR* data, ULONG64* length, FFPieceRelease*) {
    const auto* self = reinterpret_cast<CutItem*>(item);
    if (offset >= self->size) return STATUS_FF_END_OF_DATA;
    ULONG64 end = self->size;
    for (const ULONG64 cut : *self->cuts) {
      if (cut > offset) {
        end = std::min(end, cut);
        break;
      }
    }
    *data = const_cast<PUCHAR>(self->bytes + offset);
    *length = end - offset;
    return STATUS_SUCCESS;
  }
  static ULONG64 item_size(FFDataItem* item) { return reinterpret_cast<CutItem*>(item)->size; }
  static constexpr FFDataItemOps kOps = {nullptr, nullptr, item_size, nullptr, piece_at, nullptr};
};

// A stream of one direction between the server's port and a client's.
struct FuzzStream {
  FFStream base;
  stream_items::StreamParams params;

  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
    return stream_items::answer_stream_param(reinterpret_cast<FuzzStream*>(stream)->params, id, size, buffer);
  }
  static constexpr FFStreamOps kOps = {get_param, nullptr};
};

struct Answer {
  NTSTATUS status;
  BOOLEAN non_session = 0xEE;
  ULONG64 length = ~ULONG64{0};
  ULONG64 next = ~ULONG64{0};

  bool operator==(const Answer&) const = default;
};

// The caller's data ends at `data_end`; the item holds all of the input.
Answer parse(FuzzStream& stream, const UCHAR* bytes, ULONG64 size, ULONG64 offset, ULONG64 data_end,
             const std::vector<ULONG64>& cuts) {
  CutItem item = {{&CutItem::kOps}, bytes, size, &cuts};
  Answer answer{};
  answer.status = SmbTransp_ParseFrame(&stream.base, &item.base, offset, data_end, &answer.non_session, &answer.length,
                                       &answer.next);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kernel::start_kernel_once();
  gLogMask = 0x3F;  // the lines go nowhere, their formatting still runs
  if (size < 5) return 0;
  const bool direct_tcp = (data[0] & 1) != 0;
  const bool outbound = (data[0] & 2) != 0;
  const ULONG64 offset = data[0] >> 2;
  uint32_t seed = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                  static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  const UCHAR* bytes = data + 5;
  const ULONG64 length = size - 5;

  const USHORT port = direct_tcp ? kSmbDirectTcpPort : kSmbNbtPort;
  FuzzStream stream = {{&FuzzStream::kOps}, {static_cast<UCHAR>(outbound ? 0 : 1), {}, {}}};
  NetAddr& server = outbound ? stream.params.remote : stream.params.local;
  NetAddr& client = outbound ? stream.params.local : stream.params.remote;
  server.family = client.family = kNetAddrFamilyIPv4;
  server.protocol = client.protocol = kIpProtocolTcp;
  server.port = port;
  client.port = 50000;

  std::vector<ULONG64> cuts;
  for (ULONG64 at = 0;;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 5;
    if (at >= length) break;
    cuts.push_back(at);
  }
  const Answer whole = parse(stream, bytes, length, offset, length, {});
  const Answer split = parse(stream, bytes, length, offset, length, cuts);
  require(whole == split, "an answer that depends on the cuts");
  // The same data ending earlier, the item still holding the rest: the header is read within it.
  const ULONG64 data_end = length - std::min<ULONG64>(length, seed % 8);
  const Answer shorter = parse(stream, bytes, length, offset, data_end, cuts);
  if (offset + kSmbFrameHeaderSize <= data_end) {
    require(shorter == whole, "an answer that depends on data past the header");
  } else {
    require(shorter == Answer{STATUS_FF_MORE_DATA}, "a header read past the caller's data");
  }

  const bool header_whole = offset + kSmbFrameHeaderSize <= length;
  require((whole.status == STATUS_FF_MORE_DATA) == !header_whole, "more data asked for other than a cut header");
  if (whole.status == STATUS_SUCCESS) {
    require(whole.non_session == TRUE || whole.non_session == FALSE, "no answer written");
    if (whole.non_session == FALSE) {
      require(bytes[offset] == kSmbFrameSessionMessage, "a session message of another type");
      require(whole.next == offset + kSmbFrameHeaderSize, "a message not right behind its header");
      require(whole.length <= (direct_tcp ? kSmbFrameMaxPayload : 0x1FFFF), "a length the port cannot carry");
    } else {
      require(whole.length == 0, "a non-session frame with a message length");
      require(whole.next >= offset + kSmbFrameHeaderSize, "a non-session frame passed over short");
      if (direct_tcp) {
        require(bytes[offset] == kSmbFrameKeepAlive && whole.next == offset + kSmbFrameHeaderSize,
                "a non-session frame on port 445 other than a keep-alive");
      }
    }
  } else if (whole.status != STATUS_FF_MORE_DATA) {
    require(direct_tcp && whole.status == STATUS_FF_MALFORMED_DATA, "a refusal other than port 445's");
    require(whole == Answer{whole.status}, "outputs written by a refusal");
  } else {
    require(whole == Answer{whole.status}, "outputs written while asking for more data");
  }
  return 0;
}
