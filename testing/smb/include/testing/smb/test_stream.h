// A stream for the SMB handlers' tests: it answers the direction and both addresses as the test
// sets them, or fails each query with the status the test gives; it may lack get_param or
// inject_data_item altogether; what is injected through it is recorded chunk by chunk (and, per
// direction, in the framework harness's StreamRecord).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "corbel/net_addr.h"
#include "km/status.h"
#include "km/types.h"
#include "testing/stream_harness/stream_record.h"
#include "trafficflt/ff_stream.h"

namespace smb_testing {

// One injected chunk: its direction, flags and bytes.
struct InjectedChunk {
  UCHAR in;
  ULONG flags;
  std::string bytes;
};

// A counted view of the characters (the string must outlive it).
UNICODE_STRING unicode_view(std::u16string& text);

class SmbTestStream {
 public:
  // An inbound stream from `remote` to the server at `local`.
  SmbTestStream(const NetAddr& local, const NetAddr& remote, bool inbound = true);
  SmbTestStream(const SmbTestStream&) = delete;
  SmbTestStream& operator=(const SmbTestStream&) = delete;

  FFStream* stream() { return &object_.base; }

  // The query of `id` answers `status` from now on (STATUS_SUCCESS: the value again).
  void fail_query(ULONG id, NTSTATUS status);
  // A stream without the operation.
  void lack_get_param();
  void lack_inject();
  // What inject_data_item answers (after recording).
  void fail_injections_with(NTSTATUS status) { inject_status_ = status; }

  // How often `id` was asked for.
  int queries(ULONG id) const;
  const std::vector<InjectedChunk>& injected() const { return injected_; }
  stream_testing::StreamRecord& record() { return record_; }

  bool inbound;
  NetAddr local;
  NetAddr remote;

 private:
  struct Object {
    FFStream base;
    SmbTestStream* self;
  };
  static SmbTestStream* of(FFStream* stream) { return reinterpret_cast<Object*>(stream)->self; }
  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer);
  static NTSTATUS inject_data_item(FFStream* stream, const FFDataChunk* chunk);
  void set_ops();

  Object object_;
  FFStreamOps ops_;
  bool has_get_param_ = true;
  bool has_inject_ = true;
  std::map<ULONG, NTSTATUS> failures_;
  std::map<ULONG, int> queries_;
  std::vector<InjectedChunk> injected_;
  stream_testing::StreamRecord record_;
  NTSTATUS inject_status_ = STATUS_SUCCESS;
};

}  // namespace smb_testing
