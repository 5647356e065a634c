// The user a stream handler names in its reports: the access token of the security association of
// the connection's address pair, looked up for the life of one report and given back after it.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// Config_Association_LookupByAddresses' look-up modes of the two directions.
constexpr ULONG kFFReportAssociationModeInbound = 50;
constexpr ULONG kFFReportAssociationModeOutbound = 13;

// The user of the connection's association; `name` stays null when there is no association, no
// token or no name. A failing token look-up is logged.
struct FFReportUser {
  SecurityAssociation* association = nullptr;
  AccessToken* token = nullptr;
  const WCHAR* name = nullptr;

  FFReportUser(UCHAR inbound, const NetAddr* local, const NetAddr* remote);
  ~FFReportUser();
  FFReportUser(const FFReportUser&) = delete;
  FFReportUser& operator=(const FFReportUser&) = delete;
};
