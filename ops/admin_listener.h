// The admin listener: a small HTTP/1.1 server on a port of its own, on a thread of its own, so
// that health probes and metric scrapes never queue behind the public traffic and never touch
// the loop threads. It serves its connections side by side, each with its own deadline, reads
// heads with core's parser and writes answers with core's writer; each connection gets one
// answer and is closed. It also answers a balancer's agent check: one line in, one line out.
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "core/text.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace ops {

// An address to listen on: an IPv4 or IPv6 literal and a port.
struct AdminEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool loopback = false;
    std::string text; // as given
};

// Parses "127.0.0.1:9100" or "[::1]:9100" (port 0: the system picks one). Error: the variable's
// name and what is wrong ("ADMIN_ADDRESS: ...").
[[nodiscard]] core::Result<AdminEndpoint, core::Error> parseAdminAddress(std::string_view text);

// The weight the agent check gives for a loop lag, in percent: 100 up to 20 ms, then falling
// as 20 ms over the lag (40 ms: 50, 200 ms: 10), never below 1. A loop that runs its timers
// late runs its requests as late, so a balancer weighting by it sends such an instance about
// as much as it can answer in time.
[[nodiscard]] int agentWeight(std::chrono::microseconds lag);

// The agent check's line: "drain" once the stop has begun, "down" when the page cannot be
// served, else "up N%" with agentWeight of the lag.
[[nodiscard]] std::string agentLine(bool draining, bool pageDown, std::chrono::microseconds lag);

struct AdminAnswer {
    int status = 200;
    std::string contentType = std::string(core::kPlainTextType);
    std::string body;
};

// How the listener guards itself against clients that hold connections open.
struct AdminLimits {
    // A client has this long from its connect to the end of its answer being sent.
    std::chrono::milliseconds deadline{2000};
    // Connections served at once. A new connection is read as it is accepted, so a probe that
    // sent its request with its connect is answered without taking a place; one that must
    // wait takes a place, and beyond the limit closes the oldest, which has been read before.
    // At most a quarter of the places are taken in one round, so a new connection is polled
    // a few times before the newer ones can push it out.
    std::size_t connections = 64;
    // How long open() tries a taken address again: an instance that is stopping lets go of it
    // within milliseconds of its signal, and its replacement may already be starting.
    std::chrono::milliseconds bindRetry{0};
};

class AdminListener {
  public:
    // Builds the answer for a GET or HEAD of the path (the query is cut off). Runs on the
    // listener's thread.
    using Pages = std::function<AdminAnswer(std::string_view path)>;
    // The line that answers a balancer's agent check ("up 80%", "drain", "down"), without its
    // line end. Runs on the listener's thread.
    using Agent = std::function<std::string()>;

    // Binds and listens, trying a taken address again for limits.bindRetry; error:
    // "ADMIN_ADDRESS: cannot listen on ADDRESS: reason".
    [[nodiscard]] static core::Result<std::unique_ptr<AdminListener>, core::Error>
    open(const AdminEndpoint& endpoint, Pages pages, AdminLimits limits = {});
    // Stops the thread and closes every socket.
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    // The address actually bound, "127.0.0.1:9100" or "[::1]:9100".
    const std::string& boundAddress() const { return bound_; }
    // Answers a connection whose first line is "agent" (LF or CRLF) with the agent's line and
    // closes it; without an agent that line is refused as a bad head. Call before start().
    void answerAgent(Agent agent) { agent_ = std::move(agent); }
    // Starts answering on a thread of its own.
    void start();
    // Closes the listening socket, so that another process may bind the address; connections
    // already accepted are still answered. Safe from any thread.
    void stopListening();

    struct Sockets {
        int listenFd = -1;
        int wakeFd = -1; // an eventfd: stopListening and the destructor signal it
    };
    AdminListener(Sockets sockets, std::string bound, Pages pages, AdminLimits limits);

  private:
    void run();

    Sockets sockets_;
    std::string bound_;
    Pages pages_;
    Agent agent_;
    AdminLimits limits_;
    std::atomic<int> asked_{0}; // kStopListening, kQuit: what the wake-up means
    std::unique_ptr<std::thread> thread_;
};

} // namespace ops
