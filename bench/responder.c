// The benchmark's yardsticks for GET /getroute: a canned-answer HTTP/1.1 responder on epoll.
//   responder --port N [--floor DIR [--not-found PATH]]
// "limit": one read per batch of requests that arrived together, one write of their answers.
// "floor" (--floor DIR): the limit plus exactly the work our server must do per /getroute request:
// one failed open of DIR/getroute and two one-line writes to standard output.
// "404 floor" (--floor DIR --not-found PATH): the limit plus what our server must do for a path
// that is no file: one failed open of DIR followed by PATH, answered 404 with our server's body.
// One thread per core of its affinity mask, each with its own SO_REUSEPORT listener and epoll set;
// connections are level-triggered, so a wait is armed once per connection and never again.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBufferSize = 4096, kOutSize = 65536, kEvents = 256 };

struct Conn {
    int fd;
    size_t used;  // bytes of an incomplete request carried to the next read
    size_t owed;  // answer bytes still to write after a short write
    size_t owedAt;
    char in[kBufferSize];
    char* out;    // only while a short write is pending
};

static int port;
static const char* floorPath; // NULL for the limit responder
static const char* notFound; // the path answered 404, with nothing on standard output
static const char kLine1[] = "NotImplemented from: getroute\n";
static const char kLine2[] = "-- map[]\n";

struct Answer {
    char text[256]; // keep-alive
    size_t length;
    char closing[256]; // the same with Connection: close
    size_t closingLength;
    time_t shown;
};

static void refreshAnswer(struct Answer* a) {
    time_t now = time(NULL);
    if (now == a->shown)
        return;
    a->shown = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (notFound != NULL) {
        const size_t body = strlen("Cannot GET ") + strlen(notFound);
        a->length = (size_t)snprintf(a->text, sizeof a->text,
                                     "HTTP/1.1 404 Not Found\r\nDate: %s\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Length: %zu\r\n\r\nCannot GET %s",
                                     date, body, notFound);
        a->closingLength = (size_t)snprintf(a->closing, sizeof a->closing,
                                            "HTTP/1.1 404 Not Found\r\nConnection: close\r\n"
                                            "Date: %s\r\nContent-Type: text/plain; "
                                            "charset=utf-8\r\nContent-Length: %zu\r\n\r\n"
                                            "Cannot GET %s",
                                            date, body, notFound);
        return;
    }
    a->length = (size_t)snprintf(a->text, sizeof a->text,
                                 "HTTP/1.1 200 OK\r\nDate: %s\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: 2\r\n\r\n{}",
                                 date);
    a->closingLength = (size_t)snprintf(a->closing, sizeof a->closing,
                                        "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: %s\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\n"
                                        "Content-Length: 2\r\n\r\n{}",
                                        date);
}

static int listenSocket(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // inherited by accepted sockets
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 65535) != 0) {
        perror("responder: listen");
        exit(1);
    }
    return fd;
}

static void closeConn(struct Conn* c) {
    close(c->fd);
    free(c->out);
    free(c);
}

// True when the head [p, end) asks for Connection: close.
static int wantsClose(const char* p, const char* end) {
    static const char kName[] = "\r\nconnection:";
    const size_t n = sizeof kName - 1;
    for (; p + n <= end; ++p) {
        if (strncasecmp(p, kName, n) != 0)
            continue;
        p += n;
        while (p < end && *p == ' ')
            ++p;
        return end - p >= 5 && strncasecmp(p, "close", 5) == 0;
    }
    return 0;
}

static void doFloorWork(void) {
    int fd = open(floorPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        close(fd); // never expected: the bench points it at a missing file
    if (notFound)
        return;
    if (write(1, kLine1, sizeof kLine1 - 1) < 0 || write(1, kLine2, sizeof kLine2 - 1) < 0)
        return;
}

// Reads once, answers every whole request that arrived, writes once. Returns 0 to close.
static int serve(struct Conn* c, struct Answer* answer, char* out, int epfd) {
    if (c->owed > 0) {
        ssize_t w = write(c->fd, c->out + c->owedAt, c->owed);
        if (w < 0)
            return errno == EAGAIN;
        c->owedAt += (size_t)w;
        c->owed -= (size_t)w;
        if (c->owed > 0)
            return 1;
        free(c->out);
        c->out = NULL;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
    }
    ssize_t r = read(c->fd, c->in + c->used, sizeof c->in - c->used);
    if (r == 0 || (r < 0 && errno != EAGAIN))
        return 0;
    if (r < 0)
        return 1;
    const char* p = c->in;
    const char* end = c->in + c->used + (size_t)r;
    size_t outLen = 0;
    int closing = 0;
    refreshAnswer(answer);
    for (;;) {
        const char* head = memmem(p, (size_t)(end - p), "\r\n\r\n", 4);
        if (head == NULL)
            break;
        if (floorPath != NULL)
            doFloorWork();
        if (wantsClose(p, head + 2)) {
            memcpy(out + outLen, answer->closing, answer->closingLength);
            outLen += answer->closingLength;
            closing = 1;
            p = end;
            break;
        }
        if (outLen + answer->length <= kOutSize) {
            memcpy(out + outLen, answer->text, answer->length);
            outLen += answer->length;
        }
        p = head + 4;
    }
    c->used = (size_t)(end - p);
    if (c->used == sizeof c->in)
        return 0; // a head larger than the buffer: not a client of this bench
    memmove(c->in, p, c->used);
    if (outLen == 0)
        return 1;
    ssize_t w = write(c->fd, out, outLen);
    if (w < 0 && errno != EAGAIN)
        return 0;
    size_t done = w < 0 ? 0 : (size_t)w;
    if (done < outLen) {
        c->out = malloc(outLen - done);
        memcpy(c->out, out + done, outLen - done);
        c->owed = outLen - done;
        c->owedAt = 0;
        struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.ptr = c};
        epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
        return 1;
    }
    return !closing;
}

static void* loop(void* unused) {
    (void)unused;
    int lfd = listenSocket();
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
    struct epoll_event events[kEvents];
    struct Answer answer = {.shown = -1};
    char* out = malloc(kOutSize);
    for (;;) {
        int n = epoll_wait(epfd, events, kEvents, -1);
        for (int i = 0; i < n; ++i) {
            struct Conn* c = events[i].data.ptr;
            if (c == NULL) {
                int fd;
                while ((fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    c = calloc(1, sizeof *c);
                    c->fd = fd;
                    struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
                    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &cev);
                }
                continue;
            }
            if (!serve(c, &answer, out, epfd))
                closeConn(c); // close(2) also drops it from the epoll set
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    static char path[4096];
    const char* dir = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0)
            port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--floor") == 0)
            dir = argv[i + 1];
        else if (strcmp(argv[i], "--not-found") == 0)
            notFound = argv[i + 1];
    }
    if (port <= 0 || (notFound != NULL && (dir == NULL || notFound[0] != '/' ||
                                            strlen(notFound) > 100))) {
        fprintf(stderr, "usage: responder --port N [--floor DIR [--not-found /PATH]]\n");
        return 2;
    }
    if (dir != NULL) {
        snprintf(path, sizeof path, "%s%s", dir, notFound != NULL ? notFound : "/getroute");
        floorPath = path;
    }
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t set;
    int threads = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        threads = CPU_COUNT(&set);
    for (int i = 1; i < threads; ++i) {
        pthread_t t;
        pthread_create(&t, NULL, loop, NULL);
    }
    loop(NULL);
    return 0;
}
