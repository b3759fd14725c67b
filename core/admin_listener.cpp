// Blocking sockets with poll deadlines on one thread: the admin port answers a monitor and a
// scraper, not the public, so one connection at a time is plenty and keeps it simple.
#include "core/admin_listener.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace core {
namespace {

// Bounds the wait for a request head, and separately each wait in sendAll for room in the socket's
// send buffer.
constexpr int kHeadDeadlineMs = 2000;
// Tested before a read, so a head may grow past it by up to one 2048-byte buffer before the
// connection is dropped without an answer.
constexpr std::size_t kHeadLimit = 8192;

// A page may return a status outside this list; it then goes out with its own number and the word
// "Error".
std::string reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Sends from the front of data and cuts off what the kernel took, so a partial send resumes at the
// next byte. Errors are not reported: the caller closes the connection either way.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a client that has gone into an EPIPE error; without it
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The client socket is non-blocking, so EAGAIN means its send buffer is full. Poll
            // waits for room, and a timeout abandons the rest of the answer.
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, kHeadDeadlineMs) > 0)
                    continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string addressText(const sockaddr_storage& address) {
    // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminator, so the buffer serves
    // IPv4 too.
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
        // The brackets keep the address's own colons apart from the one before the port, giving
        // the form parseAdminAddress reads.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6.sin6_port));
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a4.sin_port));
}

} // namespace

Result<AdminEndpoint, std::string> parseAdminAddress(std::string_view text) {
    const std::string quoted = "ADMIN_ADDRESS: \"" + std::string(text) + "\" ";
    // The last colon splits host from port, so "[::1]:9100" gives "[::1]" and "9100". An
    // unbracketed "::1:9100" gives the host "::1", which the IPv4 branch then refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size())
        return unexpected(quoted + "needs an address and a port, such as 127.0.0.1:9100");
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // All three tests are needed: ec catches text without leading digits and values too big for
    // unsigned, end catches trailing text as in "9100x", and the last catches numbers such as
    // 70000 that would be cut to 16 bits by the casts below.
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return unexpected(quoted + "has a port that is not a number from 0 to 65535");

    AdminEndpoint endpoint;
    endpoint.text.assign(text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string literal(host.substr(1, host.size() - 2));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, literal.c_str(), &a6.sin6_addr) != 1)
            return unexpected(quoted + "is not an IPv4 or IPv6 address with a port");
        const bool mapped4 = IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr) && a6.sin6_addr.s6_addr[12] == 127;
        endpoint.loopback = IN6_IS_ADDR_LOOPBACK(&a6.sin6_addr) || mapped4;
        std::memcpy(&endpoint.address, &a6, sizeof a6);
        endpoint.length = sizeof a6;
        return endpoint;
    }
    const std::string literal(host);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, literal.c_str(), &a4.sin_addr) != 1)
        return unexpected(quoted + "is not an IPv4 or IPv6 address with a port");
    endpoint.loopback = (ntohl(a4.sin_addr.s_addr) >> 24) == 127;
    std::memcpy(&endpoint.address, &a4, sizeof a4);
    endpoint.length = sizeof a4;
    return endpoint;
}

Result<std::unique_ptr<AdminListener>, std::string>
AdminListener::open(const AdminEndpoint& endpoint, Pages pages) {
    const auto fail = [&](int err) {
        return unexpected("ADMIN_ADDRESS: cannot listen on " + endpoint.text + ": " +
                          std::strerror(err));
    };
    const int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0 ||
        ::listen(fd, 64) != 0) {
        // Saved first because close may overwrite errno, and the message must give the reason bind
        // or listen failed.
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // Asks the kernel for the address, since with port 0 the real port is known only after bind.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // From here the listener owns both descriptors and closes them in its destructor.
    return std::make_unique<AdminListener>(fd, wake, addressText(bound), std::move(pages));
}

AdminListener::AdminListener(int fd, int wakeFd, std::string bound, Pages pages)
    : fd_(fd), wakeFd_(wakeFd), bound_(std::move(bound)), pages_(std::move(pages)) {}

AdminListener::~AdminListener() {
    // A listener that was never started has no thread to wake or join. Otherwise the join must
    // come before the closes, because run still polls both descriptors; it can wait for a
    // connection being served to finish.
    if (thread_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_->join();
    }
    ::close(fd_);
    ::close(wakeFd_);
}

void AdminListener::start() {
    thread_ = std::make_unique<std::thread>([this] { run(); });
}

void AdminListener::run() {
    for (;;) {
        pollfd waits[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so a stop wins over connections still pending.
        // The eventfd is not read, as the loop ends here.
        if (waits[1].revents != 0)
            return;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            // Out of descriptors: wait a little rather than spin on the pending connection.
            if (errno == EMFILE || errno == ENFILE)
                ::poll(nullptr, 0, 100);
            continue;
        }
        serveOne(client);
        ::close(client);
    }
}

void AdminListener::serveOne(int fd) {
    std::string head;
    char buf[2048];
    // One deadline for the whole head, so a client that trickles bytes cannot hold the port.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadDeadlineMs);
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        if (head.size() > kHeadLimit)
            return;
        // Recomputed on each turn, so the reads share one allowance: after 1500 ms of trickled
        // bytes the next poll waits at most 500 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // The request line: METHOD SP TARGET SP VERSION.
    const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
    // For "GET /metrics?x=1 HTTP/1.1" sp1 is 3 and sp2 is 16; the target is the 12 characters
    // between them, and cutting at "?" leaves "/metrics".
    const std::size_t sp1 = line.find(' ');
    // Without a first space the search is skipped, because npos + 1 wraps to 0 and would start
    // again at the front of the line.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    AdminAnswer answer;
    bool headOnly = false;
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        answer = {400, "text/plain; charset=utf-8", "Bad Request\n"};
    } else {
        const std::string_view method = line.substr(0, sp1);
        std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        path = path.substr(0, path.find_first_of("?#"));
        headOnly = method == "HEAD";
        if (method != "GET" && !headOnly)
            answer = {405, "text/plain; charset=utf-8", "Method Not Allowed\n"};
        else
            answer = pages_(path);
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                      reasonPhrase(answer.status) + "\r\nContent-Type: " + answer.contentType +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    // HTTP requires a 405 answer to list the methods that are allowed.
    if (answer.status == 405)
        out.append("Allow: GET, HEAD\r\n");
    out.append("\r\n");
    // For HEAD the body is left out, while the Content-Length above still gives the size a GET
    // would have had.
    if (!headOnly)
        out.append(answer.body);
    sendAll(fd, out);
    ::shutdown(fd, SHUT_WR);
}

} // namespace core
