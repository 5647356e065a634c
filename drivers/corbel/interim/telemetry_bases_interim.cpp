/*
 * Answers every address check with action 0, an empty detail and TRUE.
 */
#include "corbel/telemetry_bases.h"

BOOLEAN WinTMBases_CheckAddrEx(AuthModCfg*, USHORT, const NetAddr*, ULONG* action, UNICODE_STRING* detail) {
  if (action != nullptr) *action = 0;
  if (detail != nullptr) *detail = {};
  return TRUE;
}
