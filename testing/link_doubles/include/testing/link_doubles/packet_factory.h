// Gatrel's CreatePreallocatedVconnAppPacketData as the code of a test executable linking
// np_testing_packet_factory sees it: the routine's packets, or a test's factory's while one is in
// place (a block of another length than asked, say).
#pragma once

#include "km/status.h"
#include "km/types.h"
#include "vconn/vconn.h"

namespace packet_factory_double {

using Factory = NTSTATUS (*)(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet);

// Gatrel's routine itself, for a test's factory to build on.
NTSTATUS create_packet(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet);

// Packets come from `factory` while this lives; one at a time.
class InPlace {
 public:
  explicit InPlace(Factory factory);
  ~InPlace();
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
};

}  // namespace packet_factory_double
