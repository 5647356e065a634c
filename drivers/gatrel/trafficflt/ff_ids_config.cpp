// The stream handlers' reads of the IDSConfig fields.

#include "trafficflt/ff_ids_config.h"

#include "common/bytes.h"

UCHAR FFCfgByte(const AuthModCfg* cfg, ULONG offset) {
  const UCHAR* ids = FFIDSConfig(cfg);
  return ids != nullptr ? ids[offset] : 0;
}

ULONG64 FFCfgU64(const AuthModCfg* cfg, ULONG offset) {
  const UCHAR* ids = FFIDSConfig(cfg);
  return ids != nullptr ? read_le64(ids + offset) : 0;
}
