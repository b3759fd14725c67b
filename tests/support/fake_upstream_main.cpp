// The fake departure-board service as a program, for demos, browser tests and benchmarks:
//   fake_upstream --fixtures DIR --ca-out FILE [--port N] [--address IPV4] [--resumption]
//                 [--sample-now]
// It writes its CA certificate to FILE, prints "listening on PORT" and serves until killed.
// --address listens there instead of 127.0.0.1 (a network namespace's address), with that
// address in its certificate too.
// --resumption turns on its session cache and tickets (off by default: full handshakes only).
// --sample-now moves every board to the present (see shiftToNow) and marks each station board
// as a sample, for the demo.
#include "tests/support/fake_upstream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
int twoDigits(std::string_view s) {
    return (s[0] - '0') * 10 + (s[1] - '0');
}

// UK clock time: GMT, and BST (one hour ahead) from 01:00 UTC on the last Sunday of March to
// 01:00 UTC on the last Sunday of October.
sys_seconds ukLocal(sys_seconds utc) {
    using namespace std::chrono;
    const year y = year_month_day(floor<days>(utc)).year();
    const auto lastSunday = [&](month m) {
        return sys_days(year_month_weekday_last(y, m, Sunday[last]));
    };
    const bool summer = utc >= lastSunday(March) + hours(1) && utc < lastSunday(October) + hours(1);
    return summer ? utc + hours(1) : utc;
}

// "2025-03-14T14:37:21.1234567+00:00", the upstream's form, for a UTC moment.
std::string utcStamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss<microseconds> t(floor<microseconds>(now - day));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld0+00:00",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(t.hours().count()),
                  static_cast<long>(t.minutes().count()), static_cast<long>(t.seconds().count()),
                  static_cast<long>(t.subseconds().count()));
    return text;
}

// A sample board moved to the present: generatedAt becomes now, and every clock time ("HH:MM"
// strings: booked, expected and actual times) moves by the whole minutes between the board's
// own clock and the UK clock now, so that its trains leave as many minutes from now as they did
// from the board's making and a late train stays as late. The fixtures are written on a UTC
// clock in GMT, so their generatedAt reads as UK time. A body without generatedAt is returned
// unchanged.
std::string shiftToNow(std::string body, std::chrono::system_clock::time_point now) {
    const std::string key = "\"generatedAt\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos || body.size() < at + key.size() + 19)
        return body;
    const std::string_view made = std::string_view(body).substr(at + key.size(), 19);
    if (made[10] != 'T' || !isDigit(made[11]) || !isDigit(made[14]) || !isDigit(made[17]))
        return body;
    const long madeSeconds = twoDigits(made.substr(11)) * 3600L + twoDigits(made.substr(14)) * 60L +
                             twoDigits(made.substr(17));
    const sys_seconds local = ukLocal(std::chrono::floor<seconds>(now));
    const long nowSeconds = (local - std::chrono::floor<days>(local)).count();
    const long shift = ((nowSeconds - madeSeconds) % 86400 + 86400) % 86400 / 60; // minutes

    const auto end = body.find('"', at + key.size());
    body.replace(at + key.size(), end - at - key.size(), utcStamp(now));
    // Every string value of exactly five characters "HH:MM".
    for (std::size_t i = 0; i + 7 <= body.size(); ++i) {
        const std::string_view s = std::string_view(body).substr(i, 7);
        if (s[0] != '"' || s[6] != '"' || s[3] != ':' || !isDigit(s[1]) || !isDigit(s[2]) ||
            !isDigit(s[4]) || !isDigit(s[5]) || i == 0 || body[i - 1] != ':')
            continue;
        const int hour = twoDigits(s.substr(1));
        const int minute = twoDigits(s.substr(4));
        if (hour > 23 || minute > 59)
            continue;
        const long moved = (hour * 60L + minute + shift) % 1440;
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02ld:%02ld", moved / 60, moved % 60);
        body.replace(i + 1, 5, clock);
        i += 6;
    }
    return body;
}

} // namespace

int main(int argc, char** argv) {
    std::string fixtures;
    std::string caOut;
    int port = 0;
    std::string address = "127.0.0.1";
    auto resumption = testsupport::Resumption::Off;
    bool sampleNow = false;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--resumption")
            resumption = testsupport::Resumption::On;
        else if (flag == "--sample-now")
            sampleNow = true;
        else if (flag == "--fixtures" && hasValue)
            fixtures = argv[++i];
        else if (flag == "--ca-out" && hasValue)
            caOut = argv[++i];
        else if (flag == "--port" && hasValue)
            port = std::atoi(argv[++i]);
        else if (flag == "--address" && hasValue)
            address = argv[++i];
        else
            usage = true;
    }
    if (fixtures.empty() || caOut.empty() || usage) {
        std::fprintf(stderr, "usage: fake_upstream --fixtures DIR --ca-out FILE [--port N] "
                             "[--address IPV4] [--resumption] [--sample-now]\n");
        return 2;
    }
    testsupport::FakeUpstreamSetup setup;
    setup.port = port;
    setup.address = address;
    setup.resumption = resumption;
    if (address != "127.0.0.1")
        setup.leaf.altNames = "IP:" + address + ",IP:127.0.0.1,DNS:localhost";
    auto fake = testsupport::FakeUpstream::start(setup);
    if (fake == nullptr) {
        std::fprintf(stderr, "fake_upstream: cannot listen on %s:%d\n", address.c_str(), port);
        return 1;
    }
    std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
    out << fake->caPem();
    out.close();
    if (!out) {
        std::fprintf(stderr, "fake_upstream: cannot write %s\n", caOut.c_str());
        return 1;
    }
    auto boards = testsupport::fixtureBoards(fixtures);
    if (sampleNow) {
        fake->setFallback([boards](std::string_view path) {
            testsupport::UpstreamReply reply = boards(path);
            if (reply.status != 200)
                return reply;
            reply.body = shiftToNow(std::move(reply.body), std::chrono::system_clock::now());
            // The page says "sample boards" for a station board that carries this mark.
            if (path.starts_with("/all/") && reply.body.starts_with('{'))
                reply.body.insert(1, "\"sampleBoard\":true,");
            return reply;
        });
    } else {
        fake->setFallback(std::move(boards));
    }
    std::printf("listening on %d\n", fake->port());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
