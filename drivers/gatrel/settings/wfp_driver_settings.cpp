// The filter driver's switches, the MAC-frame layer decision and the cached features word.
//
// Kernel mode: the module step, its clean-up and ReadWFPSettings at PASSIVE_LEVEL (the last on the
// deferred action's thread too); readers at any IRQL.

#include "settings/wfp_driver_settings.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "common/registry_helpers.h"
#include "common/string_buffers.h"
#include "common/utils.h"
#include "corbel/config.h"
#include "corbel/options.h"
#include "km/interlocked.h"
#include "km/registry.h"
#include "km/rtl.h"
#include "km/status.h"

WfpDriverSettings WFPSettings = {};

namespace {

// 65 seconds in units of 100 ns.
constexpr LONG64 kReadWFPSettingsPeriod = 650'000'000;

// The Parameters key of the driver's service key, built at start.
UNICODE_STRING gParametersKeyPath = {};

// Config_Get_Active_Features of the last configuration update.
LONG gActiveFeatures = 0;

// A partial-information answer with room for 8 data bytes: a DWORD fits, longer data overflows.
constexpr ULONG kValueAnswerBytes = 20;

// What a REG_DWORD value does to the switches.
using ApplyValue = VOID (*)(ULONG value);

VOID set_switch(UCHAR* field, BOOLEAN on) { WriteUCharNoFence(field, on ? 1 : 0); }

struct SettingValue {
  PCWSTR name;
  ApplyValue apply;
};

// In the order they are queried.
constexpr SettingValue kSettingValues[] = {
    {u"UseWFPStreamInspectionNBLLeakFix",
     [](ULONG value) { set_switch(&WFPSettings.UseWFPStreamInspectionNBLLeakFix, value != 0); }},
    {u"UseWFPStreamBufferedInspectionCode",
     [](ULONG value) { set_switch(&WFPSettings.UseWFPStreamBufferedInspectionCode, value != 0); }},
    {u"HandleLocalConnections", [](ULONG value) { set_switch(&WFPSettings.HandleLocalConnections, value != 0); }},
    {u"ForceConnectionsSuspend",
     [](ULONG value) {
       set_switch(&WFPSettings.ForceInboundConnectionsSuspend, (value & 0x1) != 0);
       set_switch(&WFPSettings.ForceOutboundConnectionsSuspend, (value & 0x2) != 0);
     }},
    {u"ConnLvlAccessCheckForNonTCPUDP",
     [](ULONG value) { set_switch(&WFPSettings.ConnLvlAccessCheckForNonTCPUDP, value != 0); }},
};

// The value's number when it was read whole and is a REG_DWORD of at least 4 bytes.
BOOLEAN query_dword(HANDLE key, PCWSTR value_name, PULONG value) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, value_name);
  alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR buffer[kValueAnswerBytes];
  auto* answer = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG answer_length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, answer, sizeof buffer, &answer_length);
  // A REG_DWORD holding fewer than 4 bytes has no number to take; its switch stays.
  if (!NT_SUCCESS(status) || answer->Type != REG_DWORD || answer->DataLength < sizeof(ULONG)) return FALSE;
  RtlCopyMemory(value, answer->Data, sizeof *value);
  return TRUE;
}

// System 6.3 or newer, unless the option sends packet access checks to the lightweight filter.
BOOLEAN mac_frame_layers_wanted() {
  const RTL_OSVERSIONINFOW* version = GetOsVersionInfo();
  BOOLEAN recent = version->dwMajorVersion > 6 || (version->dwMajorVersion == 6 && version->dwMinorVersion >= 3);
  LONG force_lwf = ReadNoFence(
      reinterpret_cast<LONG const volatile*>(&GetFastOptionsTablePtr()->ForceUseLWFForNetPacketAccessChecks));
  return recent && force_lwf == 0;
}

VOID WFPDriverSettingsOnCfgUpdated(AuthModCfg* cfg) {
  InterlockedExchange(&gActiveFeatures, static_cast<LONG>(Config_Get_Active_Features(cfg)));
}

NTSTATUS ReadWFPSettingsAction(PVOID) { return ReadWFPSettings(); }

}  // namespace

DEFERRED_ACTION(daReadWFPSettings, "daReadWFPSettings", kReadWFPSettingsPeriod, ReadWFPSettingsAction, nullptr, 0);

NTSTATUS ReadWFPSettings() {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(RegOpenKeyRead(&key, &gParametersKeyPath))) return STATUS_SUCCESS;
  for (const SettingValue& setting : kSettingValues) {
    ULONG value = 0;
    if (query_dword(key, setting.name, &value)) setting.apply(value);
  }
  ZwClose(key);
  return STATUS_SUCCESS;
}

ULONG WfpActiveFeatures() { return static_cast<ULONG>(ReadNoFence(&gActiveFeatures)); }

NTSTATUS FnInitWFPDriverSettings(PVOID start_argument) {
  auto* arguments = static_cast<AutoInitArgs*>(start_argument);
  for (UCHAR* field : {&WFPSettings.HandleLocalConnections, &WFPSettings.UseWFPStreamInspectionNBLLeakFix,
                       &WFPSettings.UseWFPStreamBufferedInspectionCode, &WFPSettings.ForceInboundConnectionsSuspend,
                       &WFPSettings.ForceOutboundConnectionsSuspend, &WFPSettings.ConnLvlAccessCheckForNonTCPUDP}) {
    WriteUCharNoFence(field, 0);
  }
  WriteUCharNoFence(&WFPSettings.UseMACFrameLayers, mac_frame_layers_wanted() ? 1 : 0);

  NTSTATUS status =
      BuildParametersKeyPath(arguments != nullptr ? arguments->registry_path : nullptr, &gParametersKeyPath);
  if (!NT_SUCCESS(status)) {
    ustr_free(&gParametersKeyPath);
    return status;
  }
  ReadWFPSettings();

  status = Config_Subscribe_Cfg_Updated(WFPDriverSettingsOnCfgUpdated, TRUE);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
    FnCleanupWFPDriverSettings();
    return status;
  }
  status = DeferredActionsThreadManualStart(&daReadWFPSettings);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("DeferredActionsThreadManualStart", status);
    FnCleanupWFPDriverSettings();
    return status;
  }
  return STATUS_SUCCESS;
}

VOID FnCleanupWFPDriverSettings() {
  // Not subscribed (a failed subscription) answers STATUS_UNSUCCESSFUL, which changes nothing.
  Config_Unsubscribe_Cfg_Updated(WFPDriverSettingsOnCfgUpdated);
  DeferredActionsThreadManualShutdown(&daReadWFPSettings);
  ustr_free(&gParametersKeyPath);
  // A later start learns the features from its own subscription's first call.
  InterlockedExchange(&gActiveFeatures, 0);
}

GVI_MODULE("FnInitWFPDriverSettings", FnInitWFPDriverSettings, nullptr, "FnCleanupWFPDriverSettings",
           FnCleanupWFPDriverSettings);
