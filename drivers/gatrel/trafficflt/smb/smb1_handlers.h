// The SMB1 proxy's command handlers: the rows of the request, response and raw-mode tables
// (smb1_processing.h) and the transaction handlers with their sub-tables.
//
// Decisions: a tree connect always reaches the server; every later request on a tree is checked
// against the share rules ("SMBFolders"); a pipe opened on IPC$ is tracked by its FID and every
// request on it is checked against the pipe rules ("Pipes"); a denied request is answered with
// STATUS_ACCESS_DENIED and never reaches the server. Files on disk shares are not tracked.
//
// Every handler takes the command block and returns an NTSTATUS; all but the raw-mode and
// PROCESS_EXIT ones end with Smb1SrvProxy_CompleteCommand. A row's parameter is a status, an
// SmbLocationSpec, a pointer to an Smb1CreateDescriptor or a pointer to a sub-table.
//
// Kernel mode, up to DISPATCH_LEVEL; one connection's commands run one at a time.
#pragma once

#include "km/types.h"
#include "smb1_processing.h"

// Where an open's name and its response's FID lie.
struct Smb1CreateDescriptor {
  ULONG StringFlags;            // ParseAnyStringToUnicode's flags
  SmbLocationSpec Path;         // the name
  SmbLocationSpec AlignBase;    // what a Unicode name is aligned against
  SmbLocationSpec PathLength;   // a u16 byte length of the name; 0: none (the bytes available)
  SmbLocationSpec ResponseFid;  // the FID in the successful response
};

// One row of a transaction's sub-table, selected by the transaction's sub-command; a row with a
// null handler ends the table.
struct SmbTransSubcommandRow {
  USHORT Subcommand;  // kSmbTransAnySubcommand: any
  NTSTATUS (*Handler)(Smb1CmdCtx* cmd);
  ULONG64 Param;  // as the handler reads it through the command's row parameter
  ULONG64 Flags;  // kSmbTransHaveAll*
};
constexpr USHORT kSmbTransAnySubcommand = 0xFFFF;
constexpr ULONG64 kSmbTransHaveAllParams = 1;  // the whole transaction's parameters are in this message
constexpr ULONG64 kSmbTransHaveAllData = 2;    // its data are

// The statuses the handlers answer with.
constexpr ULONG kSmb1StatusAccessDenied = 0xC0000022;
constexpr ULONG kSmb1StatusNotImplemented = 0xC0000002;

// A row parameter pointing to a sub-table or a descriptor.
inline ULONG64 Smb1RowPointer(const void* pointer) { return reinterpret_cast<ULONG64>(pointer); }

// The pipe check of a pipe name under "Pipes"; a denial (*denied TRUE) schedules
// STATUS_ACCESS_DENIED.
NTSTATUS Smb1_CheckPipeAccess(Smb1CmdCtx* cmd, const UNICODE_STRING* pipe, BOOLEAN* denied);

// ---- Plain commands
NTSTATUS Smb1SrvProxy_Pass(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_SessionSetup_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_SessionSetup_Resp(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_Logoff_Resp(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_TreeConnect_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_TreeConnectAndX_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_TreeConnect_Resp(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_TreeDisconnect_Resp(Smb1CmdCtx* cmd);
// The share check of a request on the header's tree.
NTSTATUS Smb1SrvProxy_SomeOpOnTree_Req(Smb1CmdCtx* cmd);
// COPY and MOVE: the header's tree and the one whose TID the row locates.
NTSTATUS Smb1SrvProxy_SomeOpOnTwoTrees_Req(Smb1CmdCtx* cmd);
// The share check, then on IPC$ the pipe check of the name the row locates.
NTSTATUS Smb1SrvProxy_SomeOpOnName_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_ProcessExit_Resp(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_Open_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_Open_Resp(Smb1CmdCtx* cmd);
// The share check, then on IPC$ the pipe check of the file whose FID the row locates.
NTSTATUS Smb1SrvProxy_SomeOpOnFile_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_Close_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_Close_Resp(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_WriteAndClose_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_CloseAndTreeDisc_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_CloseAndTreeDisc_Resp(Smb1CmdCtx* cmd);
// A refused READ_RAW is answered with a raw frame of no bytes; an allowed one sets the pending read.
NTSTATUS Smb1SrvProxy_ReadRaw_Req(Smb1CmdCtx* cmd);
// A refused WRITE_RAW is answered with a WRITE_COMPLETE error response.
NTSTATUS Smb1SrvProxy_WriteRaw_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_WriteRaw_Resp(Smb1CmdCtx* cmd);
// A failed response reporting a bad UID, TID or FID drops the proxy's context of it.
NTSTATUS Smb1SrvProxy_RemoveContextsUnknownToServer(Smb1CmdCtx* cmd);

// Drops the tree with the TID and its open files; the look-up's status when there is none.
NTSTATUS DisconnectTid(Smb1CmdCtx* cmd, USHORT tid);

// ---- Transactions
// Read the transaction header of the message into the record and validate it (0xE0010002 when
// malformed).
NTSTATUS FillTransReqProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record);
NTSTATUS FillTransRespProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record);
NTSTATUS FillNtTransReqProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record);
NTSTATUS FillNtTransRespProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record);
// The setup words must lie in the parameter words, the parameter and data blocks in the data bytes.
NTSTATUS ValidateTransReqProcessingCtx(Smb1CmdCtx* cmd, Smb1TransRecord* record);
// Runs the row of the sub-table (the command row's parameter) that the record's sub-command selects.
NTSTATUS Trans_Execute_Handlers(Smb1CmdCtx* cmd);
// A transaction on \PIPE\LANMAN: the pipe check of LANMAN only.
NTSTATUS HandleRapTransRequest(Smb1CmdCtx* cmd, UNICODE_STRING* name);
NTSTATUS Smb1SrvProxy_Transact_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_TransactSecondary_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_Transact_Resp(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_NtTransact_Req(Smb1CmdCtx* cmd);
NTSTATUS Smb1SrvProxy_NtTransact_Resp(Smb1CmdCtx* cmd);

// The sub-tables the command tables point to, and the descriptors of the transaction opens.
extern const SmbTransSubcommandRow gSmb1TransactionSubcommands[];
extern const SmbTransSubcommandRow gSmb1Trans2RequestSubcommands[];
extern const SmbTransSubcommandRow gSmb1Trans2ResponseSubcommands[];
extern const SmbTransSubcommandRow gSmb1NtTransactRequestSubcommands[];
extern const SmbTransSubcommandRow gSmb1NtTransactResponseSubcommands[];
extern const Smb1CreateDescriptor gSmb1Trans2Open2Descriptor;
extern const Smb1CreateDescriptor gSmb1NtTransactCreateDescriptor;
