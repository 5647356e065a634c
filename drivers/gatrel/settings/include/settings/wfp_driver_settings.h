// The filter driver's switches (module WFPDriverSettings): a few REG_DWORD values under the
// Parameters subkey of its service key, re-read every 65 seconds so that a change applies without a
// restart; the decision, once at start, whether the MAC-frame layers are used; and the active
// features word of the current configuration, cached on every configuration update.
//
// Kernel mode. The start and the re-reads run at PASSIVE_LEVEL; the switches and the features word
// are read at any IRQL without a lock, each through one access (ReadUCharNoFence, WfpActiveFeatures).
#pragma once

#include "common/deferred_actions.h"
#include "km/types.h"

// One byte per switch, all 0 until the driver starts. A value that is missing, or not a REG_DWORD,
// leaves its switch as it was: deleting a value takes effect only at the next start.
struct WfpDriverSettings {
  UCHAR HandleLocalConnections;              // "HandleLocalConnections" != 0
  UCHAR UseWFPStreamInspectionNBLLeakFix;    // "UseWFPStreamInspectionNBLLeakFix" != 0
  UCHAR UseWFPStreamBufferedInspectionCode;  // "UseWFPStreamBufferedInspectionCode" != 0
  UCHAR ForceInboundConnectionsSuspend;      // bit 0 of "ForceConnectionsSuspend"
  UCHAR ForceOutboundConnectionsSuspend;     // bit 1 of "ForceConnectionsSuspend": suspend mode 2
  UCHAR ConnLvlAccessCheckForNonTCPUDP;      // "ConnLvlAccessCheckForNonTCPUDP" != 0
  // Decided at start, never re-read: system 6.3 or newer and ForceUseLWFForNetPacketAccessChecks 0.
  UCHAR UseMACFrameLayers;
};

extern WfpDriverSettings WFPSettings;

// The module step "FnInitWFPDriverSettings" (its argument the AutoInitArgs) and its clean-up.
NTSTATUS FnInitWFPDriverSettings(PVOID start_argument);
VOID FnCleanupWFPDriverSettings();

// Reads the switches from the Parameters key; a key that does not open changes nothing. Always 0.
NTSTATUS ReadWFPSettings();

// The action that runs ReadWFPSettings every 65 seconds, started by FnInitWFPDriverSettings.
extern DeferredActionThread daReadWFPSettings;

// The features word of the active configuration, as the last configuration update left it.
ULONG WfpActiveFeatures();
