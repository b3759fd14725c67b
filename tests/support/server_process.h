// Test support: the real server binary started in a scratch working directory with a chosen
// environment, and a small blocking HTTP/1.1 client over loopback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testsupport {

using namespace std::chrono_literals;

struct ServerOptions {
    // Working directory of the server (its ./dist is looked up there); empty: a new temp dir.
    std::string workdir;
    // Set in the environment (PORT defaults to "0", the port is read from the banner).
    std::vector<std::pair<std::string, std::string>> env;
    // Variables removed from the environment.
    std::vector<std::string> unset;
    // Runs the server under this shell prefix, e.g. "ulimit -n 64;" (empty: exec directly).
    std::string shellPrefix;
    // Wait for the banner before returning (off for tests of start-up failures).
    bool waitForBanner = true;
};

class ServerProcess {
  public:
    // Starts the binary; with waitForBanner, waits (up to 20 s) until the banner shows the port.
    static std::unique_ptr<ServerProcess> start(ServerOptions options = {});
    ~ServerProcess();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& workdir() const { return workdir_; }
    // What the server has written so far.
    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until the stream holds the needle; false on time-out.
    bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;
    bool waitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;
    // Waits for the process to end by itself; its exit status, or none on time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
    // Whether the process is still running.
    bool alive();
    void kill();

  private:
    ServerProcess() = default;
    pid_t pid_ = -1;
    int port_ = 0;
    bool reaped_ = false;
    bool ownsWorkdir_ = false;
    std::string workdir_;
    std::string stdoutPath_;
    std::string stderrPath_;
};

// A parsed answer.
struct Answer {
    int status = 0;
    std::string head; // status line and fields, up to and including the empty line
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::optional<std::string> header(std::string_view name) const; // first field of that name
};

// Parses one answer from the front of bytes (the body by Content-Length, or until the end when
// there is none and bodyToEnd). Returns the bytes used, or none when the answer is incomplete.
std::optional<std::size_t> parseAnswer(std::string_view bytes, Answer& out, bool headRequest,
                                       bool bodyToEnd = false);

// A loopback TCP connection with blocking reads under a deadline.
class Client {
  public:
    explicit Client(int port, const char* address = "127.0.0.1");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes);
    // Reads what arrives within the timeout (appending to the pending bytes); false when the
    // peer has closed and nothing more can come.
    bool readSome(std::chrono::milliseconds timeout);
    // Reads until one whole answer is pending and takes it; none on time-out or close.
    std::optional<Answer> readAnswer(bool headRequest = false,
                                     std::chrono::milliseconds timeout = 5s);
    // Reads until the peer closes (or the timeout); returns everything not yet taken.
    std::string readToClose(std::chrono::milliseconds timeout = 5s);
    // True when the peer has closed the connection (within the timeout).
    bool waitClosed(std::chrono::milliseconds timeout = 2s);
    void close();
    // Closes with a reset (SO_LINGER 0), as a client that crashes or gives up does.
    void abort();
    std::string& pending() { return pending_; }

  private:
    int fd_ = -1;
    bool eof_ = false;
    std::string pending_;
};

// One request on a new connection; the answer, or none.
std::optional<Answer> fetch(int port, std::string_view request, bool headRequest = false,
                            std::chrono::milliseconds timeout = 5s);
// "GET target HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n" on a new connection.
std::optional<Answer> get(int port, std::string_view target, std::string_view extraFields = {});

// A scratch directory removed with its content at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Writes a file (parents created) relative to the directory.
    void write(std::string_view relative, std::string_view content) const;
    std::string file(std::string_view relative) const {
        return path_ + "/" + std::string(relative);
    }

  private:
    std::string path_;
};

// The repository's source directory, for fixtures.
std::string sourceDir();
// The bytes of tests/fixtures/upstream/NAME; empty when there is no such file.
std::string upstreamFixture(std::string_view name);

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// The text's lines without their line feeds (a last line without one counts too).
std::vector<std::string> splitLines(const std::string& text);
// The failed upstream call a log tells of whose line holds marker: the line from its "Get \""
// on; empty when there is none.
std::string failureLine(const std::string& log, std::string_view marker);
// size bytes of letters in a pattern that does not repeat within a 4096-byte page, so that
// a misplaced or lost slice of a large body shows.
std::string patternedBytes(std::size_t size);

// Polls ready every 10 ms until it holds or timeout passes; returns its last answer.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// The admin port from the start-up line "admin: /healthz and /metrics on http://HOST:PORT";
// 0 when the line does not come.
int adminPort(const ServerProcess& server);

} // namespace testsupport
