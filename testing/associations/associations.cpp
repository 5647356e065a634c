/*
 * Builds the settings tables and key bytes the transform tests loop over, and turns settings into
 * association records added to the running Corbel. record fills a RecordBuilder. Added builds and
 * adds that record, looks it up by cookie and keeps the returned reference until its destructor
 * releases it and deletes the association by the same cookie. MirroredPair adds two such records
 * with local and remote swapped and distinct cookies, so both directions exist at once.
 */
#include "testing/associations/associations.h"

#include <gtest/gtest.h>

#include "common/objects.h"
#include "km/status.h"

namespace association_testing {

namespace {

// The two cookies differ so that a mirrored pair's associations can be looked up and deleted
// separately.
constexpr uint64_t kHostCookie = 0x51;
constexpr uint64_t kPeerCookie = 0x52;

// Bytes that step by `step` from `start`, wrapping at 256: pattern(4, 250, 3) gives 250, 253, 0,
// 3.
Bytes pattern(size_t length, uint8_t start, uint8_t step) {
  Bytes bytes(length);
  uint8_t value = start;
  for (auto& byte : bytes) {
    byte = value;
    value = static_cast<uint8_t>(value + step);
  }
  return bytes;
}

}  // namespace

TransformSettings signing(uint32_t scope, uint32_t digest) {
  TransformSettings settings;
  settings.header_scope = scope;
  settings.header_digest = digest;
  return settings;
}

TransformSettings encrypting(uint32_t mode, uint32_t cipher, uint32_t digest) {
  TransformSettings settings;
  settings.encryption = mode;
  settings.cipher = cipher;
  settings.payload_digest = digest;
  return settings;
}

TransformSettings marking(uint32_t setting, uint32_t mode) {
  TransformSettings settings;
  settings.marking = setting;
  settings.marking_mode = mode;
  return settings;
}

// Sixteen entries, scope in the outer loop and digest in the inner, named like Scope2Digest3.
std::vector<NamedSettings> header_settings() {
  std::vector<NamedSettings> all;
  for (uint32_t scope = 0; scope <= 3; ++scope) {
    for (uint32_t digest = 0; digest <= 3; ++digest) {
      all.push_back({"Scope" + std::to_string(scope) + "Digest" + std::to_string(digest), signing(scope, digest)});
    }
  }
  return all;
}

// Twelve entries, each with encryption mode 1; the names carry only cipher and digest.
std::vector<NamedSettings> payload_settings() {
  std::vector<NamedSettings> all;
  for (uint32_t cipher = 0; cipher <= 2; ++cipher) {
    for (uint32_t digest = 0; digest <= 3; ++digest) {
      all.push_back(
          {"Cipher" + std::to_string(cipher) + "Digest" + std::to_string(digest), encrypting(1, cipher, digest)});
    }
  }
  return all;
}

// Six entries; setting starts at 1, so no entry has setting 0.
std::vector<NamedSettings> marking_settings() {
  std::vector<NamedSettings> all;
  for (uint32_t setting = 1; setting <= 2; ++setting) {
    for (uint32_t mode = 0; mode <= 2; ++mode) {
      all.push_back({"Marking" + std::to_string(setting) + "Mode" + std::to_string(mode), marking(setting, mode)});
    }
  }
  return all;
}

Bytes first_key(size_t length) { return pattern(length, 0x0B, 0x11); }
Bytes second_key(size_t length) { return pattern(length, 0xA5, 0x07); }

// Both protection directions are set, and the first key goes to pipeline 0, the second to pipeline
// 1.
association_records::RecordBuilder record(const TransformSettings& settings, uint32_t local, uint32_t remote,
                                          uint64_t cookie, const Bytes& key1, const Bytes& key2, uint32_t spi) {
  association_records::RecordBuilder builder;
  builder.cookie(cookie)
      .spi(spi)
      .protection_mode(kSaProtectOutbound | kSaProtectInbound)
      .transforms(settings)
      .local(association_records::ipv4_endpoint(local))
      .remote(association_records::ipv4_endpoint(remote))
      .pipeline_keys(0, key1)
      .pipeline_keys(1, key2);
  return builder;
}

// record_ holds the lookup's reference; if the lookup fails it stays null, and the destructor
// skips the release but still deletes by cookie.
Added::Added(const association_records::RecordBuilder& builder, uint64_t cookie) : cookie_(cookie) {
  const Bytes bytes = builder.build();
  EXPECT_EQ(Config_Association_Add(association_records::as_record(bytes)), STATUS_SUCCESS);
  EXPECT_EQ(Config_Association_LookupByCookie(0, cookie, &record_), STATUS_SUCCESS);
  EXPECT_NE(record_, nullptr);
}

Added::~Added() {
  if (record_ != nullptr) obj_release(record_);
  Config_Association_DeleteByIntCookie(0, cookie_);
}

// host is built before peer, as the members are declared, and is destroyed after it.
MirroredPair::MirroredPair(const TransformSettings& settings, const Bytes& key1, const Bytes& key2, uint32_t spi)
    : host(record(settings, kHostIp, kPeerIp, kHostCookie, key1, key2, spi), kHostCookie),
      peer(record(settings, kPeerIp, kHostIp, kPeerCookie, key1, key2, spi), kPeerCookie) {}

}  // namespace association_testing
