// The client of a connection: the process behind it and that process's session.
//
// Kernel mode, PASSIVE_LEVEL (the session query needs it for a process the process monitor does
// not know).

#include "common/log.h"
#include "connections/connection.h"
#include "corbel/tools.h"
#include "km/rtl.h"
#include "km/status.h"

NTSTATUS FillProcessNetClientInfo(ULONG pid, ConnClientInfo* client) {
  RtlZeroMemory(client, sizeof *client);
  client->process_id = pid;
  NTSTATUS status = Tools_GetProcessSessionID(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pid)), &client->session);
  if (!NT_SUCCESS(status)) {
    RtlZeroMemory(&client->session, sizeof client->session);
    LOG_FAILED("FillProcessNetClientInfo", status);
    return status;
  }
  client->filled = 1;
  return STATUS_SUCCESS;
}

NTSTATUS FillClientInfo(const FWPS_INCOMING_METADATA_VALUES0* metadata, ConnClientInfo* client) {
  if (!FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_PROCESS_ID)) {
    RtlZeroMemory(client, sizeof *client);
    LOG_FAILED("METADATA_FIELD_PRESENT(PROCESS_ID)", STATUS_NOT_FOUND);
    return STATUS_NOT_FOUND;
  }
  return FillProcessNetClientInfo(static_cast<ULONG>(metadata->processId), client);
}
