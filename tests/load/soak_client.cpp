// The soak load client: many keep-alive connections on a few epoll threads, each sending
// pipelined batches of mixed requests and checking every answer (status, framing, body) against
// what that request must get. Connections are dropped and reopened now and then, and the
// requests that close a connection (bad ones) end their batch.
//   soak_client --port P --requests N [--connections C] [--threads T] [--depth D]
//               [--dist DIR] [--fixtures DIR] [--upstream-permille K] [--seed S]
// Prints one summary line; exits 1 when any answer was unexpected.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One kind of request: the bytes to send, the answer that must come back and its share of the mix.
// Workers on several threads use the same objects, so everything but the learned body and the
// counter must stay unchanged once they run. The mutex and the atomic rule out copying and moving,
// which is why makeKinds puts each one on the heap.
struct Kind {
    std::string name;
    std::string request;
    int status;
    std::optional<std::string> body; // exact body, when known
    bool learnBody = false;          // the first answer's body becomes the expected one
    bool head = false;               // HEAD: no body follows
    bool closes = false;             // the server answers and closes
    // A share relative to the sum of the weights in use, not a percentage; Worker::pick draws by
    // it.
    int weight = 0;
    std::mutex learnMutex;
    std::optional<std::string> learned; // guarded by learnMutex
    std::atomic<long> count{0};
};

struct Options {
    int port = 0;
    // A threshold for starting batches: one already begun is queued to its end, so the number sent
    // can finish a little higher.
    long requests = 1000000;
    int connections = 256;
    int threads = 4;
    int depth = 8;
    // Thousandths of the mix that the two upstream kinds take together; zero or less leaves them
    // out.
    int upstreamPermille = 5;
    unsigned seed = 1;
    std::string dist;
    std::string fixtures;
    // When set, kinds whose name doesn't contain this text are removed before the workers start.
    std::string only;
};

// gIssued grows when a request is queued and gChecked when its answer is compared, so a gap
// between them at the end means requests that got no checked answer. That gap alone makes the run
// fail.
std::atomic<long> gIssued{0};
std::atomic<long> gChecked{0};
std::atomic<long> gErrors{0};
std::atomic<long> gConnects{0};
std::mutex gErrorMutex;
std::vector<std::string> gErrorSamples; // guarded by gErrorMutex

// The counter takes in every failure while the samples stop at 20, so a server that fails
// throughout can't fill the memory or the terminal.
void error(std::string text) {
    ++gErrors;
    std::lock_guard<std::mutex> lock(gErrorMutex);
    if (gErrorSamples.size() < 20)
        gErrorSamples.push_back(std::move(text));
}

// No value means the file couldn't be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string get(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: soak\r\n\r\n";
}

// Builds the request mix. Names serve the error texts and the --only filter; weights decide how
// often a kind is drawn. Kinds with neither a body nor learnBody have just their status and close
// header checked.
std::vector<std::unique_ptr<Kind>> makeKinds(const Options& o) {
    std::vector<std::unique_ptr<Kind>> kinds;
    // Returns a reference to the heap object, which stays valid as the vector grows, so a call can
    // set one more field in the same statement.
    const auto add = [&](std::string name, std::string request, int status, int weight) -> Kind& {
        kinds.push_back(std::make_unique<Kind>());
        Kind& k = *kinds.back();
        k.name = std::move(name);
        k.request = std::move(request);
        k.status = status;
        k.weight = weight;
        return k;
    };
    add("placeholder", get("/getroute"), 200, 150).body = "{}";
    add("placeholder query", get("/getnews?q=soak&n=1"), 200, 50).body = "{}";
    add("placeholder HEAD", get("/getservice", "HEAD"), 200, 30).head = true;
    add("dummy record", get("/gettrains"), 200, 40);
    add("next-train dummy", get("/getnexttraintimes?from=KGX"), 200, 20);
    add("not found", get("/no/such/file.txt"), 404, 60).body = "Cannot GET /no/such/file.txt";
    add("not allowed", get("/getroute", "POST"), 405, 30);
    // The page's text isn't known here, so the first answer sets it and later ones must match.
    add("index page", get("/"), 200, 120).learnBody = true;
    add("index page HEAD", get("/", "HEAD"), 200, 20).head = true;
    // The file's own bytes are the expected body. A file that can't be read drops its kind from
    // the mix instead of counting as an error.
    if (auto small = readFile(o.dist + "/soak-small.txt"))
        add("static small", get("/soak-small.txt"), 200, 200).body = *small;
    if (auto script = readFile(o.dist + "/app.js"))
        add("static script", get("/app.js"), 200, 100).body = *script;
    if (auto style = readFile(o.dist + "/style.css"))
        add("static style", get("/style.css"), 200, 60).body = *style;
    if (auto large = readFile(o.dist + "/soak-large.bin"))
        add("static large", get("/soak-large.bin"), 200, 10).body = *large;
    add("static missing, passed on", get("/missing.css"), 404, 20);
    // The method is refused but the connection must stay open, so the server has to consume the
    // chunks, extension included. Leftover bytes would be taken for the next pipelined request.
    add("chunked body",
        "POST /getroute HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n0\r\n\r\n",
        405, 20);
    // Bad requests: each is answered and closes its connection.
    add("bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, 8).closes = true;
    add("bad chunk size",
        "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400, 4)
        .closes = true;
    add("two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, 4)
        .closes = true;
    add("head too large", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 431, 2).closes =
        true;
    add("connection close", "GET /getroute HTTP/1.1\r\nConnection: close\r\n\r\n", 200, 6).closes =
        true;
    if (o.upstreamPermille > 0) {
        // The train endpoints each cost an upstream TLS handshake: a small, fixed share.
        const int total = [&] {
            int w = 0;
            for (const auto& k : kinds)
                w += k->weight;
            return w;
        }();
        // Two kinds share the permille, hence 2000. With all four static files present the weights
        // so far add up to 954, and the default of 5 gives 954 * 5 / 2000 = 2 for each kind, about
        // 4 in 1000. The floor of 1 keeps them in a small mix.
        const int each = std::max(1, total * o.upstreamPermille / 2000);
        if (auto board = readFile(o.fixtures + "/all-KGX-CBG.json"))
            add("train list", get("/gettrains?from=KGX&to=CBG"), 200, each).body = *board;
        add("next train", get("/getnexttraintimes?from=KGX&to=CBG"), 200, each).body =
            R"({"sta":"14:44","eta":"On time"})";
    }
    return kinds;
}

// The body is a view into the bytes that were parsed, so it must be used before the caller erases
// them. used counts the head and the body together.
struct Answer {
    int status = 0;
    bool close = false;
    std::string_view body;
    std::size_t used = 0;
};

// One answer from the front of the bytes, or none while incomplete; sets bad on nonsense.
std::optional<Answer> parseAnswer(std::string_view in, bool head, bool& bad) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    Answer a;
    // The shortest valid start is "HTTP/1.1 200": 9 characters of version and space, then 3 of
    // status.
    if (in.size() < 12 || in.substr(0, 9) != "HTTP/1.1 ") {
        bad = true;
        return std::nullopt;
    }
    a.status = std::atoi(std::string(in.substr(9, 3)).c_str());
    // Stays negative when no Content-Length is seen, which tells a missing length from a length of
    // 0.
    long length = -1;
    std::size_t pos = in.find("\r\n") + 2;
    // The last header line ends at end, so the next position is end + 2 and the loop stops there.
    // An answer without headers starts at that position and skips the loop.
    while (pos < end + 2) {
        const std::size_t eol = in.find("\r\n", pos);
        const std::string_view line = in.substr(pos, eol - pos);
        // Lowers the line's characters but not the prefix, so prefixes must be given in lower
        // case.
        const auto startsWith = [&](std::string_view p) {
            if (line.size() < p.size())
                return false;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (std::tolower(static_cast<unsigned char>(line[i])) != p[i])
                    return false;
            }
            return true;
        };
        if (startsWith("content-length: "))
            length = std::atol(std::string(line.substr(16)).c_str());
        else if (startsWith("connection: close"))
            a.close = true;
        else if (startsWith("transfer-encoding"))
            bad = true;
        pos = eol + 2;
    }
    a.used = end + 4;
    // These answers end at the blank line whatever Content-Length says. A HEAD answer may announce
    // a length, and waiting for those bytes would stall the connection.
    const bool noBody = head || a.status == 204 || a.status == 304 || a.status < 200;
    if (!noBody) {
        // Without a length the end of the body can't be found, and the pipelined answers behind it
        // would be misread.
        if (length < 0) {
            bad = true;
            return std::nullopt;
        }
        // The head is parsed again when more bytes arrive; nothing is kept between calls.
        if (in.size() < a.used + static_cast<std::size_t>(length))
            return std::nullopt;
        a.body = in.substr(a.used, static_cast<std::size_t>(length));
        a.used += static_cast<std::size_t>(length);
    }
    return a;
}

// Compares one answer with its kind and reports at most one error for it, the status first since a
// wrong status usually explains the rest. The answer counts as checked whatever the result.
void check(Kind& k, const Answer& a) {
    ++gChecked;
    ++k.count;
    if (a.status != k.status) {
        error(k.name + ": status " + std::to_string(a.status) + ", expected " +
              std::to_string(k.status) + " (body: " + std::string(a.body.substr(0, 120)) + ")");
        return;
    }
    if (k.closes != a.close) {
        error(k.name + ": Connection: close " + (a.close ? "sent" : "missing"));
        return;
    }
    if (k.body && a.body != *k.body) {
        error(k.name + ": body differs (" + std::to_string(a.body.size()) + " bytes, expected " +
              std::to_string(k.body->size()) + ")");
        return;
    }
    if (k.learnBody) {
        // Workers may get their first answers at the same moment. The lock lets one of them store
        // the body, and the others then compare with it.
        std::lock_guard<std::mutex> lock(k.learnMutex);
        if (!k.learned)
            k.learned = std::string(a.body);
        else if (a.body != *k.learned)
            error(k.name + ": body changed between answers");
    }
}

// One connection slot. waiting holds the kinds in the order sent, and HTTP/1.1 answers pipelined
// requests in that order, so the front is the kind the next bytes in in belong to.
struct Conn {
    int fd = -1;
    std::string out;
    std::size_t outSent = 0;
    std::string in;
    std::deque<Kind*> waiting;
    int batchesLeft = 0;
    bool expectEof = false;
    const Kind* last = nullptr; // the kind answered last, for error texts
};

// Drives its share of the connections on one thread with one epoll set. A slot goes from restart
// to sendBatch and flush, then to readable, which checks the answers and sends the next batch.
// Slots are named by index, which stays valid because conns_ keeps its size.
class Worker {
  public:
    Worker(const Options& o, std::vector<std::unique_ptr<Kind>>& kinds, int connections,
           unsigned seed)
        : o_(o), kinds_(kinds), rng_(seed), conns_(static_cast<std::size_t>(connections)) {
        for (const auto& k : kinds_)
            totalWeight_ += k->weight;
    }

    void run() {
        ep_ = ::epoll_create1(0);
        for (std::size_t i = 0; i < conns_.size(); ++i)
            restart(i);
        epoll_event events[256];
        // live_ reaches 0 when the request total is met and the slots have finished their last
        // batch, or when connecting failed.
        while (live_ > 0) {
            // The 10 seconds apply to the whole set: a single stuck connection goes unnoticed
            // until the others fall silent too.
            const int n = ::epoll_wait(ep_, events, 256, 10000);
            if (n == 0) {
                error("no answer for 10 s on " + std::to_string(live_) + " connections");
                break;
            }
            for (int e = 0; e < n; ++e) {
                const std::size_t i = events[e].data.u64;
                if ((events[e].events & EPOLLOUT) != 0)
                    flush(i);
                if ((events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                    readable(i);
            }
        }
        ::close(ep_);
    }

  private:
    // Weighted draw by subtraction. With weights 150 and 50, a draw of 170 leaves 20 after the
    // first kind and -30 after the second, so the second is chosen.
    Kind& pick() {
        int r = std::uniform_int_distribution<int>(0, totalWeight_ - 1)(rng_);
        for (const auto& k : kinds_) {
            r -= k->weight;
            if (r < 0)
                return *k;
        }
        return *kinds_.back();
    }

    void drop(std::size_t i) {
        Conn& c = conns_[i];
        // The test makes a second drop harmless and keeps live_ from being lowered twice for one
        // socket.
        if (c.fd >= 0) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
            --live_;
        }
    }

    // Closes the slot and opens it afresh while requests remain. Once the total is reached it just
    // closes, which is how the worker winds down.
    void restart(std::size_t i) {
        drop(i);
        if (gIssued.load() >= o_.requests)
            return;
        Conn& c = conns_[i];
        c = Conn{};
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(o_.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connects while the socket is still blocking, so the result is known here. A failed slot
        // stays closed and isn't counted in live_.
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error(std::string("connect: ") + std::strerror(errno));
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        ++gConnects;
        ++live_;
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        // Connections live from one batch to a few hundred requests.
        c.batchesLeft = std::uniform_int_distribution<int>(1, 60)(rng_);
        sendBatch(i);
    }

    // Must be called when no answers are outstanding, since it overwrites the output buffer. The
    // count is tested before it is lowered, so a connection given 1 sends one batch and is
    // replaced on the next call.
    void sendBatch(std::size_t i) {
        Conn& c = conns_[i];
        if (c.batchesLeft-- <= 0 || gIssued.load() >= o_.requests) {
            restart(i);
            return;
        }
        const int depth = std::uniform_int_distribution<int>(1, o_.depth)(rng_);
        c.out.clear();
        c.outSent = 0;
        for (int d = 0; d < depth; ++d) {
            Kind& k = pick();
            c.out += k.request;
            c.waiting.push_back(&k);
            ++gIssued;
            // The server closes after answering this one, so requests behind it would get no
            // answer.
            if (k.closes)
                break;
        }
        flush(i);
    }

    void flush(std::size_t i) {
        Conn& c = conns_[i];
        while (c.outSent < c.out.size()) {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
            if (n > 0) {
                c.outSent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                epoll_event ev{};
                // Keeps reading while the send buffer is full. A server blocked on writing its
                // answers would otherwise stop taking requests, and both sides would wait.
                ev.events = EPOLLIN | EPOLLOUT;
                ev.data.u64 = i;
                ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
                return;
            }
            error(std::string("send: ") + std::strerror(errno));
            restart(i);
            return;
        }
        // The batch is out, so write interest is dropped. With level-triggered epoll a writable
        // socket would otherwise wake the loop without end.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // Reads what has arrived, checks the complete answers, then decides whether to wait, replace
    // the connection or send on. The end of the stream is judged after parsing, because the last
    // answer and the close often come together.
    void readable(std::size_t i) {
        Conn& c = conns_[i];
        char buf[65536];
        bool ended = false;
        std::string why;
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            ended = true;
            why = n == 0 ? "closed" : std::strerror(errno);
            break;
        }
        while (!c.waiting.empty()) {
            bool bad = false;
            const auto a = parseAnswer(c.in, c.waiting.front()->head, bad);
            // Tested before the missing value, since a malformed answer also returns none and
            // would pass for an incomplete one.
            if (bad) {
                error(c.waiting.front()->name + ": malformed answer");
                restart(i);
                return;
            }
            if (!a)
                break;
            check(*c.waiting.front(), *a);
            c.last = c.waiting.front();
            c.waiting.pop_front();
            // Comes after check, because the answer's body is a view into these bytes.
            c.in.erase(0, a->used);
            if (a->close) {
                c.expectEof = true;
                if (!c.waiting.empty())
                    error("requests pipelined after a closing answer");
                break;
            }
        }
        if (ended) {
            // The peer closed (or reset): expected only after an answer that said so.
            if (!c.expectEof || !c.in.empty() || !c.waiting.empty())
                error("connection " + why + " with " + std::to_string(c.waiting.size()) +
                      " answers outstanding" +
                      (c.waiting.empty() ? "" : " (next: " + c.waiting.front()->name + ")") +
                      (c.last ? " after " + c.last->name : ""));
            restart(i);
            return;
        }
        // Either the announced close hasn't arrived yet or answers are still due; both bring
        // another event.
        if (c.expectEof || !c.waiting.empty())
            return;
        if (!c.in.empty()) {
            error("bytes after the last answer");
            restart(i);
            return;
        }
        sendBatch(i);
    }

    const Options& o_;
    std::vector<std::unique_ptr<Kind>>& kinds_;
    std::mt19937 rng_;
    std::vector<Conn> conns_;
    int totalWeight_ = 0;
    int ep_ = -1;
    int live_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    // Flags come in pairs with their value. Unknown flags are skipped with their value, and a last
    // flag without one is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* v = argv[i + 1];
        if (flag == "--port")
            o.port = std::atoi(v);
        else if (flag == "--requests")
            o.requests = std::atol(v);
        else if (flag == "--connections")
            o.connections = std::atoi(v);
        else if (flag == "--threads")
            o.threads = std::atoi(v);
        else if (flag == "--depth")
            o.depth = std::atoi(v);
        else if (flag == "--upstream-permille")
            o.upstreamPermille = std::atoi(v);
        else if (flag == "--seed")
            o.seed = static_cast<unsigned>(std::atoi(v));
        else if (flag == "--dist")
            o.dist = v;
        else if (flag == "--fixtures")
            o.fixtures = v;
        else if (flag == "--only")
            o.only = v;
    }
    // Fewer connections than threads would leave a worker without a slot, and a depth below 1
    // would give the batch size an empty range.
    if (o.port == 0 || o.threads < 1 || o.connections < o.threads || o.depth < 1) {
        std::fprintf(stderr, "usage: soak_client --port P --requests N [--connections C] "
                             "[--threads T] [--depth D] [--dist DIR] [--fixtures DIR] "
                             "[--upstream-permille K] [--seed S]\n");
        return 2;
    }
    auto kinds = makeKinds(o);
    if (!o.only.empty()) {
        std::erase_if(kinds,
                      [&](const auto& k) { return k->name.find(o.only) == std::string::npos; });
        if (kinds.empty()) {
            std::fprintf(stderr, "soak_client: no request kind matches '%s'\n", o.only.c_str());
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        // The remainder goes to the first threads: 10 connections on 4 threads make 3, 3, 2 and 2.
        const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        threads.emplace_back([&, t, share] {
            // Gives each worker its own random sequence, so they don't send the same mix in step.
            Worker w(o, kinds, share, o.seed * 7919u + static_cast<unsigned>(t));
            w.run();
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read without the mutex, since the workers have been joined.
    for (const std::string& e : gErrorSamples)
        std::fprintf(stderr, "soak: unexpected: %s\n", e.c_str());
    std::string mix;
    for (const auto& k : kinds)
        mix += " " + std::to_string(k->count.load()) + "x" + k->name + ";";
    std::fprintf(stderr, "soak: mix:%s\n", mix.c_str());
    std::printf("requests=%ld answers=%ld errors=%ld connections=%ld seconds=%.1f rate=%.0f/s\n",
                gIssued.load(), gChecked.load(), gErrors.load(), gConnects.load(), seconds,
                static_cast<double>(gChecked.load()) / seconds);
    // Success needs both no errors and an answer checked for every request issued.
    return gErrors.load() == 0 && gChecked.load() == gIssued.load() ? 0 : 1;
}
