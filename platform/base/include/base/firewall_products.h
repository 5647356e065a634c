// The firewall products registered with Windows Firewall (um/netfw.h): one list shared by every
// process through a shared-state file (base/shared_state.h), so that a product's service, the
// tools (fwctl, nphost) and tests see the same registrations. Any thread.
//
// The file is UTF-8 text, one registration a line, ended by a line feed:
//
//   <id> <owner pid> <categories> <display name>
//
// with the categories as ascending numbers joined by ',' ("-" for none); the name is the rest of
// the line. A registration lasts while its owner process runs: readers skip those of ended
// processes and every change drops them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::firewall {

// Where a process finds the list when nothing else chose it.
inline constexpr char kProductListVariable[] = "NP_FIREWALL_PRODUCTS";

struct Registration {
  uint64_t id = 0;
  int64_t owner = 0;
  std::vector<int> categories;
  std::string name;

  bool operator==(const Registration&) const = default;
};

// A list file that does not parse; what() names the line.
class MalformedList : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pure: text in, registrations out (in file order), or MalformedList.
std::vector<Registration> parse_list(std::string_view text);
std::string format_list(const std::vector<Registration>& registrations);
// The categories as the list writes them: "0,2", or "-" for none.
std::string category_text(const std::vector<int>& categories);

class ProductList {
 public:
  explicit ProductList(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& path() const noexcept { return file_; }

  // The registrations of running processes, oldest first.
  std::vector<Registration> entries() const;
  // Adds a registration of the calling process and returns its id, never handed out before. A name holding a line
  // feed, or categories outside 0..3: std::invalid_argument, nothing added.
  uint64_t add(const std::string& name, const std::vector<int>& categories) const;
  // Removes the registration; false when it was not listed.
  bool remove(uint64_t id) const;

 private:
  std::filesystem::path file_;
};

}  // namespace platform::firewall
