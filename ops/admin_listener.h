// The admin listener: a small HTTP/1.1 server on a port of its own, on a thread of its own, so
// that health probes and metric scrapes never queue behind the public traffic and never touch
// the loop threads. It serves its connections side by side, each with its own deadline, reads
// heads with core's parser and writes answers with core's writer; each connection gets one
// answer and is closed.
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

struct AdminAnswer {
    int status = 200;
    std::string contentType = std::string(core::kPlainTextType);
    std::string body;
};

// How the listener guards itself against clients that hold connections open.
struct AdminLimits {
    // A client has this long from its connect to the end of its answer being sent.
    std::chrono::milliseconds deadline{2000};
    // Connections served at once; a new one beyond it closes the oldest, so a fresh probe is
    // always served whoever holds the others.
    std::size_t connections = 64;
};

class AdminListener {
  public:
    // Builds the answer for a GET or HEAD of the path (the query is cut off). Runs on the
    // listener's thread.
    using Pages = std::function<AdminAnswer(std::string_view path)>;

    // Binds and listens; error: "ADMIN_ADDRESS: cannot listen on ADDRESS: reason".
    [[nodiscard]] static core::Result<std::unique_ptr<AdminListener>, core::Error>
    open(const AdminEndpoint& endpoint, Pages pages, AdminLimits limits = {});
    // Stops the thread and closes every socket.
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    // The address actually bound, "127.0.0.1:9100" or "[::1]:9100".
    const std::string& boundAddress() const { return bound_; }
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
    AdminLimits limits_;
    std::atomic<int> asked_{0}; // kStopListening, kQuit: what the wake-up means
    std::unique_ptr<std::thread> thread_;
};

} // namespace ops
