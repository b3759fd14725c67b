// The fake departure-board service: blocking OpenSSL, one thread per open connection (threads
// are kept and reused, a new one starts only when none is free), one request per connection.
// Stopping wakes every waiting thread through a pipe and shuts the sockets.
#include "tests/support/fake_upstream.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

UpstreamReply UpstreamReply::answer(int status, std::string body) {
    UpstreamReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

UpstreamReply UpstreamReply::redirect(std::string location, int status) {
    UpstreamReply r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    // The body is built before the location is moved into the header field; the other way round
    // the link could be empty.
    r.body = "<a href=\"" + location + "\">moved</a>";
    r.fields.emplace_back("Location", std::move(location));
    return r;
}

namespace {

// --- The throwaway certificates -------------------------------------------------------------

struct Credentials {
    // The struct owns all four objects. The free functions accept null, so a set that was only
    // partly made is released the same way.
    EVP_PKEY* caKey = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Credentials() {
        X509_free(cert);
        EVP_PKEY_free(key);
        X509_free(ca);
        EVP_PKEY_free(caKey);
    }
};

// The context tells OpenSSL where to find the keys: "hash" is computed from the subject's public
// key and "keyid" is copied from the issuer. The key must therefore be set on the certificate, and
// the issuer must have its own key identifier, before this is called.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Without an issuer the certificate signs itself and is marked as a CA; with one it becomes a
// server certificate for the given alternative names. The caller owns the result, which is null
// when an extension or the signature fails. An empty altNames leaves that extension out.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                      long serial, const std::string& altNames = "IP:127.0.0.1,DNS:localhost",
                      long validFor = 30L * 24 * 3600) {
    X509* cert = X509_new();
    // X.509 numbers its versions from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour in the past keeps the certificate valid for a clock that runs a little
    // behind. A negative validFor puts the end in the past as well and gives an expired
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), validFor);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    const bool selfSigned = issuer == nullptr;
    X509_set_issuer_name(cert, selfSigned ? name : X509_get_subject_name(issuer));
    X509* signer = selfSigned ? cert : issuer;
    bool ok = addExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (selfSigned) {
        ok = ok && addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert, signer, NID_authority_key_identifier, "keyid") &&
             addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert, signer, NID_ext_key_usage, "serverAuth") &&
             (altNames.empty() ||
              addExtension(cert, signer, NID_subject_alt_name, altNames.c_str()));
    }
    // Signing comes last, because the signature covers all the fields and extensions set above.
    if (!ok || X509_sign(cert, selfSigned ? key : issuerKey, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool makeCredentials(Credentials& c, const LeafCertificate& leaf) {
    // The counter is shared by the fakes of the process, so two certificates never get the same
    // serial although every CA here has the same name. It is atomic because fakes may be started
    // from several threads.
    static std::atomic<long> serial{1};
    c.caKey = EVP_EC_gen("P-256");
    c.key = EVP_EC_gen("P-256");
    if (c.caKey == nullptr || c.key == nullptr)
        return false;
    c.ca = makeCertificate(c.caKey, "Quorvane test CA", nullptr, nullptr, serial++);
    if (c.ca == nullptr)
        return false;
    c.cert = makeCertificate(c.key, leaf.commonName.c_str(), c.ca, c.caKey, serial++, leaf.altNames,
                             static_cast<long>(leaf.validFor.count()));
    return c.cert != nullptr;
}

// With a key given, the key is written unencrypted and the certificate is ignored, so null may be
// passed for it.
std::string pemOf(X509* cert, EVP_PKEY* key = nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (key != nullptr)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
    // Each protocol name is preceded by its length. The list is static because the selected
    // pointer leads into it and is used after the callback has returned.
    static const unsigned char kOffer[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

int selectHttp2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    // The server's order decides, so a client that offers both gets h2. Only the negotiated name
    // changes: the answers are still written by sendReply, as HTTP/1.1 or as raw bytes.
    static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        // Clients go by the number, so a status that is not listed still gets a well-formed line.
        return "Status";
    }
}

bool writeAll(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        // SSL_write takes an int length, so a piece is at most 1 MiB. The loop condition keeps an
        // empty input from reaching SSL_write, and an empty body counts as written.
        const int n = SSL_write(ssl, bytes.data(),
                                static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The length is a parameter and not taken from the body, so that a reply can promise more than it
// sends, as the truncated mode does. It is ignored for a chunked head. The fields follow in their
// given order, unchecked, and the connection is always announced as closing.
std::string headOf(const UpstreamReply& r, std::size_t contentLength, bool chunked) {
    std::string head =
        "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    if (!r.contentType.empty())
        head += "Content-Type: " + r.contentType + "\r\n";
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + std::to_string(contentLength) + "\r\n";
    for (const auto& [name, value] : r.fields)
        head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

} // namespace

// The accept thread puts sockets into accepted, a worker moves one to serving and runs serve on
// it, and the destructor of the fake ends both through the wake pipe and the stopping flag. The
// descriptors and the TLS context are released here, so the threads must have been joined before.
struct FakeUpstream::State {
    SSL_CTX* ctx = nullptr;
    std::atomic<bool> refuseSessions{false};
    int listenFd = -1;
    int wake[2] = {-1, -1}; // written once at stop; readable from then on
    std::thread acceptThread;

    mutable std::mutex mutex;
    mutable std::condition_variable headArrived;
    // guarded by mutex:
    std::map<std::string, UpstreamReply, std::less<>> replies;
    std::function<UpstreamReply(std::string_view)> fallback;
    int failNext = 0;
    bool hangOnAccept = false;
    std::vector<std::string> heads;
    std::vector<bool> handshakes;
    std::deque<int> accepted; // connections no worker has taken yet
    std::set<int> serving;    // connections being served, shut down at stop
    std::size_t waitingWorkers = 0;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::condition_variable work;

    ~State() {
        for (int fd : {listenFd, wake[0], wake[1]})
            if (fd >= 0)
                ::close(fd);
        SSL_CTX_free(ctx);
    }

    // Waits until the socket is readable or the fake stops; true when readable.
    bool waitReadable(int fd, int timeoutMs = -1) const {
        // The wake pipe wins: once the fake stops, the result is false even if data is waiting. A
        // hang-up or an error on the socket counts as readable, so that the following read reports
        // it. Timeouts and failed polls give false.
        pollfd p[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, timeoutMs) <= 0)
            return false;
        return p[0].revents == 0 && p[1].revents != 0;
    }
    bool stopped() const {
        // A zero timeout only looks at the pipe and does not wait.
        pollfd p{wake[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // The order decides: control paths first, so they work while failures are pending, then the
    // forced failures, then the exact path, the fallback and at last 404. The fallback runs with
    // the mutex held, so it must not call methods of the fake that lock it. The reply is returned
    // as a copy, so a later change does not touch an answer being sent.
    UpstreamReply replyFor(std::string_view path) {
        std::lock_guard lock(mutex);
        static constexpr std::string_view kControl = "/__control/fail-next/";
        if (path.substr(0, kControl.size()) == kControl) {
            // "/__control/fail-next/3" makes the next three requests that are not control requests
            // fail with 500. Text that is not a number reads as 0 and switches the failures off.
            failNext = std::atoi(std::string(path.substr(kControl.size())).c_str());
            return UpstreamReply::answer(200, "ok\n");
        }
        if (auto delay = parseDelayControl(path)) {
            std::tie(delayNext, delayMs) = *delay;
            return UpstreamReply::answer(200, "ok\n");
        }
        if (failNext > 0) {
            --failNext;
            return UpstreamReply::answer(500, "");
        }
        if (auto it = replies.find(path); it != replies.end())
            return it->second;
        if (fallback)
            return fallback(path);
        return UpstreamReply::answer(404, "");
    }

    // --- Delay control: GET /__control/delay-next/N/MS makes the next N requests wait MS
    // milliseconds (or until the fake stops) before their answer, as a slow service would.
    int delayNext = 0; // guarded by mutex
    int delayMs = 0;   // guarded by mutex

    static std::optional<std::pair<int, int>> parseDelayControl(std::string_view path) {
        static constexpr std::string_view kDelay = "/__control/delay-next/";
        if (path.substr(0, kDelay.size()) != kDelay)
            return std::nullopt;
        const std::string rest(path.substr(kDelay.size()));
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos)
            return std::nullopt;
        // For "2/500" the first atoi stops at the slash and gives 2, the second starts behind it
        // and gives 500.
        return std::pair{std::atoi(rest.c_str()), std::atoi(rest.c_str() + slash + 1)};
    }

    void waitIfDelayed(std::string_view path) {
        // The prefix has 11 characters. Control requests neither wait nor use up the count, so the
        // delay can be changed while it is in force.
        if (path.substr(0, 11) == "/__control/")
            return;
        int ms = 0;
        {
            std::lock_guard lock(mutex);
            if (delayNext <= 0)
                return;
            --delayNext;
            ms = delayMs;
        }
        // The lock is released by now, so other connections go on during the delay. Polling the
        // wake pipe serves as a sleep that ends at once when the fake stops; a negative time would
        // wait for the stop alone.
        pollfd p{wake[0], POLLIN, 0};
        ::poll(&p, 1, ms);
    }
    // --- end of the delay control

    // How a connection ends after its answer.
    enum class Ending { CloseNotify, Reset, BareClose };
    void serve(int fd);
    // Reads one head and answers it as the replies say.
    Ending answerOne(SSL* ssl, int fd);
    Ending sendReply(SSL* ssl, int fd, const UpstreamReply& r);
    // What the client sends is thrown away; the call ends when the client closes, the connection
    // fails or the fake stops.
    void readUntilClosed(SSL* ssl, int fd) const {
        char buffer[4096];
        while (waitReadable(fd) && SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
    }
    void worker();
    void acceptLoop();
};

void FakeUpstream::State::serve(int fd) {
    bool hang = false;
    {
        std::lock_guard lock(mutex);
        hang = hangOnAccept;
    }
    // The handshake is never answered here: the bytes are read and dropped until the client gives
    // up or the fake stops. The flag is read once per connection, so changing it affects only
    // connections served later.
    if (hang) {
        while (waitReadable(fd)) {
            char sink[4096];
            if (::read(fd, sink, sizeof sink) <= 0)
                break;
        }
        return;
    }
    SSL* ssl = SSL_new(ctx);
    // Attaching the descriptor this way leaves its ownership with the worker: SSL_free does not
    // close it. That is why the linger option set below still takes effect at the worker's close.
    SSL_set_fd(ssl, fd);
    const Ending ending = SSL_accept(ssl) == 1 ? answerOne(ssl, fd) : Ending::CloseNotify;
    if (ending == Ending::Reset) {
        // A zero linger time turns the close into a reset.
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (ending == Ending::CloseNotify) {
        // This sends the close_notify alert without waiting for the client's. With BareClose it is
        // left out, and the client sees the TCP connection end without a TLS end.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

FakeUpstream::State::Ending FakeUpstream::State::answerOne(SSL* ssl, int fd) {
    {
        std::lock_guard lock(mutex);
        // Noted as soon as the handshake is done, so a connection that never sends a full request
        // counts here but not among the heads.
        handshakes.push_back(SSL_session_reused(ssl) == 1);
    }
    std::string head;
    char buffer[16384];
    // A head may arrive in several reads, so the whole text is searched again each time. Past 1
    // MiB no more is read, and a head without its blank line gets no answer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos)
        return Ending::CloseNotify;
    // Anything behind the blank line is cut off, so the recorded text is the head alone.
    head.resize(end + 4);
    {
        std::lock_guard lock(mutex);
        heads.push_back(head);
    }
    // Sent before the delay and the answer: waitForRequests returns once a request has arrived,
    // even if its reply is held back.
    headArrived.notify_all();
    // "GET /path?query HTTP/1.1": the path is the target up to its query.
    const std::size_t sp = head.find(' ');
    const std::size_t target = sp == std::string::npos ? head.size() : sp + 1;
    const std::size_t stop = head.find_first_of("? ", target);
    // For "GET /a/b?x=1 HTTP/1.1" the target starts at 4 and stops at the question mark at 8,
    // which gives "/a/b". If no end is found, the length becomes very large and substr cuts it to
    // what is there.
    const std::string_view path = std::string_view(head).substr(target, stop - target);
    waitIfDelayed(path);
    return sendReply(ssl, fd, replyFor(path));
}

FakeUpstream::State::Ending FakeUpstream::State::sendReply(SSL* ssl, int fd,
                                                           const UpstreamReply& r) {
    using Mode = UpstreamReply::Mode;
    switch (r.mode) {
    case Mode::Answer:
        // The body is written only if the head went out. The result is dropped, since a client
        // that has gone away needs no other ending.
        writeAll(ssl, headOf(r, r.body.size(), false)) && writeAll(ssl, r.body);
        return Ending::CloseNotify;
    case Mode::Chunked: {
        bool ok = writeAll(ssl, headOf(r, 0, true));
        // A body of 70000 bytes goes out as chunks of 65536 and 4464 bytes, with the hexadecimal
        // sizes 10000 and 1170. An empty body skips the loop and sends the closing zero chunk
        // alone; a zero size any earlier would end the body for the client.
        for (std::size_t at = 0; ok && at < r.body.size(); at += 65536) {
            const std::string_view chunk = std::string_view(r.body).substr(at, 65536);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            ok = writeAll(ssl, size) && writeAll(ssl, chunk) && writeAll(ssl, "\r\n");
        }
        ok&& writeAll(ssl, "0\r\n\r\n");
        return Ending::CloseNotify;
    }
    case Mode::Hang:
        readUntilClosed(ssl, fd);
        return Ending::CloseNotify;
    case Mode::ResetMidBody:
        // The head promises the full length, but only half the body follows, rounded down, before
        // the reset.
        writeAll(ssl, headOf(r, r.body.size(), false)) &&
            writeAll(ssl, std::string_view(r.body).substr(0, r.body.size() / 2));
        return Ending::Reset;
    case Mode::Truncate:
        // The head promises 100 bytes more than the body has, so a client that checks the length
        // sees the answer end early even though TLS is closed properly.
        writeAll(ssl, headOf(r, r.body.size() + 100, false)) && writeAll(ssl, r.body);
        return Ending::CloseNotify;
    case Mode::Raw: {
        // The body is sent as it stands and must bring its own status line and header; status,
        // contentType and fields are not used. With repeat set it is sent again and again until a
        // write fails or the fake stops.
        bool ok = writeAll(ssl, r.body);
        while (ok && r.repeat && !stopped())
            ok = writeAll(ssl, r.body);
        if (r.holdOpen)
            readUntilClosed(ssl, fd);
        return r.closeNotify ? Ending::CloseNotify : Ending::BareClose;
    }
    case Mode::Trickle:
        if (!writeAll(ssl, headOf(r, r.body.size(), false)))
            return Ending::CloseNotify;
        // Each byte is a write of its own and thus a TLS record of its own. The poll on the wake
        // pipe is the pause between two bytes and is cut short when the fake stops.
        for (const char c : r.body) {
            if (stopped() || !writeAll(ssl, std::string_view(&c, 1)))
                break;
            pollfd p{wake[0], POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(r.trickleInterval.count()));
        }
        return Ending::CloseNotify;
    }
    return Ending::CloseNotify;
}

void FakeUpstream::State::worker() {
    std::unique_lock lock(mutex);
    for (;;) {
        // The count is changed under the mutex and drops only when the worker has woken with the
        // lock, so a worker that was notified but has not run yet still counts as waiting.
        // acceptLoop allows for that by comparing it with the queue.
        ++waitingWorkers;
        work.wait(lock, [&] { return stopping || !accepted.empty(); });
        --waitingWorkers;
        // Checked before the queue: sockets that are still queued at the stop are closed by the
        // destructor, not served.
        if (stopping)
            return;
        const int fd = accepted.front();
        accepted.pop_front();
        // Entered before the lock is released, so a stop during serve finds the socket and can
        // shut it down.
        serving.insert(fd);
        lock.unlock();
        serve(fd);
        lock.lock();
        // Removal and close happen under one lock. Otherwise the number could be reused for
        // another socket while it is still in the set, and the destructor would shut down the
        // wrong one.
        serving.erase(fd);
        ::close(fd);
    }
}

void FakeUpstream::State::acceptLoop() {
    while (waitReadable(listenFd)) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, for instance of a connection the client has already dropped, does not
        // end the loop.
        if (fd < 0)
            continue;
        // Queued sockets already claim waiting workers: with one waiting and one queued, a new
        // connection needs a new thread; with two waiting and one queued, it does not. A new
        // worker cannot take the queue before this lock is released, so starting it ahead of the
        // push is fine.
        std::lock_guard lock(mutex);
        // Every connection is served at once: a worker starts when none waits for one.
        if (waitingWorkers <= accepted.size())
            workers.emplace_back([this] { worker(); });
        accepted.push_back(fd);
        work.notify_one();
    }
}

namespace {

// The default mapping of ticket states, unless the fake was told to refuse every session.
SSL_TICKET_RETURN decryptTicket(SSL*, SSL_SESSION*, const unsigned char*, size_t,
                                SSL_TICKET_STATUS status, void* arg) {
    const auto& refuse = *static_cast<std::atomic<bool>*>(arg);
    // Ignoring a ticket is no error for the client: it gets a full handshake and a fresh ticket.
    // The flag is asked at each ticket, so a change works on a running server.
    if (refuse.load())
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    switch (status) {
    case SSL_TICKET_SUCCESS:
        return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW:
        return SSL_TICKET_RETURN_USE_RENEW;
    default:
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
}

bool setUpResumption(SSL_CTX* ctx, Resumption resumption, std::atomic<bool>& refuse) {
    if (resumption == Resumption::Off) {
        // Three switches are needed: the cache covers sessions kept by id, the option covers
        // tickets up to TLS 1.2, and the ticket count of zero covers those TLS 1.3 sends after the
        // handshake.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        return SSL_CTX_set_num_tickets(ctx, 0) == 1;
    }
    static constexpr unsigned char kContext[] = "quorvane-fake-upstream";
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    // Sessions are tied to this context name, and the final zero of the array is not part of it.
    // The callback keeps a pointer to the flag, so the flag must live as long as the context; both
    // are in the State.
    return SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1) == 1 &&
           SSL_CTX_set_session_ticket_cb(ctx, nullptr, decryptTicket, &refuse) == 1;
}

} // namespace

std::unique_ptr<FakeUpstream> FakeUpstream::start(int port, Resumption resumption) {
    FakeUpstreamSetup setup;
    setup.port = port;
    setup.resumption = resumption;
    return start(setup);
}

std::unique_ptr<FakeUpstream> FakeUpstream::start(const FakeUpstreamSetup& setup) {
    const int port = setup.port;
    // A client that goes away mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // From here on an early return destroys the fake, and its destructor copes with a start that
    // got only part of the way: no pipe, no thread or no directory.
    std::unique_ptr<FakeUpstream> fake(new FakeUpstream());
    fake->state_ = std::make_unique<State>();
    State& s = *fake->state_;

    Credentials creds;
    if (!makeCredentials(creds, setup.leaf))
        return nullptr;
    fake->caPem_ = pemOf(creds.ca);
    char scratch[] = "/tmp/fake-upstream-XXXXXX";
    if (::mkdtemp(scratch) == nullptr)
        return nullptr;
    fake->scratchDir_ = scratch;
    fake->caFile_ = fake->scratchDir_ + "/ca.pem";
    fake->certFile_ = fake->scratchDir_ + "/server.pem";
    fake->keyFile_ = fake->scratchDir_ + "/server-key.pem";
    // Each stream is a temporary that is closed at the end of its statement, so the files are
    // complete before the server is started.
    std::ofstream(fake->caFile_, std::ios::binary) << fake->caPem_;
    std::ofstream(fake->certFile_, std::ios::binary) << pemOf(creds.cert);
    std::ofstream(fake->keyFile_, std::ios::binary) << pemOf(nullptr, creds.key);

    s.ctx = SSL_CTX_new(TLS_server_method());
    if (s.ctx == nullptr || SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(s.ctx, creds.cert) != 1 ||
        SSL_CTX_use_PrivateKey(s.ctx, creds.key) != 1 ||
        !setUpResumption(s.ctx, setup.resumption, s.refuseSessions))
        return nullptr;
    SSL_CTX_set_alpn_select_cb(s.ctx, setup.http2 ? selectHttp2 : selectHttp11, nullptr);

    if (::pipe2(s.wake, O_CLOEXEC) != 0)
        return nullptr;
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // The address is read back after binding: with port 0 the system picks a free one, and port_
    // has to hold the real number.
    socklen_t len = sizeof addr;
    if (::inet_pton(AF_INET, setup.address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listenFd, 1024) != 0 ||
        ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return nullptr;
    fake->port_ = ntohs(addr.sin_port);
    // The thread starts last, when nothing can fail any more. It holds a reference to the State,
    // which lives on the heap and stays in place while the fake is handed to the caller.
    s.acceptThread = std::thread([&s] { s.acceptLoop(); });
    return fake;
}

FakeUpstream::~FakeUpstream() {
    if (state_ != nullptr) {
        State& s = *state_;
        // The byte is never read, so the pipe stays readable and wakes every thread that polls it,
        // now or later.
        if (s.wake[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t wrote = ::write(s.wake[1], &byte, 1);
        }
        // The accept thread is joined first. After that nothing is added to accepted or workers,
        // and the loop over workers below needs no lock.
        if (s.acceptThread.joinable())
            s.acceptThread.join();
        {
            std::lock_guard lock(s.mutex);
            s.stopping = true;
            // A worker may be blocked in an SSL read or write, where it does not see the pipe.
            // Shutting the socket down makes that call return; the worker itself still closes the
            // descriptor.
            for (const int fd : s.serving)
                ::shutdown(fd, SHUT_RDWR);
            for (const int fd : s.accepted)
                ::close(fd);
            s.accepted.clear();
        }
        s.work.notify_all();
        // Joined without the lock: each worker takes it to close its socket.
        for (std::thread& t : s.workers)
            t.join();
    }
    if (!scratchDir_.empty()) {
        // With the error code given, a directory that cannot be removed does not throw out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(scratchDir_, ec);
    }
}

// A second reply for the same path replaces the first. The path is matched exactly and without a
// query, as answerOne cuts that off before the lookup.
void FakeUpstream::on(std::string path, UpstreamReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[std::move(path)] = std::move(reply);
}

void FakeUpstream::redirectChain(const std::string& prefix, int hops, UpstreamReply finalReply) {
    // With 2 hops, "/2" leads to "/1" and that to "/0", which holds the final reply, so a client
    // starts at the prefix with the number of hops. With 0 hops only "/0" is set.
    for (int n = hops; n >= 1; --n)
        on(prefix + "/" + std::to_string(n),
           UpstreamReply::redirect(prefix + "/" + std::to_string(n - 1)));
    on(prefix + "/0", std::move(finalReply));
}

void FakeUpstream::setFallback(std::function<UpstreamReply(std::string_view)> fallback) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(fallback);
}

void FakeUpstream::failNext(int n) {
    std::lock_guard lock(state_->mutex);
    state_->failNext = n;
}

void FakeUpstream::setHangOnAccept(bool hang) {
    std::lock_guard lock(state_->mutex);
    state_->hangOnAccept = hang;
}

void FakeUpstream::setRefuseSessions(bool refuse) {
    // The flag is set first and covers tickets. The flush removes sessions that have expired at
    // the given time, and the largest time makes that all of them. Allowing sessions again does
    // not bring the flushed ones back.
    state_->refuseSessions = refuse;
    // Sessions kept by id (TLS 1.2) are forgotten too.
    SSL_CTX_flush_sessions(state_->ctx, std::numeric_limits<long>::max());
}

// One entry for each completed handshake, in the order they were recorded; true means that the
// session was resumed.
std::vector<bool> FakeUpstream::handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}

std::size_t FakeUpstream::headSize(const UpstreamReply& reply) {
    // Uses the same headOf as the sending side, so the size matches the head of a plain answer; a
    // chunked one has a different head.
    return headOf(reply, reply.body.size(), false).size();
}

std::vector<std::string> FakeUpstream::requestHeads() const {
    std::lock_guard lock(state_->mutex);
    return state_->heads;
}

bool FakeUpstream::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The count runs from the start of the fake, not from this call, so requests that came earlier
    // satisfy it at once. The result is false if the time runs out first.
    return state_->headArrived.wait_for(lock, timeout, [&] { return state_->heads.size() >= n; });
}

namespace {

// Binding to port 0 lets the system choose. The socket is closed again so that another process can
// bind the number; a result of 0 means that no port was found.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A plain connect is the whole test: it succeeds as soon as a server listens on the port, before
// any TLS.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

std::unique_ptr<Http2Upstream> Http2Upstream::start(const FakeUpstream& certs,
                                                    const std::string& docroot) {
    const char* binary = "/usr/sbin/nghttpd";
    // The result is null where nghttpd is not installed, which a caller has to tell from a running
    // server.
    if (::access(binary, X_OK) != 0)
        return nullptr;
    std::unique_ptr<Http2Upstream> server(new Http2Upstream());
    server->port_ = freeLoopbackPort();
    // The log lies beside the CA file in the scratch directory of certs and goes away with it, so
    // certs must outlive this server and the reading of its log.
    server->logFile_ = certs.caFile() + ".nghttpd.log";
    const std::string port = std::to_string(server->port_);
    const std::string htdocs = "--htdocs=" + docroot;
    const pid_t pid = ::fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0) {
        // Both output streams go to the log, and the duplicated descriptors stay open across the
        // exec.
        std::FILE* log = std::fopen(server->logFile_.c_str(), "w");
        if (log != nullptr) {
            ::dup2(::fileno(log), 1);
            ::dup2(::fileno(log), 2);
        }
        ::execl(binary, binary, "-v", "--address=127.0.0.1", htdocs.c_str(), port.c_str(),
                certs.keyFile().c_str(), certs.certFile().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stored before the wait, so that when the server never comes up, the return at the end
    // destroys the object and thereby stops and reaps the child.
    server->pid_ = pid;
    // Up to 100 tries with 50ms between them give the server about five seconds to open its port.
    for (int i = 0; i < 100; ++i) {
        if (accepts(server->port_))
            return server;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

Http2Upstream::~Http2Upstream() {
    // The wait after the signal reaps the child, so no zombie is left and the port is no longer
    // held by it.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Http2Upstream::log() const {
    // Reads the file as it is at this moment, also while the server is still writing; a file that
    // cannot be opened gives an empty text.
    std::ifstream in(logFile_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- The fake name server ------------------------------------------------------------------

struct FakeNameServer::State {
    int fd = -1;
    int wake[2] = {-1, -1};
    // Filled before the thread starts and only read afterwards, so it needs no lock. Names are
    // compared with the lower-cased question and must be given in lower case, without a final dot.
    std::vector<std::pair<std::string, std::string>> addresses;
    std::atomic<std::size_t> queries{0};
    std::thread thread;

    ~State() {
        for (const int f : {fd, wake[0], wake[1]})
            if (f >= 0)
                ::close(f);
    }

    // The name asked for, lower-cased and dot-joined, and where its question ends; none when
    // the query does not parse.
    static std::optional<std::pair<std::string, std::size_t>> question(std::string_view q) {
        std::string name;
        // The header of a DNS message takes 12 bytes. After it come labels, each with its length
        // in front, up to a zero length: 3 "foo" 4 "test" 0 becomes "foo.test".
        std::size_t at = 12;
        while (at < q.size()) {
            const auto length = static_cast<std::uint8_t>(q[at++]);
            if (length == 0)
                break;
            // Lengths above 63 are not labels but compression pointers or reserved values; they
            // are refused, as is a label that runs past the end of the query.
            if (length > 63 || at + length > q.size())
                return std::nullopt;
            if (!name.empty())
                name.push_back('.');
            for (const char c : q.substr(at, length))
                name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            at += length;
        }
        // Two bytes of type and two of class follow the name. This also catches a name that was
        // cut off before its zero length.
        if (at + 4 > q.size())
            return std::nullopt;
        return std::pair{name, at + 4};
    }

    void serve() {
        for (;;) {
            pollfd p[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0 || p[0].revents != 0)
                return;
            char buffer[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            // Covers a failed receive, which gives -1, and a datagram too short for a header.
            // Neither is counted as a query, but one that fails to parse further down is.
            if (n < 12)
                continue;
            ++queries;
            const std::string_view query(buffer, static_cast<std::size_t>(n));
            const auto asked = question(query);
            if (!asked)
                continue;
            const auto known = std::find_if(addresses.begin(), addresses.end(),
                                            [&](const auto& a) { return a.first == asked->first; });
            const std::string& name = asked->first;
            // The suffix has eight characters with its dot, so a bare "invalid" does not match.
            // Such a name is answered as not existing even if it is in the list.
            const bool invalid =
                name.size() >= 8 && name.compare(name.size() - 8, 8, ".invalid") == 0;
            if (known == addresses.end() && !invalid)
                continue; // never answered
            const std::size_t end = asked->second;
            // The type is the first half of the last four bytes of the question, high byte first.
            const auto type =
                static_cast<std::uint16_t>((static_cast<std::uint8_t>(query[end - 4]) << 8) |
                                           static_cast<std::uint8_t>(query[end - 3]));
            in_addr address{};
            // The order of the conditions matters: a name that is not invalid was found in the
            // list, so known may be read here. A known name asked for another type, such as AAAA,
            // gets an answer without records and without an error.
            const bool v4 =
                !invalid && type == 1 && ::inet_pton(AF_INET, known->second.c_str(), &address) == 1;
            // The query's id and question; a response, recursion available, no error (or no
            // such name).
            std::string answer(query.substr(0, end));
            // Sets the response bit and keeps the client's wish for recursion, the lowest bit of
            // this byte.
            answer[2] = static_cast<char>(0x80 | (answer[2] & 0x01));
            answer[3] = static_cast<char>(invalid ? 0x83 : 0x80);
            // The four counts are rewritten: one question, one or no answer, nothing in the other
            // two sections. Extra records in the query were cut off with the rest behind the
            // question, so their count must go too. The lengths are given explicitly because the
            // strings contain zero bytes.
            answer.replace(4, 8,
                           std::string("\0\1\0", 3) + (v4 ? '\1' : '\0') + std::string(4, '\0'));
            if (v4) {
                // A pointer to the question's name, A, IN, a minute, four bytes.
                answer.append("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);
                // The address is already in network byte order, as inet_pton leaves it.
                answer.append(reinterpret_cast<const char*>(&address), 4);
            }
            ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     fromLength);
        }
    }
};

std::unique_ptr<FakeNameServer>
FakeNameServer::start(std::vector<std::pair<std::string, std::string>> addresses) {
    std::unique_ptr<FakeNameServer> server(new FakeNameServer());
    server->state_ = std::make_unique<State>();
    State& s = *server->state_;
    s.addresses = std::move(addresses);
    if (::pipe2(s.wake, O_CLOEXEC) != 0)
        return nullptr;
    // Port 0 on the loopback address: the system chooses the UDP port, which is read back below
    // for the caller.
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return nullptr;
    server->port_ = ntohs(addr.sin_port);
    s.thread = std::thread([&s] { s.serve(); });
    return server;
}

FakeNameServer::~FakeNameServer() {
    if (state_ == nullptr)
        return;
    // The thread is woken and joined before the State is destroyed, since it polls the descriptors
    // that the State closes.
    if (state_->wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(state_->wake[1], &byte, 1);
    }
    if (state_->thread.joinable())
        state_->thread.join();
}

std::size_t FakeNameServer::queries() const {
    return state_->queries.load();
}

namespace {

// Station codes are matched in capitals, as the upstream reads them.
std::string stationCode(std::string_view segment) {
    std::string out(segment);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The value as the content of a JSON string.
std::string jsonStringContent(const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[(c >> 4) & 0xf]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The no-service template names the journey as asked: "$FROM" and "$TO" become the codes,
// written as JSON string content.
std::string fillInJourney(std::string text, const std::string& from, const std::string& to) {
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"\"$FROM\"", from}, {"\"$TO\"", to}}) {
        // The quotes belong to the token, so only a whole string value is replaced. The search
        // goes on behind the inserted text, so a code that spells the token itself is not replaced
        // again.
        const std::string replacement = "\"" + jsonStringContent(value) + "\"";
        for (std::size_t at = text.find(token); at != std::string::npos;
             at = text.find(token, at + replacement.size()))
            text.replace(at, token.size(), replacement);
    }
    return text;
}

// The segments of "/all/F/to/T/10" or "/next/F/to/T".
std::vector<std::string_view> pathSegments(std::string_view path) {
    std::vector<std::string_view> parts;
    // The first character is skipped unseen. A slash at the end gives one more, empty segment:
    // "/next/A/to/B/" has five and so matches no board. The views point into the path and must not
    // outlive it.
    for (std::size_t at = 1; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

} // namespace

std::function<UpstreamReply(std::string_view)> fixtureBoards(std::string dir) {
    return [dir = std::move(dir)](std::string_view path) {
        // A fixture's bytes; empty when there is no such file (no fixture is empty).
        const auto load = [&](const std::string& name) {
            // Files are read at each request, so a changed fixture shows without a restart.
            std::ifstream in(dir + "/" + name, std::ios::binary);
            return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
        };
        // A journey with a board of its own gets it; any other gets the answer the upstream
        // gives when no train runs there, so no journey shows another journey's trains.
        const auto board = [&](const std::string& kind, const std::string& from,
                               const std::string& to) {
            // "/all/abc/to/xyz/10" looks for "all-ABC-XYZ.json", then for "all-no-service.json"
            // with the codes filled in, and ends in 404 if neither is there.
            if (std::string own = load(kind + "-" + from + "-" + to + ".json"); !own.empty())
                return UpstreamReply::answer(200, std::move(own));
            if (std::string none = load(kind + "-no-service.json"); !none.empty())
                return UpstreamReply::answer(200, fillInJourney(std::move(none), from, to));
            return UpstreamReply::answer(404, "");
        };
        const std::vector<std::string_view> parts = pathSegments(path);
        // pathSegments does not look at the first character, so the leading slash is checked here.
        // The number of segments is compared before any of them is read.
        const bool slashFree = path.size() > 1 && path[0] == '/';
        if (slashFree && parts.size() == 5 && parts[0] == "all" && parts[2] == "to" &&
            parts[4] == "10")
            return board("all", stationCode(parts[1]), stationCode(parts[3]));
        if (slashFree && parts.size() == 4 && parts[0] == "next" && parts[2] == "to")
            return board("next", stationCode(parts[1]), stationCode(parts[3]));
        return UpstreamReply::answer(404, "");
    };
}

} // namespace testsupport
