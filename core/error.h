// Error: the one plain error every module returns, a text and, when it is to be answered with
// one, an HTTP status. answerError turns an Error into an answer, and nothing else does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error {
  public:
    Error() = default; // no text: the failure's kind says it all
    // A plain error: answered 500 with the text.
    explicit Error(std::string text) : text_(std::move(text)) {}

    // This error under a prefix; the HTTP status it carries, if any, still counts.
    Error wrap(std::string_view prefix) const {
        Error e(std::string(prefix) + text_);
        e.code_ = code_;
        return e;
    }

    const std::string& text() const& { return text_; }
    std::string text() && { return std::move(text_); }
    // The status it is answered with; none for a plain error (500).
    std::optional<int> httpCode() const { return code_; }

  private:
    friend Error httpError(int code, std::string text);

    std::string text_;
    std::optional<int> code_;
};

// An error answered with this status; its text is the answer's body.
inline Error httpError(int code, std::string text) {
    Error e(std::move(text));
    e.code_ = code;
    return e;
}

} // namespace core
