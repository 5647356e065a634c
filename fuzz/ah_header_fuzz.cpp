// libFuzzer target of header signing's receiving side: AH_ParseHeader, then AH_ValidateSignedPacket
// and, for a packet that passes, AH_RemoveHeader, over arbitrary frames. The first byte chooses the
// association (scope 0 without an ICV, scope 2 with HMAC-MD5, scope 3 with HMAC-SHA-1); the rest is
// the frame, held in one linear packet of exactly its size, so any read past it stops under
// AddressSanitizer. The context's transport is set as preparation sets it, from the IPv4 header.
//
// What the operations answer is held to the packet: parse and validation never change it, a parse
// failure is stop code 5, and a removal leaves a datagram whose IPv4 header checksum is right.
//
// Runs inside the stand-in kernel with Corbel (for the associations) and Gatrel's allocators,
// started once; the seeds in fuzz/corpus/ah_header/ are packets signed for each association.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/objects.h"
#include "corbel/associations.h"
#include "corbel/driver.h"
#include "fuzz_kernel.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/packet_signing.h"
#include "netpkt/payload.h"
#include "records/associations.h"

namespace {

using fuzz_kernel::require;

constexpr size_t kMac = 14;
constexpr size_t kAssociations = 3;
constexpr uint64_t kCookie = 0xA1;

const GviRegistration* registration(const char* name) {
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  fuzz_kernel::fail(std::string(name) + " is not registered");
}

association_records::Bytes key(uint8_t start) {
  association_records::Bytes bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(start + 0x11 * i);
  return bytes;
}

// The kernel, Corbel, Gatrel's memory steps and the three associations, the first time only.
SecurityAssociation* const* associations() {
  static SecurityAssociation* records[kAssociations] = {};
  static const bool started = [] {
    fuzz_kernel::start_kernel_once();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    require(DllInitialize(&service_key) == STATUS_SUCCESS, "Corbel did not start");
    static std::vector<const AutoInitEntry*> table;
    for (const char* name : {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20",
                             "tb10", "tb02", "tbtf", "tb05", "tb40", "Initialize_Utils"}) {
      table.push_back(&registration(name)->entry);
    }
    require(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE) == 0, "the allocators did not start");
    const uint32_t scopes[kAssociations] = {0, 2, 3};
    const uint32_t digests[kAssociations] = {0, 0, 2};
    for (size_t i = 0; i < kAssociations; ++i) {
      association_records::TransformSettings settings;
      settings.header_scope = scopes[i];
      settings.header_digest = digests[i];
      const association_records::Bytes bytes = association_records::RecordBuilder()
                                                   .cookie(kCookie + i)
                                                   .spi(0x1234ABCD)
                                                   .transforms(settings)
                                                   .local(association_records::ipv4_endpoint(0xC6336407))
                                                   .remote(association_records::ipv4_endpoint(0xC000020A))
                                                   .pipeline_keys(0, key(0x0B))
                                                   .build();
      require(Config_Association_Add(association_records::as_record(bytes)) == STATUS_SUCCESS, "no association");
      require(Config_Association_LookupByCookie(0, kCookie + i, &records[i]) == STATUS_SUCCESS && records[i] != nullptr,
              "the association is not found");
    }
    // Corbel stops before the process's statics go, as the system stops it.
    std::atexit([] {
      for (SecurityAssociation*& record : records) obj_release(record);
      Config_Association_Clear();
      DllUnload();
    });
    return true;
  }();
  (void)started;
  return records;
}

uint32_t sum_words(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SecurityAssociation* const* records = associations();
  if (size < 1 + kMac + 20) return 0;
  SecurityAssociation* association = records[data[0] % kAssociations];
  const std::vector<uint8_t> frame(data + 1, data + size);
  const size_t ihl = (frame[kMac] & 0x0Fu) * 4;
  const size_t total = size_t{frame[kMac + 2]} << 8 | frame[kMac + 3];
  const size_t datagram = total < frame.size() - kMac ? total : frame.size() - kMac;
  if (ihl < 20 || datagram < ihl) return 0;

  LinearDataBufferPacket* packet = nullptr;
  require(NT_SUCCESS(LinearDataBufferPacketWrapper_Create(0, frame.size(), frame.size(), nullptr, nullptr, &packet)),
          "no packet");
  std::memcpy(packet->data, frame.data(), frame.size());
  FilteringContext filtering = {};
  filtering.packet = reinterpret_cast<ExternalPacket*>(packet);
  filtering.association = association;
  filtering.ip_protocol = frame[kMac + 9];
  filtering.transport_offset = kMac + ihl;
  filtering.transport_length = static_cast<ULONG>(datagram - ihl);
  filtering.payload_offset = kMac + ihl;

  ULONG stop_code = 0;
  NTSTATUS status = AH_ParseHeader(&filtering, &stop_code);
  require(NT_SUCCESS(status) || stop_code == kFilterStopMalformedHeader, "a parse failure without its stop code");
  if (NT_SUCCESS(status)) {
    require(filtering.transform_spi == filtering.transform_header + 4, "the SPI is not where the header says");
    status = AH_ValidateSignedPacket(packet, &filtering);
  }
  require(packet->data_length == frame.size() && std::memcmp(packet->data, frame.data(), frame.size()) == 0,
          "parse or validation changed the packet");
  if (NT_SUCCESS(status)) {
    status = AH_RemoveHeader(packet, &filtering);
    if (NT_SUCCESS(status)) {
      require(packet->data_length >= kMac + ihl, "the removal cut into the IPv4 header");
      require(sum_words(packet->data + kMac, ihl) == 0xFFFF, "the removal left a wrong checksum");
    }
  }
  ExternalPacketRelease(packet, 0, 0);
  return 0;
}
