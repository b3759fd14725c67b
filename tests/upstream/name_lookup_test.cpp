#include "upstream/name_lookup.h"

#include "tests/support/fake_upstream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace upstream {
namespace {

using namespace std::chrono_literals;
using Found = core::Result<NameLookups::Endpoints, core::Error>;

// A lookup that never ends is given up by its caller, and holds up neither the lookups asked
// after it nor the loop; the hosts file comes before the name server. Lookups still in flight
// when the lookups end are dropped cleanly.
TEST(NameLookups, AHangingLookupHoldsUpNoOther) {
    auto names = testsupport::FakeNameServer::start({{"board.example.com", "127.0.0.1"}});
    ASSERT_NE(names, nullptr);
    asio::io_context io;
    auto lookups = NameLookups::create(io.get_executor(), names->address());
    ASSERT_TRUE(lookups.has_value()) << lookups.error().text();
    NameLookups& l = *lookups.value();

    std::vector<std::string> finished;
    std::optional<Found> hanging;
    std::optional<Found> answered;
    std::optional<Found> fromHosts;
    LookupHandle hangingHandle;
    const auto ask = [&](std::string host, std::optional<Found>& out, LookupHandle& handle) {
        asio::co_spawn(
            io,
            [&, host]() -> asio::awaitable<void> {
                out.emplace(co_await l.lookup(host, 8443, handle));
                finished.push_back(host);
                // The abandoned lookup would run on until c-ares gives it up; ending the
                // lookups ends it, and the loop.
                if (finished.size() == 3)
                    lookups.value().reset();
            },
            asio::detached);
    };
    LookupHandle other;
    LookupHandle local;
    ask("hang.example.com", hanging, hangingHandle);
    ask("board.example.com", answered, other);
    ask("localhost", fromHosts, local);
    asio::steady_timer giveUp(io, 1s);
    giveUp.async_wait([&](const asio::error_code&) { hangingHandle.abandon(); });
    io.run();

    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(finished.back(), "hang.example.com");
    ASSERT_TRUE(hanging.has_value());
    ASSERT_FALSE(hanging->has_value());
    EXPECT_EQ(hanging->error().text(), "lookup abandoned");
    ASSERT_TRUE(answered->has_value()) << answered->error().text();
    ASSERT_EQ(answered->value().size(), 1u);
    EXPECT_EQ(answered->value().front(),
              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443));
    ASSERT_TRUE(fromHosts->has_value()) << fromHosts->error().text();
    EXPECT_TRUE(fromHosts->value().front().address().is_loopback());
    EXPECT_GE(names->queries(), 2u);
}

} // namespace
} // namespace upstream
