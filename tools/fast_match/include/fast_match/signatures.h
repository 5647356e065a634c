// Signatures of a base for FM_CreateObj, one per output: each holds one content and a reference
// that the holder releases. For what runs inside Corbel (its tests, benchmarks and fuzz targets):
// they link Corbel and the SD87 writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/objects.h"
#include "corbel/ids_signatures.h"
#include "km/status.h"
#include "policy/signatures/ids/ids_signatures.h"
#include "sd87/stream_rule_writer.h"

namespace fast_match_compiling {

class BaseSignatures {
 public:
  // ok() tells whether all `count` were made.
  explicit BaseSignatures(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const auto record = sd87::writer::IDSSignatureRecord()
                              .id(sd87::writer::Identifier{static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i >> 8)})
                              .parser_kind(4)
                              .contents({sd87::writer::IDSSigContentRecord().pattern("signature " + std::to_string(i))})
                              .build();
      IDSSignature* made = nullptr;
      if (IDSSignature_Create(record.data(), record.size(), IDS_SIGNATURE_FROM_BASE, nullptr, &made) !=
          STATUS_SUCCESS) {
        return;
      }
      list_.push_back(made);
    }
  }
  ~BaseSignatures() {
    for (IDSSignature* signature : list_) obj_release(signature);
  }
  BaseSignatures(const BaseSignatures&) = delete;
  BaseSignatures& operator=(const BaseSignatures&) = delete;

  bool ok(size_t count) const { return list_.size() == count; }
  IDSSignature* const* data() const { return list_.data(); }
  ULONG64 count() const { return list_.size(); }
  IDSSignature* operator[](size_t i) const { return list_[i]; }

 private:
  std::vector<IDSSignature*> list_;
};

}  // namespace fast_match_compiling
