// The admin listener: a small HTTP/1.1 server on a port of its own, on a thread of its own, so
// that health probes and metric scrapes never queue behind the public traffic and never touch
// the loop threads. Each connection gets one answer and is closed; a client has two seconds to
// send its request head.
#pragma once

#include "core/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace core {

// An address to listen on: an IPv4 or IPv6 literal and a port.
struct AdminEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool loopback = false;
    std::string text; // as given
};

// Parses "127.0.0.1:9100" or "[::1]:9100" (port 0: the system picks one). Error: the variable's
// name and what is wrong ("ADMIN_ADDRESS: ...").
[[nodiscard]] Result<AdminEndpoint, std::string> parseAdminAddress(std::string_view text);

struct AdminAnswer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

class AdminListener {
  public:
    // Builds the answer for a GET or HEAD of the path (the query is cut off). Runs on the
    // listener's thread.
    using Pages = std::function<AdminAnswer(std::string_view path)>;

    // Binds and listens; error: "ADMIN_ADDRESS: cannot listen on ADDRESS: reason".
    [[nodiscard]] static Result<std::unique_ptr<AdminListener>, std::string>
    open(const AdminEndpoint& endpoint, Pages pages);
    // Stops the thread and closes the socket.
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    // The address actually bound, "127.0.0.1:9100" or "[::1]:9100".
    const std::string& boundAddress() const { return bound_; }
    // Starts answering on a thread of its own.
    void start();

    AdminListener(int fd, int wakeFd, std::string bound, Pages pages);

  private:
    void run();
    void serveOne(int fd);

    int fd_;
    int wakeFd_; // an eventfd that the destructor signals
    std::string bound_;
    Pages pages_;
    std::unique_ptr<std::thread> thread_;
};

} // namespace core
