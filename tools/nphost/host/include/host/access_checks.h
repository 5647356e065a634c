// nphost's example access checks: the users whose access tokens an outside driver would push, the
// security associations that carry them as peer users (associations.h), and checks of the active
// configuration's access rules for them, through Config_AccessRule_Check (by
// token) and Config_AccessRule_CheckEx (with the token's record), each printed with its verdict,
// its report flag and the identifier of the rule that decided. A decision whose rule asks for a
// report goes to Report_Access as the filter driver would hand it; after the audit writer's period
// the lines of the audit file ("AuditFile", in the sandbox) are printed (component 1, when
// installed, prints the messages as they come). The list comes from access_check_list.h.
#pragma once

#include <string>

#include "host/driver_image.h"
#include "inputs/access_check_list.h"

namespace nphost {

// 16 identifier bytes in GUID notation, as Corbel's log lines print them.
std::string guid_text(const UCHAR* bytes);

// Pushes the users' tokens and the associations, runs every check both ways and prints the
// answers, reports the decisions whose rules ask for it, then clears the associations, deletes the
// tokens and prints the audit file's lines.
// False when a step failed.
bool run_access_checks(const DriverImage& corbel, const AccessCheckList& list);

}  // namespace nphost
