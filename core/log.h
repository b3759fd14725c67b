// The standard log (standard error, local date and time before every line, each line written
// whole with one write under one lock), its fatal call, the warning line, and unbuffered
// single-write lines on standard output. The server's own lines carry a level tag; the plain
// line and the plain fatal call write the program's fixed lines exactly as they are. Under
// systemd (JOURNAL_STREAM names standard error) every line starts with the "<N>" priority that
// the journal reads and strips, so what the journal shows is the line itself.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Writes the prefix and the message, adding a line break unless the message ends with one
// (journal priority: info). For the program's fixed lines; the server's own use a level below.
void logLine(std::string_view message);

// Writes the line as logLine does (journal priority: critical), then ends the process with
// exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// The server's own lines: date, time, "[Error] " or "[Info] ", message (journal priority err
// or info).
void logError(std::string_view message);
void logInfo(std::string_view message);
// A setting refused at start-up: date, time, "[Fatal] ", message; exit status 1.
[[noreturn]] void logRefusal(std::string_view message);

// The warning form: date, time with microseconds, "file:line: ", "[Warn] ", message (journal
// priority: warning).
void logWarning(std::string_view file, int line, std::string_view message);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no socket or file
// the server opens later takes one of their numbers (and receives the banner or the log).
// Call first thing in main.
void guardStandardDescriptors();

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
