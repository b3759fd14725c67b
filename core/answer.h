// Serialising an answer: the status line with its reason phrase, the default header fields
// every answer shares (Date, Content-Type, Content-Length, Connection), and the no-body rules.
#pragma once

#include "core/request_context.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The reason phrase of a status code; "Unknown Status Code" for codes the table lacks.
std::string_view reasonPhrase(int code);

// Whether the answer sends a body: not for HEAD (skip-body), 204, 304 or codes below 200.
bool answerHasBody(const AnswerHead& answer);

// Appends the head of the answer (status line to the empty line) to out, with the Date text
// given. The Content-Length is that of the body (bytes or file).
void appendAnswerHead(const AnswerHead& answer, std::string_view date, std::string& out);

// Writes the head into [out, out + capacity); returns its length, or 0 when it does not fit.
std::size_t writeAnswerHead(const AnswerHead& answer, std::string_view date, char* out,
                            std::size_t capacity);

} // namespace core
