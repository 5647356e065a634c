// The filter expressions' variables and built-in functions for packet access checks, and the
// expressions' pseudo-random generator.
//
// Kernel mode, up to DISPATCH_LEVEL, on the checking thread.

#include "netpkt/filter/expr_globals.h"

#include <algorithm>
#include <cstring>

#include "common/auto_init.h"
#include "common/log.h"
#include "common/objects.h"
#include "corbel/adapter_connections.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"

namespace {

// ---- The generator

struct ExprRandomState {
  ULONG x, y, z, w;         // xorshift128
  ULONG lag[3];             // multiply-with-carry, lag 3
  // Holds the high 32 bits of the previous multiply-with-carry product, which are added into the
  // next one.
  ULONG carry;
};
// The static initializer and Initialize_PacketFltExprGlobals both use this fixed start, so the
// draw sequence is the same after every initialization.
constexpr ExprRandomState kExprRandomStart = {123456789, 362436069, 521288629, 88675123,
                                              {123456789, 362436069, 77465321}, 13579};
constexpr ULONG64 kExprMwcMultiplier = 916905990;

// Guards expr_random_state; every draw reads and rewrites the whole state, so concurrent draws
// without it could tear the state or repeat numbers.
KSPIN_LOCK expr_random_lock;
ExprRandomState expr_random_state = kExprRandomStart;

// ---- Values

const UCHAR* expr_value_data(const LangValue* value) {
  // A value's bytes lie just past its header, shifted by its offset; an empty value gives null, so
  // callers treat it as having no data.
  if (value == nullptr || value->length == 0) return nullptr;
  return reinterpret_cast<const UCHAR*>(value + 1) + value->offset;
}

ULONG64 expr_little_endian(const UCHAR* bytes, ULONG count) {
  ULONG64 number = 0;
  // Walks from the last byte down, so the first byte lands lowest: {0x34, 0x12} gives 0x1234, and
  // a count of 0 gives 0.
  for (ULONG i = count; i > 0; --i) number = (number << 8) | bytes[i - 1];
  return number;
}

// A new value, or STATUS_UNSUCCESSFUL when it cannot be made.
NTSTATUS expr_make(ULONG type, const VOID* bytes, ULONG length, LangValue** out) {
  LangValue* made = nullptr;
  // A success status with a null value still counts as failure, so `*out` is set only with a real
  // value and is left untouched otherwise.
  if (!NT_SUCCESS(LangValue_Create(type, bytes, length, &made)) || made == nullptr) return STATUS_UNSUCCESSFUL;
  *out = made;
  return STATUS_SUCCESS;
}

NTSTATUS expr_number(ULONG type, ULONG64 number, LangValue** out) {
  LangValue* made = nullptr;
  if (!NT_SUCCESS(LangValue_FromNumber(type, number, &made)) || made == nullptr) return STATUS_UNSUCCESSFUL;
  *out = made;
  return STATUS_SUCCESS;
}

NTSTATUS expr_integer(LONG64 number, LangValue** out) {
  return expr_number(LangTypeInt64, static_cast<ULONG64>(number), out);
}

// ---- Variables

// What the variables read of the packet, gathered once per variable.
struct ExprPacketFacts {
  const UCHAR* mac;   // null without a MAC header
  const UCHAR* ip;    // the IPv4 header's first 20 bytes, or null
  const UCHAR* tcp;   // the transport headers' first bytes, or null
  // The UDP and ICMP pointers are filled only just before the UDP and ICMP group is asked.
  const UCHAR* udp;
  const UCHAR* icmp;
};

ULONG64 expr_mac_number(const UCHAR* mac) {
  ULONG64 number = 0;
  if (mac != nullptr) {
    // The first header byte ends up highest, so for a six-byte address 00 11 22 33 44 55 gives
    // 0x001122334455; a null header gives 0.
    for (ULONG i = 0; i < kLangMacBytes; ++i) number = (number << 8) | mac[i];
  }
  return number;
}

ULONG expr_ip_header_length(const ExprPacketFacts& facts) {
  // The IHL nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20.
  return facts.ip != nullptr ? (facts.ip[0] & 0x0Fu) * 4u : 0;
}

// Variables 1 to 7 and 10 to 11: the packet's direction and framing.
bool expr_framing_variable(const FilteringContext* filtering, ULONG id, LONG64* number) {
  // Only the inbound and reply bits form the word; transit packets read 0 for every
  // connection-direction variable below.
  const ULONG word = filtering->direction & (kFilterDirectionInbound | kFilterDirectionReply);
  const bool transit = (filtering->direction & kFilterDirectionTransit) != 0;
  switch (id) {
    case FilterVarOutgoing:
      *number = filtering->incoming == 0 ? 1 : 0;
      return true;
    case FilterVarIncoming:
      *number = filtering->incoming != 0 ? 1 : 0;
      return true;
    case FilterVarOutgoingConnection:
      *number = !transit && (word == 0 || word == 3) ? 1 : 0;
      return true;
    case FilterVarIncomingConnection:
      *number = !transit && (word == 1 || word == 2) ? 1 : 0;
      return true;
    case FilterVarReply:
      *number = !transit && (word & kFilterDirectionReply) != 0 ? 1 : 0;
      return true;
    case FilterVarNoMacHeader:
      *number = filtering->no_mac_header != 0 ? 1 : 0;
      return true;
    case FilterVarAlwaysZero:
      *number = 0;
      return true;
    case FilterVarEtherType:
      *number = filtering->ether_type;
      return true;
    case FilterVarIsIPv4:
      *number = filtering->ether_type == kEtherTypeIPv4 ? 1 : 0;
      return true;
    // False tells expr_variable to try the next group, with *number unchanged.
    default:
      return false;
  }
}

// Variables 12 to 23 and 26 to 28: the IPv4 header and the context's IP facts.
bool expr_ip_variable(const FilteringContext* filtering, const ExprPacketFacts& facts, ULONG id, LONG64* number) {
  const UCHAR* ip = facts.ip;
  const ULONG header_length = expr_ip_header_length(facts);
  // Flags and fragment offset share the 16-bit word at header offset 6; without a header it is 0,
  // so every fragment variable reads 0.
  const ULONG fragment_word = ip != nullptr ? FilterReadBe16(ip + 6) : 0;
  switch (id) {
    case FilterVarIpHeaderOffset:
      *number = ip != nullptr ? static_cast<LONG64>(filtering->transport_offset - header_length) : kFilterVariableNoHeader;
      return true;
    case FilterVarIpVersion:
      *number = ip != nullptr ? ip[0] >> 4 : 0;
      return true;
    case FilterVarIpHeaderLength:
      *number = header_length;
      return true;
    case FilterVarIpLength:
      *number = filtering->ip_length;
      return true;
    case FilterVarIpPayloadLength:
      *number = static_cast<LONG64>(filtering->ip_length) - header_length;
      return true;
    case FilterVarTypeOfService:
      *number = ip != nullptr ? ip[1] : 0;
      return true;
    case FilterVarIdentification:
      *number = ip != nullptr ? FilterReadBe16(ip + 4) : 0;
      return true;
    case FilterVarFragmentWordLow:
      *number = fragment_word & 7;
      return true;
    case FilterVarFragmentOffset:
      *number = (fragment_word & 0x1FFFu) * 8u;
      return true;
    case FilterVarTimeToLive:
      *number = ip != nullptr ? ip[8] : 0;
      return true;
    case FilterVarIpProtocol:
      *number = filtering->ip_protocol;
      return true;
    case FilterVarIpChecksum:
      *number = ip != nullptr ? FilterReadBe16(ip + 10) : 0;
      return true;
    case FilterVarMoreFragments:
      *number = (fragment_word & 0x2000) != 0 ? 1 : 0;
      return true;
    case FilterVarDontFragment:
      *number = (fragment_word & 0x4000) != 0 ? 1 : 0;
      return true;
    case FilterVarIsTcp:
      *number = filtering->ip_protocol == kIpProtocolTcp ? 1 : 0;
      return true;
    default:
      return false;
  }
}

// Variables 29 to 46: the TCP header.
bool expr_tcp_variable(const FilteringContext* filtering, const UCHAR* tcp, ULONG id, LONG64* number) {
  // Only ids in the TCP range are answered here; false hands every other id back to expr_variable.
  if (id < FilterVarTcpOffset || id > FilterVarTcpUrgentPointer) return false;
  if (tcp == nullptr) {
    *number = id == FilterVarTcpOffset ? kFilterVariableNoHeader : 0;
    return true;
  }
  if (id >= FilterVarTcpFin && id <= FilterVarTcpUrg) {
    *number = (tcp[13] >> (id - FilterVarTcpFin)) & 1;
    return true;
  }
  switch (id) {
    case FilterVarTcpOffset:
      *number = static_cast<LONG64>(filtering->transport_offset);
      break;
    case FilterVarTcpHeaderLength:
      *number = filtering->transport_header_length;
      break;
    case FilterVarTcpPayloadLength:
      *number = filtering->payload_length;
      break;
    case FilterVarTcpSourcePort:
      *number = FilterReadBe16(tcp);
      break;
    case FilterVarTcpDestinationPort:
      *number = FilterReadBe16(tcp + 2);
      break;
    case FilterVarTcpSequence:
      *number = FilterReadBe32(tcp + 4);
      break;
    case FilterVarTcpAcknowledgement:
      *number = FilterReadBe32(tcp + 8);
      break;
    case FilterVarTcpDataOffset:
      *number = tcp[12] >> 4;
      break;
    case FilterVarTcpFlags:
      *number = tcp[13];
      break;
    case FilterVarTcpWindow:
      *number = FilterReadBe16(tcp + 14);
      break;
    case FilterVarTcpChecksum:
      *number = FilterReadBe16(tcp + 16);
      break;
    // Reached only for the urgent pointer, since the range check and the cases above leave no
    // other id.
    default:  // FilterVarTcpUrgentPointer
      *number = FilterReadBe16(tcp + 18);
      break;
  }
  return true;
}

// Variables 47 to 59: UDP and ICMP.
bool expr_udp_icmp_variable(const FilteringContext* filtering, const ExprPacketFacts& facts, ULONG id,
                            LONG64* number) {
  const UCHAR* udp = facts.udp;
  const UCHAR* icmp = facts.icmp;
  const LONG64 transport_offset = static_cast<LONG64>(filtering->transport_offset);
  switch (id) {
    case FilterVarIsUdp:
      *number = filtering->ip_protocol == kIpProtocolUdp ? 1 : 0;
      return true;
    case FilterVarUdpOffset:
      *number = udp != nullptr ? transport_offset : kFilterVariableNoHeader;
      return true;
    case FilterVarUdpHeaderLength:
      *number = udp != nullptr ? filtering->transport_header_length : 0;
      return true;
    case FilterVarUdpPayloadLength:
      *number = udp != nullptr ? filtering->payload_length : 0;
      return true;
    case FilterVarUdpSourcePort:
    case FilterVarUdpDestinationPort:
    case FilterVarUdpLength:
    case FilterVarUdpChecksum:
      *number = udp != nullptr ? FilterReadBe16(udp + 2 * (id - FilterVarUdpSourcePort)) : 0;
      return true;
    case FilterVarIsIcmp:
      *number = filtering->ip_protocol == kIpProtocolIcmp ? 1 : 0;
      return true;
    case FilterVarIcmpOffset:
      *number = icmp != nullptr ? transport_offset : kFilterVariableNoHeader;
      return true;
    case FilterVarIcmpType:
      *number = icmp != nullptr ? icmp[0] : 0;
      return true;
    case FilterVarIcmpCode:
      *number = icmp != nullptr ? icmp[1] : 0;
      return true;
    case FilterVarIcmpChecksum: {
      USHORT word = 0;
      // This field is copied as it lies in memory, in the machine's byte order, rather than
      // through FilterReadBe16 like the other 16-bit fields.
      if (icmp != nullptr) std::memcpy(&word, icmp + 2, sizeof word);
      *number = word;
      return true;
    }
    default:
      return false;
  }
}

// Variables 60 to 62: the packet's adapter connection.
NTSTATUS expr_connection_variable(FilteringContext* filtering, ULONG id, LangValue** out) {
  AdapterConnInfo* connection = nullptr;
  // The connection comes back without a reference, and its fields are read in place.
  const NTSTATUS status = FilteringContext_GetConnectionInfoNoRef(filtering, &connection);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("FilteringContext_GetConnectionInfoNoRef failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  if (id == FilterVarConnectionGuid) {
    return expr_make(LangTypeBytes, &connection->connection_guid, sizeof connection->connection_guid, out);
  }
  const UNICODE_STRING& text = id == FilterVarConnectionName ? connection->ConnectionName : connection->ConnectionString;
  // Length first, then Buffer: a RAS refresh may be rewriting the name, never freeing it.
  const ULONG length = text.Length & ~1u;
  return expr_make(LangTypeString, length != 0 ? text.Buffer : nullptr, length, out);
}

NTSTATUS expr_variable(FilteringContext* filtering, ULONG64 id, LangValue** out) {
  // Ids start at 1, so 0 and anything past the variable count are not found.
  if (id == 0 || id > kFilterVariableCount) return STATUS_NOT_FOUND;
  const auto variable = static_cast<ULONG>(id);
  // Every id from the connection GUID up is answered by the connection group before any packet
  // header is looked at.
  if (variable >= FilterVarConnectionGuid) return expr_connection_variable(filtering, variable, out);
  ExprPacketFacts facts = {};
  if (filtering->no_mac_header == 0) facts.mac = ExternalPacketGetMacHeader(filtering->packet);
  facts.ip = filtering->ipv4_header;
  if (variable == FilterVarDestinationMac || variable == FilterVarSourceMac) {
    // The destination address is the header's first kLangMacBytes bytes and the source the next
    // ones; without a header both read 0.
    const UCHAR* mac = facts.mac != nullptr && variable == FilterVarSourceMac ? facts.mac + kLangMacBytes : facts.mac;
    return expr_number(LangTypeMac, expr_mac_number(mac), out);
  }
  if (variable == FilterVarSourceIp || variable == FilterVarDestinationIp) {
    const ULONG offset = variable == FilterVarSourceIp ? 12 : 16;
    // The source address is at IPv4 header offset 12 and the destination at 16, read in network
    // order; without a header the result is 0.
    return expr_number(LangTypeInt32, facts.ip != nullptr ? FilterReadBe32(facts.ip + offset) : 0, out);
  }
  LONG64 number = 0;
  // Groups are tried in order and the first to claim the id wins; the TCP header is fetched only
  // after the framing and IP groups decline.
  if (expr_framing_variable(filtering, variable, &number) || expr_ip_variable(filtering, facts, variable, &number)) {
    return expr_integer(number, out);
  }
  if (expr_tcp_variable(filtering, FilteringContext_GetTcpHeader(filtering), variable, &number)) {
    return expr_integer(number, out);
  }
  facts.udp = FilteringContext_GetUdpHeader(filtering);
  facts.icmp = FilteringContext_GetIcmpHeader(filtering);
  if (expr_udp_icmp_variable(filtering, facts, variable, &number)) return expr_integer(number, out);
  return STATUS_NOT_FOUND;
}

// ---- Functions

ULONG64 expr_random_in(LangValue* const* arguments, ULONG64 count) {
  // A draw is taken on every call, even when a bound makes it irrelevant, so each call advances
  // the generator once.
  const ULONG64 random = FilterExpr_Random();
  if (count == 0) return random;
  if (count == 1) {
    const ULONG64 modulus = LangValue_ToNumber(arguments[0]);
    // One argument acts as a modulus: a draw of 37 with modulus 10 gives 7, and a modulus of 0
    // gives 0 instead of dividing by zero.
    return modulus != 0 ? random % modulus : 0;
  }
  const ULONG64 low = LangValue_ToNumber(arguments[0]);
  const ULONG64 high = LangValue_ToNumber(arguments[1]);
  // With two arguments, low 10, high 20 and a draw of 37 give 10 + 37 % 10 = 17; equal bounds
  // return low.
  return low == high ? low : low + random % (high - low);
}

// The `width` bytes at the packet offset as they lie, read little-endian; 0 when they cannot be read.
ULONG64 expr_packet_bytes(const FilteringContext* filtering, ULONG64 offset, ULONG width) {
  // Four bytes hold the widest read; the functions accessor passes widths of 1, 2 or 4.
  UCHAR bytes[4] = {};
  // The range is checked against the payload size before copying, so a read past the end gives 0
  // rather than partial bytes.
  if (!NetPktRangeWithin(offset, width, ExternalPacketGetPayloadSize(filtering->packet)) ||
      !NT_SUCCESS(ExternalPacketCopyPayload(filtering->packet, offset, width, bytes))) {
    return 0;
  }
  // Bytes 0x12 0x34 at the offset read as 0x3412 for a width of 2.
  return expr_little_endian(bytes, width);
}

constexpr ULONG64 kExprSearchLimit = 0x7FFFFFFF;

ULONG64 expr_clamped(const LangValue* value) {
  // Read as signed, so a negative argument clamps to 0 and anything above kExprSearchLimit clamps
  // to it.
  const auto number = static_cast<LONG64>(LangValue_ToNumber(value));
  if (number < 0) return 0;
  return static_cast<ULONG64>(number) > kExprSearchLimit ? kExprSearchLimit : static_cast<ULONG64>(number);
}

NTSTATUS expr_find_pattern(FilteringContext* filtering, LangValue* const* arguments, ULONG64 count, LONG64* found) {
  const ULONG64 size = ExternalPacketGetPayloadSize(filtering->packet);
  // Arguments are (pattern), (start, pattern) or (start, length, pattern), and the pattern is
  // always last.
  const ULONG64 start = count >= 2 ? expr_clamped(arguments[0]) : 0;
  const ULONG64 length = count == 3 ? expr_clamped(arguments[1]) : size;
  const LangValue* pattern = arguments[count - 1];
  *found = -1;
  if (start > size) return STATUS_SUCCESS;
  // The search never runs past the payload: size 100, start 90 and length 50 give a range of 10.
  const ULONG64 range = std::min(length, size - start);
  const UCHAR* needle = expr_value_data(pattern);
  ULONG needle_length = needle != nullptr ? pattern->length : 0;
  // Numbers are stored low byte first, so trailing zeros are their high bytes; dropping them means
  // 0x0A0B searches for 0B 0A.
  if (pattern->type == LangTypeInt64) {
    needle_length = std::min(needle_length, kLangInt64Bytes);
    while (needle_length > 0 && needle[needle_length - 1] == 0) --needle_length;
  }
  // An empty pattern, including the number 0, reports position 0 whatever the start.
  if (needle_length == 0) {
    *found = 0;
    return STATUS_SUCCESS;
  }
  if (needle_length > range) return STATUS_SUCCESS;
  PUCHAR window = nullptr;
  ULONG64 contiguous = 0;
  const NTSTATUS status = ExternalPacketGetContinuousPayload(filtering->packet, start, range, &window, &contiguous);
  if (!NT_SUCCESS(status)) return status;
  if (window == nullptr) return STATUS_SUCCESS;
  const UCHAR* begin = window;
  const UCHAR* end = begin + range;
  const UCHAR* at = std::search(begin, end, needle, needle + needle_length);
  // Adding start back makes the position absolute: a match 3 bytes into a window starting at 40
  // gives 43.
  if (at != end) *found = static_cast<LONG64>(start + static_cast<ULONG64>(at - begin));
  return STATUS_SUCCESS;
}

// Functions 6 and 7: the GUID named by a connection-name wildcard or given as 16 bytes, asked of the
// host.
ULONG64 expr_connection_exists(const LangValue* argument, UCHAR require_status) {
  GUID guid = {};
  const UCHAR* data = expr_value_data(argument);
  // A string names the connection by wildcard; its length is cut to whole UTF-16 units and one
  // trailing NUL is dropped.
  if (argument->type == LangTypeString) {
    ULONG length = data != nullptr ? argument->length & ~1u : 0;
    if (length >= 2) {
      WCHAR last;
      std::memcpy(&last, data + length - 2, sizeof last);
      if (last == 0) length -= 2;
    }
    // UNICODE_STRING lengths are 16-bit, so longer names are refused along with empty ones.
    if (length == 0 || length > 0xFFFE) return 0;
    UNICODE_STRING pattern;
    pattern.Length = static_cast<USHORT>(length);
    pattern.MaximumLength = static_cast<USHORT>(length);
    pattern.Buffer = reinterpret_cast<PWSTR>(const_cast<UCHAR*>(data));
    AdapterConnInfo* connection = nullptr;
    if (!NT_SUCCESS(AdapterConnInfo_LookupByConnectionNameWildcard(&pattern, 1, &connection)) ||
        connection == nullptr) {
      return 0;
    }
    guid = connection->connection_guid;
    // The GUID is copied out of the looked-up connection before its reference is released.
    obj_release(connection);
  } else if (argument->type == LangTypeBytes && argument->length >= sizeof guid) {
    std::memcpy(&guid, data, sizeof guid);
  } else {
    return 0;
  }
  const auto ensure = gExternalAdaptOps.ExternalAdaptEnsureConnectionExistsByGUID;
  // With no callback registered the answer is 0; require_status is 1 only for the
  // connection-active function.
  return ensure != nullptr && ensure(&guid, require_status) ? 1 : 0;
}

bool expr_arguments_fit(ULONG64 id, ULONG64 count) {
  switch (id) {
    case FilterFnRandom:
      return count <= 2;
    case FilterFnFindPattern:
      return count >= 1 && count <= 3;
    default:
      // Random takes zero to two arguments, the pattern search one to three, and every other
      // function exactly one.
      return count == 1;
  }
}

}  // namespace

NTSTATUS LangValue_FromNumber(ULONG type, ULONG64 number, LangValue** out) {
  UCHAR bytes[kLangInt64Bytes];
  // Stores the number low byte first across the whole buffer, and the type then decides how many
  // leading bytes are kept.
  for (UCHAR& byte : bytes) {
    byte = static_cast<UCHAR>(number);
    number >>= 8;
  }
  switch (type) {
    case LangTypeInt64:
      return LangValue_Create(type, bytes, kLangInt64Bytes, out);
    case LangTypeMac:
      // MAC and Int32 keep only the low bytes their size holds, so the higher bytes of the number
      // are dropped.
      return LangValue_Create(type, bytes, kLangMacBytes, out);
    case LangTypeInt32:
      return LangValue_Create(type, bytes, kLangInt32Bytes, out);
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

ULONG64 LangValue_ToNumber(const LangValue* value) {
  const UCHAR* data = expr_value_data(value);
  if (data == nullptr) return 0;
  ULONG width = 0;
  switch (value->type) {
    case LangTypeInt64:
    // A byte value reads like Int64, using at most its first kLangInt64Bytes bytes.
    case LangTypeBytes:
      width = kLangInt64Bytes;
      break;
    case LangTypeMac:
      width = kLangMacBytes;
      break;
    case LangTypeInt32:
      width = kLangInt32Bytes;
      break;
    default:
      return 0;
  }
  // Shorter values read only the bytes they have; unknown types and empty values give 0.
  return expr_little_endian(data, std::min(width, value->length));
}

ULONG64 FilterExpr_Random() {
  KIRQL irql;
  KeAcquireSpinLock(&expr_random_lock, &irql);
  ExprRandomState& state = expr_random_state;
  // This is the xorshift128 step: the words shift down and a new w is mixed from the old x and w.
  const ULONG t = state.x ^ (state.x << 11);
  state.x = state.y;
  state.y = state.z;
  state.z = state.w;
  state.w = state.w ^ (state.w >> 19) ^ t ^ (t >> 8);
  // In the lag-3 multiply-with-carry step, the oldest lag word is promoted to 64 bits before the
  // multiply, so the product and carry cannot overflow.
  const ULONG64 product = state.lag[0] * kExprMwcMultiplier + state.carry;
  state.lag[0] = state.lag[1];
  state.lag[1] = state.lag[2];
  state.lag[2] = static_cast<ULONG>(product);
  state.carry = static_cast<ULONG>(product >> 32);
  // The product's low half became the new lag word and its high half the carry; the result XORs
  // the new w into the top 32 bits.
  const ULONG64 result = product ^ (ULONG64{state.w} << 32);
  KeReleaseSpinLock(&expr_random_lock, irql);
  return result;
}

NTSTATUS Initialize_PacketFltExprGlobals() {
  KeInitializeSpinLock(&expr_random_lock);
  expr_random_state = kExprRandomStart;
  return STATUS_SUCCESS;
}

VOID Cleanup_PacketFltExprGlobals() {}

GVI_MODULE("Initialize_PacketFltExprGlobals", nullptr, Initialize_PacketFltExprGlobals,
           "Cleanup_PacketFltExprGlobals", Cleanup_PacketFltExprGlobals);

NTSTATUS PacketFilteringGlobalVariablesAccessorFn(PVOID context, const LangValue* identifier, LangValue** out) {
  auto* filtering = static_cast<FilteringContext*>(context);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  // The identifier is read as a number; a null context or output gives STATUS_INVALID_PARAMETER.
  if (filtering != nullptr && out != nullptr) status = expr_variable(filtering, LangValue_ToNumber(identifier), out);
  // Every failure is logged here, including an unknown variable id.
  if (!NT_SUCCESS(status)) LOG_ERR("PacketFilteringGlobalVariablesAccessorFn failed: 0x%08X", static_cast<ULONG>(status));
  return status;
}

NTSTATUS PacketFilteringGlobalFunctionsAccessorFn(PVOID context, const LangValue* identifier,
                                                  LangValue* const* arguments, ULONG64 argument_count,
                                                  LangValue** out) {
  auto* filtering = static_cast<FilteringContext*>(context);
  if (filtering == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG64 id = LangValue_ToNumber(identifier);
  if (id == 0 || id > FilterFnConnectionActive) return STATUS_NOT_IMPLEMENTED;
  // Counts and argument pointers are checked once here, so the helpers below index arguments
  // without further checks.
  if (!expr_arguments_fit(id, argument_count) || (argument_count != 0 && arguments == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG64 i = 0; i < argument_count; ++i) {
    if (arguments[i] == nullptr) return STATUS_INVALID_PARAMETER;
  }
  LONG64 result = 0;
  switch (id) {
    case FilterFnRandom:
      result = static_cast<LONG64>(expr_random_in(arguments, argument_count));
      break;
    case FilterFnByteAt:
    case FilterFnWordAt:
    case FilterFnDwordAt:
      result = static_cast<LONG64>(
          expr_packet_bytes(filtering, LangValue_ToNumber(arguments[0]), 1u << (static_cast<ULONG>(id) - FilterFnByteAt)));
      break;
    case FilterFnFindPattern: {
      const NTSTATUS status = expr_find_pattern(filtering, arguments, argument_count, &result);
      // Only the pattern search can fail the call; its -1 for no match is still a success.
      if (!NT_SUCCESS(status)) return status;
      break;
    }
    default:
      result = static_cast<LONG64>(expr_connection_exists(arguments[0], id == FilterFnConnectionActive ? 1 : 0));
      break;
  }
  // Every function result is returned as an Int64 value.
  return expr_integer(result, out);
}
