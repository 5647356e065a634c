/*
 * Loads a driver image as a shared library, with all symbols bound at load and kept local to it.
 * Exports are resolved by name, and the image is closed on destruction unless pinned. find returns
 * null for a missing export, while lookup throws naming the image and the symbol.
 */
#include "host/driver_image.h"

#include <dlfcn.h>

namespace nphost {

DriverImage::DriverImage(const std::filesystem::path& file)
    : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)), name_(file.filename().string()) {
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load ") + file.string() + ": " + dlerror());
}

DriverImage::~DriverImage() {
  // A pinned image stays mapped after its DriverImage is gone.
  if (!pinned_) dlclose(handle_);
}

void* DriverImage::find(const char* name) const { return dlsym(handle_, name); }

void* DriverImage::lookup(const char* name) const {
  void* address = find(name);
  if (address == nullptr) throw std::runtime_error(name_ + " does not export " + name);
  return address;
}

}  // namespace nphost
