// The fake departure-board service as a program, for demos, browser tests and benchmarks:
//   fake_upstream --fixtures DIR --ca-out FILE [--port N]
// It writes its CA certificate to FILE, prints "listening on PORT" and serves until killed.
#include "tests/support/fake_upstream.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv) {
    std::string fixtures, caOut;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--fixtures")
            fixtures = argv[i + 1];
        else if (flag == "--ca-out")
            caOut = argv[i + 1];
        else if (flag == "--port")
            port = std::atoi(argv[i + 1]);
    }
    if (fixtures.empty() || caOut.empty() || argc % 2 == 0) {
        std::fprintf(stderr, "usage: fake_upstream --fixtures DIR --ca-out FILE [--port N]\n");
        return 2;
    }
    auto fake = testsupport::FakeUpstream::start(port);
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
