// Scope guards whose owner keeps them through the base class: deleting the guard runs its routine.
//
//   std::unique_ptr<stdex::detail::scope_guard_base> guard(
//       new stdex::detail::scope_guard_impl([] { CoUninitialize(); }));
#pragma once

#include <utility>

namespace stdex::detail {

class scope_guard_base {
 public:
  scope_guard_base() = default;
  virtual ~scope_guard_base() = default;
  scope_guard_base(const scope_guard_base&) = delete;
  scope_guard_base& operator=(const scope_guard_base&) = delete;
};

template <class Routine>
class scope_guard_impl final : public scope_guard_base {
 public:
  explicit scope_guard_impl(Routine routine) : routine_(std::move(routine)) {}
  ~scope_guard_impl() override { routine_(); }

 private:
  Routine routine_;
};

}  // namespace stdex::detail
