// A driver's shared library, loaded the way the system loads a kernel image: its exports are
// looked up by name, and it is unloaded when the image goes away.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace nphost {

class DriverImage {
 public:
  explicit DriverImage(const std::filesystem::path& file);
  ~DriverImage();
  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  // The export `name`, or a std::runtime_error naming what is missing.
  template <typename Routine>
  Routine* routine(const char* name) const {
    return reinterpret_cast<Routine*>(lookup(name));
  }

  // The export `name`, or null when the image has none.
  template <typename Routine>
  Routine* routine_if_exported(const char* name) const {
    return reinterpret_cast<Routine*>(find(name));
  }

  const std::string& name() const { return name_; }

  // Leaves the image mapped at destruction: a driver that could not be unloaded still runs code
  // from it.
  void pin() { pinned_ = true; }

 private:
  void* lookup(const char* name) const;
  void* find(const char* name) const;
  void* handle_;
  std::string name_;
  bool pinned_ = false;
};

}  // namespace nphost
