// The two train endpoints, getTrains (the departure list passed through) and GetNextTrainTimes
// (the first departure reduced to NextTrain), and the prelude they share.
#pragma once

#include "core/handled.h"
#include "core/request_context.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The stations of a train query and the time text logged for it.
struct TrainQuery {
    std::string from;
    std::string to;
    std::string time;
};

// The prelude of both endpoints: logs the marker, the query map, the time text and both
// stations. When either station is missing or empty it answers the DummyRecord of that time
// and returns none: nothing is fetched.
[[nodiscard]] std::optional<TrainQuery> beginTrainQuery(core::RequestContext& ctx,
                                                        std::string_view marker);

// Answers the upstream's departure list unchanged. Fails with 502 "Bad Gateway" (504 "Gateway
// Timeout" for a time limit) when the fetch fails, and with 502 and the upstream's own body
// when the upstream answers an error status.
asio::awaitable<core::Handled> getTrains(core::RequestContext& ctx);
// Answers the first departure as {"sta":...,"eta":...} with Content-Type "application/json";
// fails as getTrains does, and with 502 "Bad Gateway" when the board does not decode.
asio::awaitable<core::Handled> GetNextTrainTimes(core::RequestContext& ctx);

} // namespace app
