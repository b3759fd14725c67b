/*
 * Forks and execs the server with its output streams redirected to files, then learns everything
 * about it by polling: the port from the banner, log text by re-reading the files, and the exit
 * through waitpid. The polling waits go through eventually(). A child can be reaped once only, so
 * waitExit, alive and kill share reaped_ and leave the pid alone once it is set. On the client
 * side, bytes gather in pending_ until parseAnswer finds a whole answer at the front, and just the
 * bytes it used are removed, so what follows stays for the next read.
 */
#include "tests/support/server_process.h"

#include "core/text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace {

// mkdtemp writes the chosen name over the six X's in the string's own buffer, so pattern is the
// path of the new directory afterwards. Empty when the directory cannot be made.
std::string makeTempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/quorvane-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

} // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further line feed nl is npos, and nl - at is a count so large that substr
        // stops at the end of the text. "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a".
        const std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

std::string failureLine(const std::string& log, std::string_view marker) {
    for (const std::string& line : splitLines(log)) {
        const std::size_t at = line.find("Get \"");
        // The marker counts only from the "Get" on, so a line that holds it earlier, in a prefix,
        // does not match.
        if (at != std::string::npos && line.find(marker, at) != std::string::npos)
            return line.substr(at);
    }
    return "";
}

// The i / 4096 term moves the alphabet on by one more letter at each page boundary: byte 4095 is
// 'n' and byte 4096 is 'p', where a plain cycle would have 'o'. Page starts thereby differ over 26
// pages in a row, so a swapped page shows.
std::string patternedBytes(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    return s;
}

std::string upstreamFixture(std::string_view name) {
    std::ifstream in(sourceDir() + "/tests/fixtures/upstream/" + std::string(name),
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sourceDir() {
    return QUORVANE_SOURCE_DIR;
}

std::unique_ptr<ServerProcess> ServerProcess::start(ServerOptions options) {
    std::unique_ptr<ServerProcess> p(new ServerProcess());
    if (options.workdir.empty()) {
        p->workdir_ = makeTempDir();
        p->ownsWorkdir_ = true;
    } else {
        p->workdir_ = options.workdir;
    }
    // The logs get a directory of their own, apart from the working directory, so the server does
    // not find them among its files and the destructor can remove them even when the caller owns
    // the working directory.
    const std::string logs = makeTempDir();
    p->stdoutPath_ = logs + "/stdout";
    p->stderrPath_ = logs + "/stderr";

    bool portSet = false;
    for (const auto& [k, v] : options.env)
        portSet = portSet || k == "PORT";
    if (!portSet)
        options.env.emplace_back("PORT", "0");

    const pid_t pid = ::fork();
    // The child leaves this branch by exec or _exit alone, so it never returns into the test
    // program. Its setpgid makes it the leader of a new process group, which lets kill() reach
    // whatever it starts as well. A failed chdir or exec shows as exit status 127.
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(p->workdir_.c_str()) != 0)
            ::_exit(127);
        const int out = ::open(p->stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(p->stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // Removal comes before setting, so a name in both lists ends up set; among duplicates in
        // env the last one wins.
        for (const auto& name : options.unset)
            ::unsetenv(name.c_str());
        for (const auto& [k, v] : options.env)
            ::setenv(k.c_str(), v.c_str(), 1);
        if (options.shellPrefix.empty()) {
            ::execl(QUORVANE_BINARY, QUORVANE_BINARY, static_cast<char*>(nullptr));
        } else {
            // The exec makes the server replace the shell and keep its pid, so pid_ names the
            // server itself, and limits set by the prefix carry over to it.
            const std::string cmd = options.shellPrefix + " exec " + QUORVANE_BINARY;
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    p->pid_ = pid;
    if (!options.waitForBanner)
        return p;
    const std::string marker = "http://127.0.0.1:";
    const bool up = eventually(
        [&] {
            const std::string out = p->stdoutText();
            const std::size_t at = out.find(marker);
            if (at == std::string::npos)
                return false;
            const std::size_t start = at + marker.size();
            std::size_t end = start;
            while (end < out.size() && out[end] >= '0' && out[end] <= '9')
                ++end;
            // Digits that reach the end of the text may be a half-written port: "80" could be the
            // start of "8080". The port is taken only once some other character follows it.
            if (end == start || end == out.size())
                return false;
            p->port_ = std::atoi(out.substr(start, end - start).c_str());
            return true;
        },
        20s);
    // A missing banner still yields an object, with port 0, so the test can look at the output and
    // the exit status.
    if (!up)
        p->port_ = 0;
    return p;
}

// The process is ended first, so that it no longer writes into the directories being removed. A
// working directory given by the caller stays.
ServerProcess::~ServerProcess() {
    kill();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(stdoutPath_).parent_path(), ec);
    if (ownsWorkdir_)
        std::filesystem::remove_all(workdir_, ec);
}

std::string ServerProcess::stdoutText() const {
    return readFile(stdoutPath_);
}
std::string ServerProcess::stderrText() const {
    return readFile(stderrPath_);
}

bool ServerProcess::waitForStdout(std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
    return eventually([&] { return stdoutText().find(needle) != std::string::npos; }, timeout);
}

bool ServerProcess::waitForStderr(std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
    return eventually([&] { return stderrText().find(needle) != std::string::npos; }, timeout);
}

// Gives none as well when the process was already reaped, by an earlier call, alive() or kill().
// Death by a signal is reported as a shell does, 128 plus the signal number: SIGKILL (9) gives
// 137.
std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    if (reaped_)
        return std::nullopt;
    int status = 0;
    std::optional<int> code;
    eventually(
        [&] {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            return false;
        },
        timeout);
    return code;
}

// Finding the process ended also reaps it and drops its status, so a waitExit afterwards returns
// none. Call waitExit first where the status matters.
bool ServerProcess::alive() {
    if (reaped_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void ServerProcess::kill() {
    // The pid check matters: with -1, as after a failed fork, kill would signal every process the
    // user may signal, and with 0 the test's own group.
    if (reaped_ || pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

std::optional<std::string> Answer::header(std::string_view name) const {
    for (const auto& [k, v] : fields) {
        if (core::equalsNoCase(k, name))
            return v;
    }
    return std::nullopt;
}

// Example: "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" has its empty line found at 34, so the
// body starts at 38 and 40 is returned. An incomplete answer may leave out partly filled; use it
// only when a count comes back.
std::optional<std::size_t> parseAnswer(std::string_view bytes, Answer& out, bool headRequest,
                                       bool bodyToEnd) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    out = Answer{};
    out.head = std::string(bytes.substr(0, end + 4));
    // Keeps the last field's own "\r\n", so each line in the loop below has an end to find and the
    // loop stops exactly at empty.
    std::string_view lines = bytes.substr(0, end + 2);
    const std::size_t first = lines.find("\r\n");
    const std::string_view statusLine = lines.substr(0, first);
    if (statusLine.size() >= 12)
        out.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    lines.remove_prefix(first + 2);
    while (!lines.empty()) {
        const std::size_t eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        lines.remove_prefix(eol + 2);
    }
    std::size_t used = end + 4;
    // These answers carry no body even when they state a Content-Length, so waiting for one would
    // never finish.
    const bool noBody = headRequest || out.status == 204 || out.status == 304 || out.status < 200;
    if (noBody)
        return used;
    if (const auto length = out.header("Content-Length")) {
        const std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
        if (bytes.size() < used + n)
            return std::nullopt;
        out.body = std::string(bytes.substr(used, n));
        return used + n;
    }
    if (bodyToEnd) {
        out.body = std::string(bytes.substr(used));
        return bytes.size();
    }
    // Neither a length nor the end to go by, as with chunked framing: the head alone is the
    // answer, and the bytes behind it stay unused.
    return used;
}

Client::Client(int port, const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Small writes go out at once instead of waiting to be joined, so a request sent in pieces
    // leaves in pieces.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
    close();
}

void Client::abort() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void Client::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close do nothing, so the destructor cannot close a descriptor number that has
    // since been given to something else.
    fd_ = -1;
}

bool Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed peer into an error return; the default SIGPIPE would end the test program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Client::readSome(std::chrono::milliseconds timeout) {
    if (eof_ || fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // True here means only that more may still come, not that bytes arrived. A receive error
    // below, such as a reset, counts as the end of the stream.
    if (r <= 0)
        return true;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<Answer> Client::readAnswer(bool headRequest, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Answer a;
        // Parsing comes before reading and before the deadline check, so an answer already pending
        // from an earlier read is returned without touching the socket.
        if (auto used = parseAnswer(pending_, a, headRequest, eof_)) {
            pending_.erase(0, *used);
            return a;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        if (!readSome(std::min<std::chrono::milliseconds>(left, 100ms)) && eof_) {
            Answer b;
            if (auto used = parseAnswer(pending_, b, headRequest, true)) {
                pending_.erase(0, *used);
                return b;
            }
            return std::nullopt;
        }
    }
}

std::string Client::readToClose(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < until)
        readSome(50ms);
    std::string out;
    out.swap(pending_);
    return out;
}

// Bytes that arrive while waiting are kept in pending_, so they can still be read afterwards.
bool Client::waitClosed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < until)
        readSome(50ms);
    return eof_;
}

std::optional<Answer> fetch(int port, std::string_view request, bool headRequest,
                            std::chrono::milliseconds timeout) {
    Client c(port);
    if (!c.connected() || !c.send(request))
        return std::nullopt;
    return c.readAnswer(headRequest, timeout);
}

// Each extra field must bring its own line end, as in "Accept: text/html\r\n", since the "\r\n"
// added last is the empty line that ends the head.
std::optional<Answer> get(int port, std::string_view target, std::string_view extraFields) {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    request.append(extraFields);
    request.append("\r\n");
    return fetch(port, request);
}

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view relative, std::string_view content) const {
    // The name must not begin with a slash: joining an absolute path would drop the scratch
    // directory and write outside it.
    const std::filesystem::path p = std::filesystem::path(path_) / std::string(relative);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // counts and a zero timeout still asks once.
    return ready();
}

int adminPort(const ServerProcess& server) {
    const std::string marker = "/metrics on http://";
    if (!server.waitForStderr(marker))
        return 0;
    const std::string err = server.stderrText();
    const std::size_t at = err.find(marker);
    const std::string address = err.substr(at, err.find('\n', at) - at);
    return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

} // namespace testsupport
