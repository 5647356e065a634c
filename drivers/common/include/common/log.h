// Kernel log lines. Every module logs through DrvLogLine, behind a test of the driver's log mask,
// so a line whose level is switched off costs one branch:
//
//   [Corbel] | 03E8.0104 | sic/utils/registry.cpp:120 | err  | RegOpenKeyRead failed: 0xC0000034
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// Level bits of a driver's log mask.
#define LOG_LEVEL_ERR 0x01
#define LOG_LEVEL_WARN 0x02
#define LOG_LEVEL_INFO 0x04
#define LOG_LEVEL_DBG 0x08
#define LOG_LEVEL_DBG2 0x10
#define LOG_LEVEL_DBG3 0x20

// The driver's log mask: 0 until the internal state stores "TraceMask" into it, and changed only
// by atomic exchange. Each driver has its own copy.
extern ULONG gLogMask;
// The driver's file name as it appears in its log lines ("Corbel", "Gatrel").
extern const char* const gDriverName;

// Writes one line: the prefix, the formatted message and a line feed.
void DrvLogLine(ULONG level, const char* file, unsigned line, const char* format, ...);

// Whether lines of the level are written now: for a caller that prepares costly arguments.
#define LOG_ENABLED(level) ((__atomic_load_n(&gLogMask, __ATOMIC_RELAXED) & (level)) != 0)

#define DRV_LOG(level, format, ...)                                                \
  do {                                                                             \
    if (LOG_ENABLED(level))                                                        \
      DrvLogLine((level), __FILE__, __LINE__, (format)__VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define LOG_ERR(format, ...) DRV_LOG(LOG_LEVEL_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(format, ...) DRV_LOG(LOG_LEVEL_WARN, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(format, ...) DRV_LOG(LOG_LEVEL_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DBG(format, ...) DRV_LOG(LOG_LEVEL_DBG, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DBG2(format, ...) DRV_LOG(LOG_LEVEL_DBG2, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DBG3(format, ...) DRV_LOG(LOG_LEVEL_DBG3, format __VA_OPT__(, ) __VA_ARGS__)

// "<call> failed: 0x%08X" at "err", the system's way of reporting a failed call.
#define LOG_FAILED(call, status) LOG_ERR(call " failed: 0x%08X", static_cast<ULONG>(status))

// Function tracing at "dbg".
#define TRACE_ENTER() LOG_DBG("Entering function (%s)", __func__)
#define TRACE_LEAVE() LOG_DBG("Leaving function  (%s)", __func__)
