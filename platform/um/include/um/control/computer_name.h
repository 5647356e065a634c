// What a test or program sets of the computer's names (um/computer_name.h). The host's names are
// its host name up to the first dot, and that in upper case cut to 15 characters.
#pragma once

#include <optional>
#include <string_view>

#include "um/types.h"

namespace um::control {

// The DNS host name and the NetBIOS name, which is `netbios_name` or else the DNS host name, in
// either case its ASCII letters in upper case and cut to 15 characters. Returns false, changing
// nothing, for an empty name.
bool set_computer_name(std::u16string_view dns_host_name, std::optional<std::u16string_view> netbios_name = {});

// GetComputerNameExW of the format fails with `error` from now on.
void fail_computer_name(int format, DWORD error);

// The host's names again, and no failures.
void reset_computer_name();

}  // namespace um::control
