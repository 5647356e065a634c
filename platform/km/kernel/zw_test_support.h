// For the tests of the Zw routines: counted names, object attributes and handles that close
// themselves, so a failed assertion leaks nothing into the kernel fixture's leak check.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "km/object.h"
#include "km/status.h"

namespace km::testing_support {

inline UNICODE_STRING counted(std::u16string_view text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

// An object name as the Zw routines take it. It stays where it is made, since the attributes
// point at its string.
class ObjectName {
 public:
  explicit ObjectName(std::u16string_view text, HANDLE root = nullptr) : text_(text), string_(counted(text_)) {
    InitializeObjectAttributes(&attributes_, &string_, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  }
  ObjectName(const ObjectName&) = delete;
  ObjectName& operator=(const ObjectName&) = delete;
  POBJECT_ATTRIBUTES get() { return &attributes_; }

 private:
  std::u16string text_;
  UNICODE_STRING string_;
  OBJECT_ATTRIBUTES attributes_;
};

struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  PHANDLE out() { return &value; }
  NTSTATUS close() {
    const NTSTATUS status = value == nullptr ? STATUS_SUCCESS : ZwClose(value);
    value = nullptr;
    return status;
  }
};

// A name for the running test's own registry key or sandbox directory, unique in this process
// and among processes running side by side.
inline std::string unique_test_name(std::string_view prefix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      std::string(prefix) + "-" + test->test_suite_name() + "-" + test->name() + "-" + std::to_string(::getpid());
  for (char& c : name) {
    if (c == '/') c = '_';  // parameterized tests have slashes in their names
  }
  return name;
}

}  // namespace km::testing_support
