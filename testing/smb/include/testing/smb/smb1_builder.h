// The SMB1 message builder (tools/smb_messages) under the tests' namespace.
#pragma once

#include "smb_messages/smb1_builder.h"

namespace smb_testing {

using smb_messages::nt_create_andx_response_42;
using smb_messages::oem_string;
using smb_messages::smb1_block;
using smb_messages::smb1_header;
using smb_messages::smb1_message;
using smb_messages::Smb1Block;
using smb_messages::Smb1Header;
using smb_messages::u16;
using smb_messages::u32;
using smb_messages::unicode_string;

}  // namespace smb_testing
