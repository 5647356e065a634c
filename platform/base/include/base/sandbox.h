// The file sandbox: where Windows paths of drivers and programs land on the Linux host.
// Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// Maps a Windows path to a file below `root`: "C:\dir\f.txt" becomes root/c/dir/f.txt.
// Accepted forms, prefixes compared case-insensitively:
//   C:\...   \??\C:\...   \DosDevices\C:\...   \\?\C:\...   \SystemRoot\... (= C:\Windows\...)
// and a share's files, \\server\share\... (also after those prefixes as UNC\server\share\...), which
// land in root/unc/server/share/...; ".." never climbs out of the share.
// Windows compares file names case-insensitively, so every component (the drive letter too) is
// lower-cased with lower_case(): "C:\Dir\F.TXT" and "c:\dir\f.txt" reach one file.
// '/' separates like '\', runs of separators count as one, "." is dropped and ".." removes the
// component before it, all lexically. nullopt for anything else: a relative or drive-relative
// path ("dir\f", "C:f"), ".." above the drive root, NUL, control characters or <>:"|?* in a name,
// or an unpaired surrogate (it has no Linux spelling). The mapping never leaves the root; links
// that something else placed inside the root are the file system's business.
class FileSandbox {
 public:
  explicit FileSandbox(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::optional<std::filesystem::path> map(std::u16string_view windows_path) const;

 private:
  std::optional<std::filesystem::path> map_share(std::u16string_view share_path) const;

  std::filesystem::path root_;  // absolute and lexically normal
};

// The sandbox of this process. Setting it again replaces it; holders of the old one keep a valid
// object. sandbox() throws std::logic_error until a root is set: a program or test that touches
// files chooses where they go.
void set_sandbox_root(std::filesystem::path root);
std::shared_ptr<const FileSandbox> sandbox();

}  // namespace platform
