// What the stream-handler benchmarks share: the FFStream of an outbound connection between two
// other hosts (10.0.0.1:40000 to 192.0.2.7:80 over TCP) that a handler's callbacks are given.
#pragma once

#include <cstring>

#include "corbel/net_addr.h"
#include "km/status.h"
#include "trafficflt/ff_stream.h"

namespace bench_support {

struct BenchHandlerStream {
  FFStream base;

  static NTSTATUS get_param(FFStream*, ULONG id, ULONG64 size, PVOID buffer) {
    if (id == kFFStreamParamIsInbound && size == 1) {
      *static_cast<UCHAR*>(buffer) = 0;
      return STATUS_SUCCESS;
    }
    if ((id == kFFStreamParamLocalAddr || id == kFFStreamParamRemoteAddr) && size == sizeof(NetAddr)) {
      NetAddr address = {};
      address.family = kNetAddrFamilyIPv4;
      address.protocol = 6;
      address.address[0] = id == kFFStreamParamLocalAddr ? 1 : 7;
      address.address[3] = id == kFFStreamParamLocalAddr ? 10 : 192;
      address.port = id == kFFStreamParamLocalAddr ? 40000 : 80;
      std::memcpy(buffer, &address, sizeof(address));
      return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
  }
  static NTSTATUS inject(FFStream*, const FFDataChunk*) { return STATUS_SUCCESS; }
};

inline constexpr FFStreamOps kBenchHandlerStreamOps = {BenchHandlerStream::get_param, BenchHandlerStream::inject};

}  // namespace bench_support
