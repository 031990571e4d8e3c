// A scope guard: runs a callable when the scope ends unless released. Lets
// functions free and close on every early return without goto chains.
#pragma once

#include <utility>

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : fn_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }
  // Ownership moved elsewhere: the callable will not run.
  void release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <typename F>
[[nodiscard]] ScopeExit<F> on_scope_exit(F f) {
  return ScopeExit<F>(std::move(f));
}
