// The standard log (standard error, local date and time before every line, each line written
// whole with one write under one lock), its fatal call, the warning line, and unbuffered
// single-write lines on standard output.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Writes the prefix and the message, adding a line break unless the message ends with one.
void logLine(std::string_view message);

// Writes the line as logLine does, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// The warning form: date, time with microseconds, "file:line: ", "[Warn] ", message.
void logWarning(std::string_view file, int line, std::string_view message);

// Writes text that holds whole lines to standard error under the log's lock, so that no log
// line lands inside it (the access log's batches when it goes to standard error).
void writeLogText(std::string_view text);

// One write of the text to standard output, with no prefix and no buffering.
void writeStdout(std::string_view text);

// Client-controlled text made safe for a one-line log entry: control bytes become \n, \r, \t
// or \xHH (and a backslash stays as is); everything else, UTF-8 included, is unchanged.
std::string printable(std::string_view value);
// Appends value as printable() gives it, with the bytes of alsoEscaped written as \xHH too.
void appendPrintable(std::string& out, std::string_view value, std::string_view alsoEscaped = {});

} // namespace core
