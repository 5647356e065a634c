// What the SMB1 command handlers' files (smb1_handlers.cpp, smb1_tree_handlers.cpp,
// smb1_file_handlers.cpp) share: the states of trees and files, and the look-ups of the header's
// ids, the rows' locations and the request contexts (smb1_handler_contexts.cpp).
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"
#include "smb1_handlers.h"

// Tree and file states.
constexpr ULONG kGone = 0;
constexpr ULONG kWaiting = 1;
constexpr ULONG kOpen = 2;

// The first parameter word after the AndX header.
constexpr SmbLocationSpec kParamWord0 = kSmbLocParams << 24;

// Whether the id names nothing (0 or 0xFFFF).
BOOLEAN Smb1NoId(USHORT id);
// The PID of the message's header (PIDHigh, PIDLow).
ULONG Smb1HeaderPid(const Smb1CmdCtx* cmd);
// The u16 at the location.
NTSTATUS Smb1ReadU16(const Smb1CmdCtx* cmd, SmbLocationSpec location, USHORT* value);
// The row's parameter as a location.
SmbLocationSpec Smb1RowLocation(const Smb1CmdCtx* cmd);
// Saves a new request context holding the contexts given (each may be null) for the response.
NTSTATUS Smb1SaveHolding(Smb1CmdCtx* cmd, Smb1SessionCtx* session, Smb1TreeCtx* tree, Smb1FileCtx* file,
                         Smb1ReqCtx** saved = nullptr);
// The loaded request context, with a reference, when it holds the context `holds` looks for:
// STATUS_NOT_FOUND without a loaded context, STATUS_SMB1_NO_SAVED_CONTEXT without the one looked for.
NTSTATUS Smb1LoadedHolding(Smb1CmdCtx* cmd, bool (*holds)(const Smb1ReqCtx*), const char* what, Smb1ReqCtx** out);
// A tree's open files and the tree itself leave the connection.
NTSTATUS Smb1DropTree(Smb1TreeCtx* tree);
// A session's open files and the session itself leave the connection.
NTSTATUS Smb1DropSession(Smb1SessionCtx* session);
