#pragma once
// Result<T, E>: the value of an operation that can fail, carried to the caller.
//
//   Result<std::string> readAll(int fd);
//   Result<void> writeConfig(...) {
//     auto text = TRY(readAll(fd));      // returns the error to our caller
//     ...
//     return {};
//   }
//
// The error type defaults to `Error`, a small value that names the failing call
// and carries its errno (or a message). `TRY` propagates an error, `CO_TRY` does
// the same inside a coroutine, `MUST` is for what truly cannot fail (it aborts).
//
// Thread safety: a plain value; as safe as its T and E.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnel::base {

// An I/O failure: the call that failed and its errno, or a message of our own.
class Error {
 public:
  // The failing call and errno, e.g. fromErrno("open", ENOENT).
  static Error fromErrno(std::string_view call, int code);
  // A failure that no errno describes (a bad file format, a refused peer).
  static Error fromMessage(std::string message);

  const std::string& call() const { return call_; }
  int code() const { return code_; }
  // "open: No such file or directory", or the message itself.
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Error(std::string call, int code, std::string message)
      : call_(std::move(call)), code_(code), message_(std::move(message)) {}
  std::string call_;
  int code_ = 0;
  std::string message_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "Result needs distinct value and error types");

 public:
  Result(const T& value) : storage_(std::in_place_index<0>, value) {}  // NOLINT
  Result(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(const E& error) : storage_(std::in_place_index<1>, error) {}  // NOLINT
  Result(E&& error) : storage_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_constructible_v<E, U &&>)
  Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool isOk() const { return storage_.index() == 0; }
  bool isError() const { return storage_.index() == 1; }

  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  T releaseValue() { return std::get<0>(std::move(storage_)); }

  const E& error() const { return std::get<1>(storage_); }
  E releaseError() { return std::get<1>(std::move(storage_)); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;  // success
  Result(const E& error) : error_(error) {}  // NOLINT
  Result(E&& error) : error_(std::move(error)) {}  // NOLINT

  bool isOk() const { return !error_.has_value(); }
  bool isError() const { return error_.has_value(); }
  void value() const {}
  void releaseValue() {}
  const E& error() const { return *error_; }
  E releaseError() { return std::move(*error_); }

  bool operator==(const Result&) const = default;

 private:
  // Optional rather than a default-built E: error types such as Error have no
  // default value, and success must not need one.
  std::optional<E> error_;
};

namespace detail {
[[noreturn]] void mustFailed(const char* expression, const char* file, int line);
}  // namespace detail

}  // namespace varnel::base

// Evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value. Do not put a co_await inside (GCC 12 crashes).
#define TRY(expression)                                         \
  ({                                                            \
    auto&& varnelTry_ = (expression);                           \
    if (varnelTry_.isError()) return varnelTry_.releaseError(); \
    varnelTry_.releaseValue();                                  \
  })

// TRY for coroutines: co_returns the error.
#define CO_TRY(expression)                                         \
  ({                                                               \
    auto&& varnelTry_ = (expression);                              \
    if (varnelTry_.isError()) co_return varnelTry_.releaseError(); \
    varnelTry_.releaseValue();                                     \
  })

// For results that cannot fail unless an internal invariant is broken.
#define MUST(expression)                                                                     \
  ({                                                                                         \
    auto&& varnelMust_ = (expression);                                                       \
    if (varnelMust_.isError())                                                               \
      ::varnel::base::detail::mustFailed(#expression, __FILE__, __LINE__);                   \
    varnelMust_.releaseValue();                                                              \
  })
