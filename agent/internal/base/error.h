// Errors are values: a message and, when the error wraps another one, that
// cause. Nothing here throws; Result<T> carries either a value or an Error.
#ifndef SORIX_AGENT_INTERNAL_BASE_ERROR_H_
#define SORIX_AGENT_INTERNAL_BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace sorix::base {

class Error {
 public:
  // A plain error. `code` is an operating system error number (errno on
  // POSIX, a Win32 error code on Windows) when the error came from the OS,
  // 0 otherwise.
  explicit Error(std::string message, std::int64_t code = 0)
      : message_(std::move(message)), code_(code) {}

  // An error that wraps `cause`: its text is `prefix` followed by the cause's
  // text, and it keeps the cause (and its code) for callers that inspect it.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.message_, cause.code_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  std::int64_t code() const { return code_; }
  // The wrapped error, or nullptr. Valid as long as this Error lives.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::int64_t code_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error: std::expected, except that a Result may not be
// dropped unread. A caller that means to ignore one says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Shorthand for the error side of a Result: `return Fail("sink: closed");`
inline std::unexpected<Error> Fail(std::string message, std::int64_t code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace sorix::base

#endif  // SORIX_AGENT_INTERNAL_BASE_ERROR_H_
