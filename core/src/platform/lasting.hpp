#pragma once
// The one form of a process-wide object: a function-local static, made on
// first use (thread-safe) and, as `Lasting<T>`, never destroyed. Used for
// what detached threads, the failure hook and the crash path may still reach
// while static objects are being destroyed at exit. No heap, so nothing
// leaks and nothing has to be deleted by hand.
#include <new>
#include <utility>

namespace core::platform {

template <class T>
class Lasting {
 public:
  template <class... Args>
  explicit Lasting(Args&&... args) {
    ::new (static_cast<void*>(bytes_)) T(std::forward<Args>(args)...);
  }
  // The object is left in place for the rest of the process.
  ~Lasting() = default;
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(bytes_)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace core::platform
