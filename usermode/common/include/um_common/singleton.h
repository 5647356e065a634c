// The process-wide instance of a class (of each module that links this library): built on first
// use with thread-safe one-time initialisation, destroyed at process exit.
#pragma once

namespace stdex {

template <class T>
class singleton : public T {
 public:
  static T& Instance() {
    static singleton instance;
    return instance;
  }

 private:
  singleton() = default;
};

}  // namespace stdex
