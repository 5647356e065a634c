// nphost: Corbel's state and statistics record, asked for through its export as the user-mode side
// asks for it, and printed decoded.
#pragma once

#include "host/driver_image.h"

namespace nphost {

// Calls CommonDrv_GetStateAndStats with a buffer large enough for the whole record and prints its
// status, the size it reports and the record's lines (state_record_text.h). What the record says
// depends only on the drivers' state, not on the time of day: its times are the policy's. False
// when the call fails.
bool report_state_record(const DriverImage& corbel);

}  // namespace nphost
