// SigAnalyzersConfig: the driver's copy of the fixed part of the active configuration's IDSConfig,
// refreshed by every configuration update.

#include <cstring>

#include "common/auto_init.h"
#include "common/log.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "rawsig/raw_stream_sig.h"

namespace {

// Taken by both the update and the read, so a reader never sees a half-copied configuration.
KSPIN_LOCK gSigAnalyzersConfigLock;
UCHAR gSigAnalyzersConfig[kIDSConfigFixedSize];

// Copies only the first kIDSConfigFixedSize bytes. A missing configuration, a missing IDSConfig or
// one shorter than that size zeroes the whole copy instead, so readers then see every setting off.
VOID SigAnalyzersConfigUpdated(AuthModCfg* cfg) {
  KIRQL irql;
  KeAcquireSpinLock(&gSigAnalyzersConfigLock, &irql);
  if (cfg != nullptr && cfg->ids_config != nullptr && cfg->ids_config_size >= kIDSConfigFixedSize) {
    std::memcpy(gSigAnalyzersConfig, cfg->ids_config, kIDSConfigFixedSize);
  } else {
    std::memset(gSigAnalyzersConfig, 0, kIDSConfigFixedSize);
  }
  KeReleaseSpinLock(&gSigAnalyzersConfigLock, irql);
}

}  // namespace

NTSTATUS Initialize_SigAnalyzersConfig() {
  KeInitializeSpinLock(&gSigAnalyzersConfigLock);
  // The test reads the already-active configuration straight after this call, so the update
  // routine has run by the time it returns successfully.
  const NTSTATUS status = Config_Subscribe_Cfg_Updated(SigAnalyzersConfigUpdated, 1);
  if (!NT_SUCCESS(status)) LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
  return status;
}

VOID Cleanup_SigAnalyzersConfig() { Config_Unsubscribe_Cfg_Updated(SigAnalyzersConfigUpdated); }

GVI_MODULE("Initialize_SigAnalyzersConfig", nullptr, Initialize_SigAnalyzersConfig, "Cleanup_SigAnalyzersConfig",
           Cleanup_SigAnalyzersConfig);

// out must have room for kIDSConfigFixedSize bytes. The copy is taken under the same lock the
// update holds.
VOID SigAnalyzersConfig_Read(UCHAR* out) {
  KIRQL irql;
  KeAcquireSpinLock(&gSigAnalyzersConfigLock, &irql);
  std::memcpy(out, gSigAnalyzersConfig, kIDSConfigFixedSize);
  KeReleaseSpinLock(&gSigAnalyzersConfigLock, irql);
}
