// What a test reads of Winsock (um/winsock.h).
#pragma once

namespace um::control {

// The WSAStartup calls of the process that no WSACleanup has ended yet.
unsigned winsock_start_count();

}  // namespace um::control
