// Security associations for the packet transforms' tests: the settings of every header scope and
// digest and of every cipher and payload digest, records with both keys, and mirrored pairs (this
// host's association and its peer's: the same SPI and keys, local and remote swapped) added to the
// running Corbel, each looked up with a reference the holder releases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corbel/associations.h"
#include "records/associations.h"

namespace association_testing {

using association_records::Bytes;
using association_records::TransformSettings;

inline constexpr uint32_t kHostIp = 0xC000020A;  // 192.0.2.10
inline constexpr uint32_t kPeerIp = 0xC6336407;  // 198.51.100.7
inline constexpr uint32_t kSpi = 0x1234ABCD;

// A named setting of the tables.
struct NamedSettings {
  std::string name;
  TransformSettings settings;
};

// The settings of signing with that scope and header digest, and of encryption with that mode,
// cipher and payload digest.
TransformSettings signing(uint32_t scope, uint32_t digest);
TransformSettings encrypting(uint32_t mode, uint32_t cipher, uint32_t digest);

TransformSettings marking(uint32_t setting, uint32_t mode);

// Scopes 0 to 3 with header digests 0 to 3 (signing).
std::vector<NamedSettings> header_settings();
// Mode 1 with ciphers 0 to 2 and payload digests 0 to 3 (encryption).
std::vector<NamedSettings> payload_settings();
// Marking settings 1 and 2 with the compact and fixed modes, and mode 2, which no peer knows.
std::vector<NamedSettings> marking_settings();

// Distinct key bytes of that length: the first key (header digest and cipher) and the second
// (payload digest).
Bytes first_key(size_t length = 20);
Bytes second_key(size_t length = 20);

// A record from `local` to `remote` with the settings, SPI and keys, outbound and inbound
// protection and the cookie.
association_records::RecordBuilder record(const TransformSettings& settings, uint32_t local, uint32_t remote,
                                          uint64_t cookie, const Bytes& key1 = first_key(),
                                          const Bytes& key2 = second_key(), uint32_t spi = kSpi);

// An association added to Corbel and held with a reference; released and deleted (by cookie) at
// its end.
class Added {
 public:
  explicit Added(const association_records::RecordBuilder& builder, uint64_t cookie);
  ~Added();
  Added(const Added&) = delete;
  Added& operator=(const Added&) = delete;

  SecurityAssociation* get() const { return record_; }
  SaDriverContext* driver_context() const { return Config_Association_Get_Driver_Context(record_); }

 private:
  SecurityAssociation* record_ = nullptr;
  uint64_t cookie_;
};

// This host's association and its peer's, added.
struct MirroredPair {
  MirroredPair(const TransformSettings& settings, const Bytes& key1 = first_key(), const Bytes& key2 = second_key(),
               uint32_t spi = kSpi);
  Added host;
  Added peer;
};

}  // namespace association_testing
