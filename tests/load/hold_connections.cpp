// Opens COUNT connections to a server, has one request answered on each, then holds them idle
// until its standard input closes. Source addresses rotate over the given 127.0.0.x list, since
// one source address has only about 28 000 ephemeral ports towards one server port.
//   hold_connections --port P --count N [--sources 127.0.0.2,127.0.0.3] [--in-flight K]
// Prints "ready OPEN FAILED" once every connection has its answer or has failed. Every REFRESH
// seconds (default 30) each held connection asks again, so the server's idle limit (75 s)
// cannot close it during a long run; at the end it prints "lost N": connections found closed.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Phase { Connecting, Reading, Held, Failed };

struct Slot {
    int fd = -1;
    Phase phase = Phase::Connecting;
    std::string in;
};

bool answerComplete(const std::string& in) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    const std::size_t at = in.find("Content-Length: ");
    const long length = at < end ? std::atol(in.c_str() + at + 16) : 0;
    return in.size() >= end + 4 + static_cast<std::size_t>(length);
}

struct Options {
    int port = 0;
    long count = 0;
    int inFlightLimit = 512;
    int refreshSeconds = 30;
    std::vector<std::string> sources = {"127.0.0.2"};
};

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at)
            items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--port")
            o.port = std::atoi(argv[i + 1]);
        else if (flag == "--count")
            o.count = std::atol(argv[i + 1]);
        else if (flag == "--refresh")
            o.refreshSeconds = std::atoi(argv[i + 1]);
        else if (flag == "--in-flight")
            o.inFlightLimit = std::atoi(argv[i + 1]);
        else if (flag == "--sources")
            o.sources = splitList(argv[i + 1]);
    }
    return o;
}

// Drains what the last refresh brought; false when the server has closed the connection.
bool drain(int fd) {
    char sink[4096];
    for (;;) {
        const ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r > 0)
            continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

class Holder {
  public:
    explicit Holder(const Options& options)
        : options_(options), slots_(static_cast<std::size_t>(options.count)),
          ep_(::epoll_create1(0)) {}

    // Opens every connection and reads one answer on each; gives up on the rest after thirty
    // quiet seconds (the server stopped answering).
    void openAll() {
        startMore();
        std::vector<epoll_event> events(1024);
        int quietRounds = 0;
        while (held_ + failed_ < options_.count) {
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 1000);
            if (n <= 0) {
                if (++quietRounds >= 30)
                    break;
                continue;
            }
            quietRounds = 0;
            for (int e = 0; e < n; ++e)
                onEvent(events[static_cast<std::size_t>(e)].data.u64);
            startMore();
        }
    }

    // Asks again on every held connection each refresh until standard input closes; returns
    // how many were found closed by then.
    long holdUntilInputCloses() {
        for (;;) {
            pollfd in{0, POLLIN, 0};
            const int r = ::poll(&in, 1, options_.refreshSeconds * 1000);
            if (r > 0) {
                char line[16];
                if (::read(0, line, sizeof line) <= 0)
                    break;
                continue;
            }
            for (Slot& s : slots_) {
                if (s.phase == Phase::Held && drain(s.fd))
                    ::send(s.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
            }
        }
        long lost = 0;
        for (Slot& s : slots_) {
            if (s.phase == Phase::Held && !drain(s.fd))
                ++lost;
        }
        return lost;
    }

    long held() const { return held_; }

  private:
    static constexpr std::string_view kRequest =
        "GET /getroute HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    void fail(Slot& s) {
        ::close(s.fd);
        s.fd = -1;
        s.phase = Phase::Failed;
        ++failed_;
        --inFlight_;
    }

    // A bounded number of handshakes in flight keeps the listen backlog from overflowing,
    // which would cost a one-second SYN retry per dropped connection.
    void startMore() {
        while (started_ < options_.count && inFlight_ < options_.inFlightLimit) {
            const auto index = static_cast<std::size_t>(started_);
            Slot& s = slots_[index];
            const std::string& source = options_.sources[index % options_.sources.size()];
            ++started_;
            ++inFlight_;
            s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const int one = 1;
            ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(static_cast<std::uint16_t>(options_.port));
            remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                (::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
                 errno != EINPROGRESS)) {
                fail(s);
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u64 = index;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
        }
    }

    void onEvent(std::uint64_t index) {
        Slot& s = slots_[index];
        if (s.phase == Phase::Connecting)
            sendRequest(s, index);
        else if (s.phase == Phase::Reading)
            readAnswer(s);
    }

    void sendRequest(Slot& s, std::uint64_t index) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(s.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(kRequest.size())) {
            fail(s);
            return;
        }
        s.phase = Phase::Reading;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = index;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
    }

    void readAnswer(Slot& s) {
        char buf[4096];
        const ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EAGAIN)
            return;
        if (r <= 0) {
            fail(s);
            return;
        }
        s.in.append(buf, static_cast<std::size_t>(r));
        if (!answerComplete(s.in))
            return;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
        s.phase = Phase::Held;
        std::string().swap(s.in);
        ++held_;
        --inFlight_;
    }

    const Options& options_;
    std::vector<Slot> slots_;
    int ep_;
    long started_ = 0;
    long held_ = 0;
    long failed_ = 0;
    long inFlight_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    if (options.port == 0 || options.count <= 0 || options.sources.empty()) {
        std::fprintf(stderr, "usage: hold_connections --port P --count N [--sources A,B] "
                             "[--in-flight K]\n");
        return 2;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (static_cast<rlim_t>(options.count) + 32 > lim.rlim_cur) {
        std::fprintf(stderr, "hold_connections: %ld connections exceed the open-file limit %lu\n",
                     options.count, static_cast<unsigned long>(lim.rlim_cur));
        return 2;
    }
    Holder holder(options);
    holder.openAll();
    std::printf("ready %ld %ld\n", holder.held(), options.count - holder.held());
    std::fflush(stdout);
    std::printf("lost %ld\n", holder.holdUntilInputCloses());
    return 0;
}
