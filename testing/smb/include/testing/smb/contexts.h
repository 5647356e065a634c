// A connection's SMB contexts as text, for assertions on what each list holds: every context with
// its key, state and reference count, nested under the list that holds it, and for each request
// the keys of the contexts it carries ("-" for none).
//
// SMB2:
//   session 0x5 refs=1
//     tree 0x7 refs=1 ipc=0
//       file [0x1, 0x2] refs=2
//   request 9 refs=1 session=- tree=- file=[0x1, 0x2]
// SMB1 (a file shows under its session with its process id, and by FID under its tree):
//   session uid=5 state=0 refs=1
//     file fid=3 pid=0x10002 state=2 refs=2
//   tree tid=7 state=2 refs=1 ipc=1 files=3
//   request mid=9 pid=0x10002 refs=1 session=5 tree=- file=-
// Lines end with a line feed; lists are walked in their order.
#pragma once

#include <string>

#include "smb1_contexts.h"
#include "smb2_contexts.h"

namespace smb_testing {

std::string dump_contexts(Smb2ConnCtx* conn);
std::string dump_contexts(Smb1ConnCtx* conn);

// The object's reference count.
LONG refs_of(PVOID ctx);

}  // namespace smb_testing
