// The IDSConfig fields the stream handlers read from a configuration snapshot (corbel/config.h
// lists them): a snapshot without a record of at least the fixed size reads as all zeros.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/config.h"
#include "km/types.h"

// The snapshot's IDSConfig, or null when it has none of at least the fixed size.
inline const UCHAR* FFIDSConfig(const AuthModCfg* cfg) {
  return cfg != nullptr && cfg->ids_config != nullptr && cfg->ids_config_size >= kIDSConfigFixedSize ? cfg->ids_config
                                                                                                     : nullptr;
}
// The byte, or the little-endian u64, at the offset of the fixed part; 0 without a record.
UCHAR FFCfgByte(const AuthModCfg* cfg, ULONG offset);
ULONG64 FFCfgU64(const AuthModCfg* cfg, ULONG offset);
