// Error values that cross component boundaries: a message plus its chain of
// causes, outermost first. Exceptions stay inside the component that throws.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> c) : message(std::move(msg)), causes(std::move(c)) {}

  // Wraps this error under a new message; the old message becomes the first cause.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // "<strerror text> (os error N)".
  static Error os(int errnum);
  static std::string os_text(int errnum);

  // The report both programs print:
  //   Error: <message>
  //
  //   Caused by:
  //       <cause>           (one cause)
  //       0: <outer>        (two or more, index right-aligned in 5 columns)
  std::string report() const;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quarn
