#pragma once

// A shared handle to a service that is never empty. A service the program can run without (analytics, the
// updater, notices, ...) declares its null object, whose operations do nothing and answer their "nothing" form;
// an empty pointer handed to a Service becomes that null object. So no caller can call through an empty handle,
// and none has to remember a check.
//
// T declares `static std::shared_ptr<T> null_object();`, answering one shared instance for the whole process.

#include <concepts>
#include <cstddef>
#include <memory>
#include <utility>

namespace desktop_core::util::service {

template <class T>
concept HasNullObject = requires {
  { T::null_object() } -> std::convertible_to<std::shared_ptr<T>>;
};

template <class T>
  requires HasNullObject<T>
class Service {
 public:
  // The null object.
  Service() : ptr_(T::null_object()) {}
  Service(std::nullptr_t) : Service() {}
  // Implicit on purpose: handing in an empty pointer is how a caller says "none".
  template <class U>
    requires std::convertible_to<U*, T*>
  Service(std::shared_ptr<U> ptr) : ptr_(ptr ? std::shared_ptr<T>(std::move(ptr)) : T::null_object()) {}
  // A handle to a base interface from a handle to a derived one.
  template <class U>
    requires(std::convertible_to<U*, T*> && !std::same_as<U, T>)
  Service(const Service<U>& other) : ptr_(other.shared()) {}

  T* operator->() const noexcept { return ptr_.get(); }
  T& operator*() const noexcept { return *ptr_; }
  // Never empty.
  const std::shared_ptr<T>& shared() const noexcept { return ptr_; }
  // Whether this is the null object, for the few places where the absence itself is visible (a log line, a
  // setting shown to the user).
  bool is_null() const { return ptr_ == T::null_object(); }

 private:
  std::shared_ptr<T> ptr_;
};

// The shared null object of T, made on first use and kept for the life of the process.
template <class T, class Null>
std::shared_ptr<T> shared_null() {
  static const std::shared_ptr<T> instance = std::make_shared<Null>();
  return instance;
}

}  // namespace desktop_core::util::service
