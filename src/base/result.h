// Error values and the Result type that every unit returns instead of throwing.
//
// An Error carries the message text that callers show (the store's texts reach API clients
// unchanged), a kind that callers branch on (the API picks its reply status by it, in one
// place: api/reply.h) and, where it wraps a system error, that error number as its cause.
// Result<T> uses std::expected's member names so that a later move to C++23 is mechanical.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace base {

// What went wrong, as far as a caller needs to tell failures apart.
enum class ErrorKind {
  kOther,        // none of those below
  kNotFound,     // the named thing does not exist
  kInvalid,      // the request cannot be carried out as given (a malformed name, say)
  kConflict,     // the current state forbids it (a failed precondition)
  kIo,           // the system refused or failed a step; cause() says how
  kTooLarge,     // over a size limit
  kUnavailable,  // a resource is busy or the process is stopping
  kDamaged,      // stored bytes that fail their own checks (a checksum, a length)
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, int cause = 0)
      : message_(std::move(message)), cause_(cause) {}
  Error(ErrorKind kind, std::string message, int cause = 0)
      : message_(std::move(message)), cause_(cause), kind_(kind) {}

  // The full text, for example "failed to read file: read data/a.md: is a directory".
  const std::string& message() const { return message_; }
  // The system error number this error wraps, or 0 when it has no system cause.
  int cause() const { return cause_; }
  ErrorKind kind() const { return kind_; }

  // A new error whose message is prefix + ": " + this message, keeping cause and kind.
  Error wrap(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += message_;
    return Error(kind_, std::move(text), cause_);
  }

 private:
  std::string message_;
  int cause_ = 0;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace base
