// The fake departure-board service as a program, for demos, browser tests and benchmarks:
//   fake_upstream --fixtures DIR --ca-out FILE [--port N] [--resumption]
// It writes its CA certificate to FILE, prints "listening on PORT" and serves until killed.
// --resumption turns on its session cache and tickets (off by default: full handshakes only).
#include "tests/support/fake_upstream.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv) {
    std::string fixtures;
    std::string caOut;
    int port = 0;
    auto resumption = testsupport::Resumption::Off;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--resumption")
            resumption = testsupport::Resumption::On;
        else if (flag == "--fixtures" && hasValue)
            fixtures = argv[++i];
        else if (flag == "--ca-out" && hasValue)
            caOut = argv[++i];
        else if (flag == "--port" && hasValue)
            port = std::atoi(argv[++i]);
        else
            usage = true;
    }
    if (fixtures.empty() || caOut.empty() || usage) {
        std::fprintf(stderr, "usage: fake_upstream --fixtures DIR --ca-out FILE [--port N] "
                             "[--resumption]\n");
        return 2;
    }
    auto fake = testsupport::FakeUpstream::start(port, resumption);
    if (fake == nullptr) {
        std::fprintf(stderr, "fake_upstream: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
    out << fake->caPem();
    out.close();
    if (!out) {
        std::fprintf(stderr, "fake_upstream: cannot write %s\n", caOut.c_str());
        return 1;
    }
    fake->setFallback(testsupport::fixtureBoards(fixtures));
    std::printf("listening on %d\n", fake->port());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
