// One reference on a COM object, released when the holder goes.
#pragma once

#include <utility>

namespace um_common {

template <class Interface>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller owns.
  explicit ComRef(Interface* owned) : object_(owned) {}
  ComRef(ComRef&& other) noexcept : object_(other.release()) {}
  ComRef& operator=(ComRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~ComRef() { reset(); }

  Interface* get() const { return object_; }
  Interface* operator->() const { return object_; }
  Interface** put() {
    reset();
    return &object_;
  }
  void reset(Interface* owned = nullptr) {
    if (object_ != nullptr) object_->Release();
    object_ = owned;
  }
  Interface* release() { return std::exchange(object_, nullptr); }

 private:
  Interface* object_ = nullptr;
};

}  // namespace um_common
