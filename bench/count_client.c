// The client of the instruction count: a fixed number of keep-alive requests, nothing else, so
// that what the server under callgrind counts between the marks is the requests' work alone.
//   count_client --port N --path P [--connections C] [--pipeline K] [--requests R]
// It opens every connection and sends one round of requests on each (the warm-up), prints
// "ready", and waits for a line on standard input. It then keeps K requests in flight on every
// connection until R answers have come, prints "done R", waits for another line, and exits.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kInSize = 1 << 16, kEvents = 512 };

struct Conn {
    int fd;
    int inFlight;  // requests sent whose answers have not all come
    size_t have;   // bytes of answers buffered
    char in[kInSize];
};

static char request[1024];
static size_t requestLength;
static int pipeline = 1;
static long budget; // requests still to send in the measured phase

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            // The server reads slowly under callgrind; a few kilobytes always fit.
            usleep(100);
            continue;
        }
        if (w <= 0)
            die("count_client: send");
        p += w;
        n -= (size_t)w;
    }
}

// Sends up to `count` requests in one write.
static int sendRequests(struct Conn* c, int count) {
    static char batch[sizeof request * 64];
    int n = 0;
    size_t len = 0;
    while (n < count && len + requestLength <= sizeof batch) {
        memcpy(batch + len, request, requestLength);
        len += requestLength;
        ++n;
    }
    sendAll(c->fd, batch, len);
    c->inFlight += n;
    return n;
}

// Takes every whole answer off the front of the buffer; returns how many.
static int takeAnswers(struct Conn* c) {
    int answers = 0;
    size_t at = 0;
    for (;;) {
        char* start = c->in + at;
        size_t left = c->have - at;
        char* end = memmem(start, left, "\r\n\r\n", 4);
        if (end == NULL)
            break;
        size_t body = 0;
        for (char* p = start; p < end; ++p) {
            if ((p == start || p[-1] == '\n') && strncasecmp(p, "content-length:", 15) == 0)
                body = strtoul(p + 15, NULL, 10);
        }
        size_t whole = (size_t)(end + 4 - start) + body;
        if (whole > left)
            break;
        at += whole;
        ++answers;
    }
    memmove(c->in, c->in + at, c->have - at);
    c->have -= at;
    return answers;
}

// Reads what has come; returns the answers it completed, -1 when the server closed.
static int readAnswers(struct Conn* c) {
    int answers = 0;
    for (;;) {
        if (c->have == sizeof c->in) {
            fprintf(stderr, "count_client: an answer larger than %d bytes\n", kInSize);
            exit(1);
        }
        ssize_t r = recv(c->fd, c->in + c->have, sizeof c->in - c->have, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN)
            break;
        if (r <= 0)
            return -1;
        c->have += (size_t)r;
        answers += takeAnswers(c);
    }
    c->inFlight -= answers;
    return answers;
}

static void waitForLine(void) {
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL)
        exit(0);
}

// Runs until every connection has no request in flight and, in the measured phase, the budget
// is spent; returns the answers counted.
static long run(struct Conn* conns, int count, int epfd, int refill) {
    long answered = 0;
    int busy = 0;
    for (int i = 0; i < count; ++i)
        busy += conns[i].inFlight > 0;
    struct epoll_event events[kEvents];
    while (busy > 0) {
        int n = epoll_wait(epfd, events, kEvents, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die("count_client: epoll_wait");
        for (int i = 0; i < n; ++i) {
            struct Conn* c = events[i].data.ptr;
            int got = readAnswers(c);
            if (got < 0) {
                fprintf(stderr, "count_client: the server closed a connection\n");
                exit(1);
            }
            answered += got;
            if (c->inFlight > 0)
                continue;
            if (refill && budget > 0) {
                int k = pipeline < budget ? pipeline : (int)budget;
                budget -= sendRequests(c, k);
                continue;
            }
            --busy;
        }
    }
    return answered;
}

int main(int argc, char** argv) {
    int port = 0;
    int count = 128;
    long requests = 20000;
    const char* path = "/";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0)
            port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--path") == 0)
            path = argv[i + 1];
        else if (strcmp(argv[i], "--connections") == 0)
            count = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--pipeline") == 0)
            pipeline = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--requests") == 0)
            requests = atol(argv[i + 1]);
    }
    if (port <= 0 || count <= 0 || pipeline <= 0 || pipeline > 64 || requests <= 0) {
        fprintf(stderr, "usage: count_client --port N --path P [--connections C] "
                        "[--pipeline K<=64] [--requests R]\n");
        return 2;
    }
    requestLength = (size_t)snprintf(request, sizeof request,
                                     "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n", path);
    struct Conn* conns = calloc((size_t)count, sizeof *conns);
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (conns == NULL || epfd < 0)
        die("count_client: setup");
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0)
            die("count_client: connect");
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Non-blocking from here: the answers are read as epoll reports them.
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            die("count_client: fcntl");
        conns[i].fd = fd;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &conns[i]};
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
            die("count_client: epoll_ctl");
        // The warm-up: one round on every connection, answered before the count starts.
        sendRequests(&conns[i], pipeline);
    }
    run(conns, count, epfd, 0);
    printf("ready\n");
    fflush(stdout);
    waitForLine();

    budget = requests;
    for (int i = 0; i < count && budget > 0; ++i) {
        int k = pipeline < budget ? pipeline : (int)budget;
        budget -= sendRequests(&conns[i], k);
    }
    long answered = run(conns, count, epfd, 1);
    printf("done %ld\n", answered);
    fflush(stdout);
    waitForLine();
    return 0;
}
