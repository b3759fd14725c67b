// The two train endpoints, getTrains (the departure list passed through) and GetNextTrainTimes
// (the first departure reduced to NextTrain), and the prelude they share.
#pragma once

#include "core/http_error.h"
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

// Answers the upstream's departure list unchanged (a gateway error when the fetch fails).
asio::awaitable<core::Status> getTrains(core::RequestContext& ctx);
// Answers the first departure as {"sta":...,"eta":...} with Content-Type "application/json".
asio::awaitable<core::Status> GetNextTrainTimes(core::RequestContext& ctx);

} // namespace app
