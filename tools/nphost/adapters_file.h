// The adapters file nphost reads (--adapters): the LAN connections, WAN links and RAS lists that
// adapters.h registers and pushes.
//
// The file (see examples/adapters/base.txt) holds one entry a line, fields separated by "|":
//
//   lan | <connection GUID> | <hardware address> | <media status>
//   wan | <remote hardware address> | <local hardware address> | <registration name>
//   ras | <push: 1 or 2> | <RAS connection GUID> | <name> | <string>
//
// GUIDs are braced as the registry writes them; hardware addresses are 1 to 32 bytes of two hex
// digits each, separated by "-" or ":"; a WAN link's two addresses have one length.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "km/types.h"

namespace nphost {

struct LanAdapter {
  GUID guid = {};
  std::vector<UCHAR> address;
  UCHAR status = 0;
};

struct WanLink {
  std::vector<UCHAR> remote;
  std::vector<UCHAR> local;
  std::u16string name;
};

struct RasEntry {
  GUID guid = {};
  std::u16string name;
  std::u16string string;
};

struct AdaptersFile {
  std::vector<LanAdapter> lans;
  std::vector<WanLink> wans;
  std::vector<RasEntry> first_ras_list;
  std::vector<RasEntry> second_ras_list;
};

// The file's entries; std::runtime_error naming the file, the line and the fault.
AdaptersFile read_adapters(const std::filesystem::path& file);

}  // namespace nphost
