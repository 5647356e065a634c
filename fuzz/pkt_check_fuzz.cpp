// libFuzzer target of the packet format checks over arbitrary bytes. The first byte chooses how
// the rest is checked: bits 0-1 the entry (0 and 1 PktCheckIPv4 of the whole, 2 the transport
// checks directly behind the first 20 bytes: ICMP, UDP and TCP in turn), bit 2 embedded, bit 3 more
// fragments, bit 4 a later fragment (for the direct transport checks). The bytes are held in a
// buffer of exactly their size, so any read past them stops under AddressSanitizer.
//
// What the checks answer is held to their contract: the record's kind and length are always set, a
// sound answer has no code and a finding's code names a layer and a class the checks use; every
// message is written out as the log would write it, with its context.
//
// The seeds in fuzz/corpus/pkt_check/ are the IPv4 packets of examples/captures/malformed.pcap,
// tcp.pcap, udp.pcap and mixed.pcap, whole and as the header an ICMP error quotes
// (scripts/write-malformed-packets).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkt_check/pkt_check.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "pkt_check_fuzz: %s\n", what);
    std::abort();
  }
}

VOID write_message(PVOID context, const PktCheckMessage* message) {
  require(message->format != nullptr && std::strncmp(message->format, "PktCheck:%s ", 12) == 0, "a message's prefix");
  require(message->context != nullptr, "a message without its context");
  char line[256];
  std::snprintf(line, sizeof line, message->format, message->context, message->args[0], message->args[1],
                message->args[2]);
  ++*static_cast<size_t*>(context);
}

void check_result(BOOLEAN sound, const PktCheckResult& result) {
  require(result.kind == kPktCheckResultKind && result.length == kPktCheckResultLength, "the record's kind or length");
  if (sound) {
    require(result.code == 0 && result.value1 == 0 && result.value2 == 0, "a finding in a sound answer");
    return;
  }
  const ULONG layer = result.code >> 24;
  const ULONG klass = (result.code >> 16) & 0xFF;
  require(layer >= 1 && layer <= 4, "a finding of no layer");
  require(klass == 0x00 || klass == 0x10 || klass == 0x11 || klass == 0x12 || klass == 0x13 || klass == 0x20 ||
              klass == 0x30 || klass == 0x31 || klass == 0x32,
          "a finding of no class");
  require((result.code & 0xFFFF) != 0, "a finding without its check number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t how = data[0];
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const BOOLEAN embedded = (how & 0x04) != 0;
  size_t messages = 0;
  const PktCheckLog log = {&write_message, &messages};
  PktCheckResult result;

  if ((how & 0x03) != 2) {
    check_result(PktCheckIPv4(bytes.data(), static_cast<ULONG>(bytes.size()), embedded, &result, &log), result);
    return 0;
  }
  if (bytes.size() < 20) return 0;
  const uint8_t* transport = bytes.data() + 20;
  const auto payload = static_cast<ULONG>(bytes.size() - 20);
  const BOOLEAN more = (how & 0x08) != 0;
  const ULONG offset = (how & 0x10) != 0 ? 1 : 0;
  check_result(PktCheckICMP(bytes.data(), transport, payload, offset, more, embedded, &result, &log), result);
  check_result(PktCheckUDP(bytes.data(), transport, payload, offset, more, embedded, &result, &log), result);
  check_result(PktCheckTCP(bytes.data(), transport, payload, offset, more, embedded, &result, &log), result);
  return 0;
}
