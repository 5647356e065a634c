// What the endpoint-table routines share with the tables' control: the injected read failures and
// the record of the tables handed out.
#pragma once

#include <vector>

#include "km/types.h"
#include "netio/control/endpoints.h"

namespace netio {

// Takes one injected failure that applies to a read of this kind (kTcp or kUdp); STATUS_SUCCESS
// when none does.
NTSTATUS take_read_failure(control::ReadKind kind);

// Records a table handed out, by its parts (at least one, none null).
void table_handed_out(const std::vector<void*>& parts);
// Forgets a part of a table handed out, the table with its last part; false for a block no table
// handed out holds (freed already, or never ours).
bool forget_table_part(void* part);

}  // namespace netio
