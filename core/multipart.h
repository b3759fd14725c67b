// Checking a multipart/form-data body as it is read, before dispatch. No handler uses the form,
// so only whether it parses is kept.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The boundary of a multipart/form-data Content-Type; none for any other type.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Success when the body is a well-formed form with that boundary, else the reason it is not.
Result<void, Error> checkMultipartBody(std::string_view body, std::string_view boundary);

} // namespace core
