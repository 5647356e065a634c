// A connection's SMB contexts as text.

#include "testing/smb/contexts.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/objects.h"

namespace smb_testing {

namespace {

// The items of the list in its order.
template <typename T>
std::vector<T*> items_of(ObjList* list) {
  // A null list yields an empty vector; otherwise ForEachObjListItem's callback appends each item
  // to the vector passed as its context and always returns STATUS_SUCCESS.
  std::vector<T*> items;
  if (list == nullptr) return items;
  ForEachObjListItem(
      list,
      [](PVOID item, PVOID context) -> NTSTATUS {
        static_cast<std::vector<T*>*>(context)->push_back(static_cast<T*>(item));
        return STATUS_SUCCESS;
      },
      &items);
  return items;
}

// The format attribute lets the compiler check the arguments against the format; output past 255
// characters is cut off by vsnprintf, which ends the buffer with a terminator.
__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char buffer[256];
  std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  return buffer;
}

// With %#llx a zero prints as "0" without the prefix, so the IDs {1, 2} give "[0x1, 0x2]" while
// {0, 2} give "[0, 0x2]".
std::string file_id_text(const Smb2FileId& id) {
  return printed("[%#llx, %#llx]", static_cast<unsigned long long>(id.Persistent),
                 static_cast<unsigned long long>(id.Volatile));
}

}  // namespace

// Reads the count field of the header that obj_header gives for the context.
LONG refs_of(PVOID ctx) { return obj_header(ctx)->count; }

std::string dump_contexts(Smb2ConnCtx* conn) {
  std::string text;
  // Sessions, their trees and each tree's files are nested by indentation; the requests follow at
  // the top level after all sessions.
  for (Smb2SessionCtx* session : items_of<Smb2SessionCtx>(conn->Sessions)) {
    text += printed("session %#llx refs=%d\n", static_cast<unsigned long long>(session->SessionId), refs_of(session));
    for (Smb2TreeCtx* tree : items_of<Smb2TreeCtx>(session->Trees)) {
      text += printed("  tree %#x refs=%d ipc=%u\n", tree->TreeId, refs_of(tree), tree->IsIpc);
      for (Smb2FileCtx* file : items_of<Smb2FileCtx>(tree->Files)) {
        text += "    file " + file_id_text(file->FileId) + printed(" refs=%d\n", refs_of(file));
      }
    }
  }
  for (Smb2ReqCtx* request : items_of<Smb2ReqCtx>(conn->Requests)) {
    text += printed("request %llu refs=%d session=", static_cast<unsigned long long>(request->MessageId),
                    refs_of(request));
    // Each reference a request carries prints "-" when it is null, otherwise the key in the same
    // form its own list line uses.
    text += request->Session == nullptr ? "-"
                                        : printed("%#llx", static_cast<unsigned long long>(request->Session->SessionId));
    text += " tree=" + (request->Tree == nullptr ? std::string("-") : printed("%#x", request->Tree->TreeId));
    text += " file=" + (request->File == nullptr ? std::string("-") : file_id_text(request->File->FileId)) + "\n";
  }
  return text;
}

std::string dump_contexts(Smb1ConnCtx* conn) {
  std::string text;
  // Here files show under their session with pid and state, and they show again further down as
  // bare FIDs under their tree.
  for (Smb1SessionCtx* session : items_of<Smb1SessionCtx>(conn->Sessions)) {
    text += printed("session uid=%u state=%u refs=%d\n", session->Uid, session->State, refs_of(session));
    for (Smb1FileCtx* file : items_of<Smb1FileCtx>(session->Files)) {
      text += printed("  file fid=%u pid=%#x state=%u refs=%d\n", file->Fid, file->Pid, file->State, refs_of(file));
    }
  }
  for (Smb1TreeCtx* tree : items_of<Smb1TreeCtx>(conn->Trees)) {
    std::string fids;
    // FIDs are joined by commas with no leading comma, so files 3 then 4 give "3,4"; a tree with
    // no files prints "-".
    for (Smb1FileCtx* file : items_of<Smb1FileCtx>(tree->Files)) fids += printed(fids.empty() ? "%u" : ",%u", file->Fid);
    text += printed("tree tid=%u state=%u refs=%d ipc=%u files=%s\n", tree->Tid, tree->State, refs_of(tree),
                    tree->IsIpc, fids.empty() ? "-" : fids.c_str());
  }
  for (Smb1ReqCtx* request : items_of<Smb1ReqCtx>(conn->Requests)) {
    text += printed("request mid=%u pid=%#x refs=%d session=", request->Mid, request->Pid, refs_of(request));
    // SMB1 keys print in decimal through to_string, unlike SMB2's session and tree IDs, which
    // print in hex.
    text += request->Session == nullptr ? "-" : std::to_string(request->Session->Uid);
    text += " tree=" + (request->Tree == nullptr ? std::string("-") : std::to_string(request->Tree->Tid));
    text += " file=" + (request->File == nullptr ? std::string("-") : std::to_string(request->File->Fid)) + "\n";
  }
  return text;
}

}  // namespace smb_testing
