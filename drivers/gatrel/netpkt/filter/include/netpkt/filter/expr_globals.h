// The variables and built-in functions that the filter expressions of access rules read during a
// packet's access check: the packet filter's environment routine hands the evaluator these two
// accessors (request 1) with the packet's FilteringContext as their context (request 2). Variables
// are facts of the packet (direction, MAC, IPv4, TCP, UDP and ICMP header fields, the adapter
// connection); functions give pseudo-random numbers, raw packet bytes, a byte-pattern search and
// adapter-connection tests. Values are the policy engine's LangValues.
//
// Kernel mode, up to DISPATCH_LEVEL, on the checking thread. The accessors only read the
// FilteringContext and the packet (the pattern search may make a range of it contiguous); the
// random generator's state sits behind its own spin lock.
#pragma once

#include "corbel/lang_value.h"
#include "km/types.h"

// The variables (the number is LangValue_ToNumber of the variable's constant). Every value is a
// 64-bit integer unless its comment names another type. Header fields are in host order, except
// the ICMP checksum; a missing header gives 0 unless the comment says otherwise.
enum FilterVariableId : ULONG {
  FilterVarOutgoing = 1,
  FilterVarIncoming = 2,
  FilterVarOutgoingConnection = 3,  // direction word 0 or 3; 0 for transit
  FilterVarIncomingConnection = 4,  // direction word 1 or 2; 0 for transit
  FilterVarReply = 5,               // direction word 2 or 3; 0 for transit
  FilterVarNoMacHeader = 6,
  FilterVarAlwaysZero = 7,
  FilterVarDestinationMac = 8,  // MAC type, the first address byte most significant
  FilterVarSourceMac = 9,       // MAC type
  FilterVarEtherType = 10,
  FilterVarIsIPv4 = 11,
  FilterVarIpHeaderOffset = 12,  // -100000 without an IPv4 header
  FilterVarIpVersion = 13,
  FilterVarIpHeaderLength = 14,
  FilterVarIpLength = 15,         // the context's IP length (IPv6 too)
  FilterVarIpPayloadLength = 16,  // variable 15 minus variable 14
  FilterVarTypeOfService = 17,
  FilterVarIdentification = 18,
  FilterVarFragmentWordLow = 19,  // the flags-and-fragment-offset word AND 7
  FilterVarFragmentOffset = 20,   // in bytes
  FilterVarTimeToLive = 21,
  FilterVarIpProtocol = 22,  // the context's protocol (IPv6 too; the inner one after AH or ESP)
  FilterVarIpChecksum = 23,
  FilterVarSourceIp = 24,       // 32-bit integer type
  FilterVarDestinationIp = 25,  // 32-bit integer type
  FilterVarMoreFragments = 26,
  FilterVarDontFragment = 27,
  FilterVarIsTcp = 28,
  FilterVarTcpOffset = 29,  // -100000 without a TCP header
  FilterVarTcpHeaderLength = 30,
  FilterVarTcpPayloadLength = 31,
  FilterVarTcpSourcePort = 32,
  FilterVarTcpDestinationPort = 33,
  FilterVarTcpSequence = 34,
  FilterVarTcpAcknowledgement = 35,
  FilterVarTcpDataOffset = 36,  // in 32-bit words
  FilterVarTcpFlags = 37,
  FilterVarTcpFin = 38,
  FilterVarTcpSyn = 39,
  FilterVarTcpRst = 40,
  FilterVarTcpPsh = 41,
  FilterVarTcpAck = 42,
  FilterVarTcpUrg = 43,
  FilterVarTcpWindow = 44,
  FilterVarTcpChecksum = 45,
  FilterVarTcpUrgentPointer = 46,
  FilterVarIsUdp = 47,
  FilterVarUdpOffset = 48,  // -100000 without a UDP header
  FilterVarUdpHeaderLength = 49,
  FilterVarUdpPayloadLength = 50,
  FilterVarUdpSourcePort = 51,
  FilterVarUdpDestinationPort = 52,
  FilterVarUdpLength = 53,
  FilterVarUdpChecksum = 54,
  FilterVarIsIcmp = 55,
  FilterVarIcmpOffset = 56,  // -100000 without an ICMP header
  FilterVarIcmpType = 57,
  FilterVarIcmpCode = 58,
  FilterVarIcmpChecksum = 59,          // the word as it lies in memory
  FilterVarConnectionGuid = 60,        // byte-string type, 16 bytes
  FilterVarConnectionName = 61,        // string type
  FilterVarConnectionString = 62,      // string type
};
constexpr ULONG kFilterVariableCount = 62;
// The offset variables' value for a packet without that header.
constexpr LONG64 kFilterVariableNoHeader = -100000;

// The built-in functions (the number is LangValue_ToNumber of the call's constant); every result
// is a 64-bit integer.
enum FilterFunctionId : ULONG {
  FilterFnRandom = 1,         // (), (n) or (low, high)
  FilterFnByteAt = 2,         // (offset): 0 when it cannot be read
  FilterFnWordAt = 3,         // (offset): the 16-bit word as it lies in memory
  FilterFnDwordAt = 4,        // (offset): the 32-bit word as it lies in memory
  FilterFnFindPattern = 5,    // (pattern), (start, pattern) or (start, length, pattern): offset or -1
  FilterFnConnectionExists = 6,  // (name wildcard or 16-byte GUID): 1 when such a connection exists
  FilterFnConnectionActive = 7,  // as 6, and its status word is not 0
};

// The variable's value for the packet of `context` (a FilteringContext): a new value in *out.
// STATUS_NOT_FOUND for an unknown variable, the adapter connection look-up's status for variables
// 60 to 62, STATUS_UNSUCCESSFUL when the value cannot be made, STATUS_INVALID_PARAMETER for a null
// context or out pointer; every failure is logged.
NTSTATUS PacketFilteringGlobalVariablesAccessorFn(PVOID context, const LangValue* identifier, LangValue** out);

// The function applied to the arguments for the packet of `context`: a new 64-bit integer in *out.
// STATUS_NOT_IMPLEMENTED for an unknown function; STATUS_INVALID_PARAMETER for a null context or
// out pointer, or arguments the function does not take; the status of a range of the packet that
// cannot be made contiguous for the pattern search.
NTSTATUS PacketFilteringGlobalFunctionsAccessorFn(PVOID context, const LangValue* identifier,
                                                  LangValue* const* arguments, ULONG64 argument_count, LangValue** out);

// A new value of type 1 (8 bytes), 3 (the low 6 bytes of the number) or 4 (4 bytes) from the
// number in host order; any other type STATUS_NOT_IMPLEMENTED. *out is untouched on failure.
NTSTATUS LangValue_FromNumber(ULONG type, ULONG64 number, LangValue** out);
// The number of a value: type 1 its 8 bytes, 3 its 6 bytes, 4 its 4 bytes, 5 its first bytes (at
// most 8), each read little-endian and never past the value's length; 0 for another type or null.
ULONG64 LangValue_ToNumber(const LangValue* value);

// The next pseudo-random number of the expressions' generator (a xorshift128 sequence in the high
// half, a lag-3 multiply-with-carry sequence below), under its spin lock. It restarts with the same
// sequence at every start and serves expressions only: never keys or anything secret.
ULONG64 FilterExpr_Random();

// Module step: the generator's lock and its starting state.
NTSTATUS Initialize_PacketFltExprGlobals();
VOID Cleanup_PacketFltExprGlobals();
