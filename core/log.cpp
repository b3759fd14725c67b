// Lines are assembled in a thread-local buffer and written with one write(2) under the lock, so
// that lines of concurrent requests interleave whole. The journal's priority prefix is decided
// once, at the first line: whether standard error is the stream systemd connected.
#include "core/log.h"

#include "core/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {
namespace {

// Built on first use, so a log call made during another file's static initialisation still finds a
// constructed mutex.
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

// write may take only part of the text, so the loop drops what was taken and offers the rest. It
// takes no lock itself: writers to standard error hold logMutex around the call, which keeps a
// line whole even when it needs several writes.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // a closed stream is not our failure to report
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Appends the local time with its trailing space. The microseconds are zero-padded to six digits:
// 1234567 ns gives 1234, printed as ".001234".
void appendDateTime(std::string& out, bool micros) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buf[40];
    const int n = micros
                      ? std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                      local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000)
                      : std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                      local.tm_hour, local.tm_min, local.tm_sec);
    out.append(buf, static_cast<std::size_t>(n));
}

// The syslog priorities the journal reads from a "<N>" line prefix.
enum class Priority : char { Critical = '2', Err = '3', Warning = '4', Info = '6' };

// The variable is inherited even by a process whose standard error was redirected to a file, so
// its presence alone proves nothing. The device and inode it names must both match the open
// descriptor; unset or unparsable text means no prefix.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// Hands out the calling thread's one buffer, emptied but with its capacity kept, so later lines
// seldom allocate. The reference serves one line: the next call on the same thread clears it, so a
// message must not be a view into it.
std::string& lineBuffer(Priority priority) {
    static const bool journal = stderrIsJournal();
    thread_local std::string buf;
    buf.clear();
    if (journal) {
        buf.push_back('<');
        buf.push_back(static_cast<char>(priority));
        buf.push_back('>');
    }
    return buf;
}

void endLine(std::string& line, std::string_view message) {
    line.append(message);
    if (message.empty() || message.back() != '\n')
        line.push_back('\n');
}

// The line is complete before the lock is taken, so threads wait for each other's write but not
// for each other's formatting.
void tagged(Priority priority, std::string_view tag, std::string_view message) {
    std::string& line = lineBuffer(priority);
    appendDateTime(line, false);
    line.append(tag);
    endLine(line, message);
    std::lock_guard lock(logMutex());
    writeAll(STDERR_FILENO, line);
}

void writeLine(std::string& line) {
    std::lock_guard lock(logMutex());
    writeAll(STDERR_FILENO, line);
}

} // namespace

void logLine(std::string_view message) {
    std::string& line = lineBuffer(Priority::Info);
    appendDateTime(line, false);
    endLine(line, message);
    writeLine(line);
}

void logFatal(std::string_view message) {
    std::string& line = lineBuffer(Priority::Critical);
    appendDateTime(line, false);
    endLine(line, message);
    writeLine(line);
    // _Exit runs no static destructors or atexit handlers, so threads still running do not meet
    // destroyed objects. The line needs no flush, having gone out through write.
    std::_Exit(1);
}

void logError(std::string_view message) {
    tagged(Priority::Err, "[Error] ", message);
}

void logInfo(std::string_view message) {
    tagged(Priority::Info, "[Info] ", message);
}

void logRefusal(std::string_view message) {
    tagged(Priority::Critical, "[Fatal] ", message);
    std::_Exit(1);
}

void logWarning(std::string_view file, int lineNumber, std::string_view message) {
    std::string& line = lineBuffer(Priority::Warning);
    appendDateTime(line, true);
    // Keeps only the file name: "core/listener.cpp" becomes "listener.cpp", and a path without a
    // slash is used whole.
    const std::size_t slash = file.rfind('/');
    line.append(slash == std::string_view::npos ? file : file.substr(slash + 1));
    line.push_back(':');
    line.append(std::to_string(lineNumber));
    line.append(": [Warn] ");
    endLine(line, message);
    writeLine(line);
}

void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD changes nothing and fails with EBADF on a closed number, so an open descriptor
        // keeps whatever it is connected to.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open takes the lowest free number, which is this one: the lower ones are open.
        const int opened = ::open("/dev/null", O_RDWR);
        // Should open return another number, the extra descriptor is closed rather than leaked.
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

void writeLogText(std::string_view text) {
    std::lock_guard lock(logMutex());
    writeAll(STDERR_FILENO, text);
}

// Takes no lock, since logMutex orders standard error only.
void writeStdout(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

std::string printable(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendPrintable(out, value);
    return out;
}

// Adds to what out already holds. Bytes named in alsoEscaped go through the same switch as control
// bytes: a double quote listed there comes out as \x22.
void appendPrintable(std::string& out, std::string_view value, std::string_view alsoEscaped) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // The test uses the unsigned value: where char is signed, UTF-8 bytes from 0x80 up would
        // be negative, compare below 0x20 and be escaped.
        if (b >= 0x20 && b != 0x7f && alsoEscaped.find(c) == std::string_view::npos) {
            out.push_back(c);
            continue;
        }
        switch (c) {
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            out.append("\\x");
            appendHexByte(out, b);
        }
    }
}

} // namespace core
