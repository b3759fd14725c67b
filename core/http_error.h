// The error values every module returns. An Error may carry an HTTP status (it is, or wraps, an
// HttpError); answerError turns one into an answer, and nothing else does.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// An error with an HTTP status; its message is also its text.
struct HttpError {
    int code = 500;
    std::string message;
};

class Error {
  public:
    // A plain error: answered 500 with the text.
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(HttpError e) : text_(std::move(e.message)), code_(e.code) {}

    // Wraps this error under a prefix; the HTTP status it carries, if any, still counts.
    Error wrap(std::string_view prefix) const {
        Error e(std::string(prefix) + text_);
        e.code_ = code_;
        return e;
    }

    const std::string& text() const& { return text_; }
    std::string text() && { return std::move(text_); }
    // The status of the HttpError this error is or wraps; none for a plain error.
    std::optional<int> httpCode() const { return code_; }

  private:
    std::string text_;
    std::optional<int> code_;
};

// The result of an operation with nothing else to return: empty on success, else the error.
// It reads like an optional error (default, {} or std::nullopt is success; true when it holds an
// error), and as a [[nodiscard]] type it cannot be dropped unread.
class [[nodiscard]] MaybeError {
  public:
    MaybeError() = default;
    MaybeError(std::nullopt_t) {}
    MaybeError(Error error) : error_(std::move(error)) {}
    MaybeError(HttpError error) : error_(Error(std::move(error))) {}

    bool has_value() const { return error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    Error& value() & {
        assert(has_value() && "value() of a success");
        return *error_;
    }
    const Error& value() const& {
        assert(has_value() && "value() of a success");
        return *error_;
    }
    Error&& value() && {
        assert(has_value() && "value() of a success");
        return std::move(*error_);
    }
    Error& operator*() & { return value(); }
    const Error& operator*() const& { return value(); }
    Error&& operator*() && { return std::move(*this).value(); }
    Error* operator->() { return &value(); }
    const Error* operator->() const { return &value(); }

  private:
    std::optional<Error> error_;
};

} // namespace core
