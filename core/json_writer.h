// Compact JSON output: the string escapes every JSON answer of the server uses.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends the text as a JSON string (quotes included): \" \\ \b \f \n \r \t, other controls as
// \u00xx, < > & as \u003c \u003e \u0026, U+2028/9 escaped, each invalid UTF-8 byte as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// The same escapes without the quotes; escapeDelete also writes DEL as \u007f (for text that
// lands in script code).
void appendJsonStringBody(std::string& out, std::string_view text, bool escapeDelete = false);

} // namespace core
