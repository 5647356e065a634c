// The SMB processors' stream handlers, which the gate (smb_srv_proxy.h) puts in its two protocol
// slots: "SMB1" (smb1_handler) and "smb2_handler". Neither is registered itself; what they do to a
// stream is the component's own business.
//
// Kernel mode, up to DISPATCH_LEVEL; one stream's calls come one at a time.
#pragma once

#include "trafficflt/ff_traffic.h"

extern const FFStreamHandler smb1_handler;
extern const FFStreamHandler smb2_handler;
