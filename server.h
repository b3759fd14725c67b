// The program's own parts: start-up, the route table, the train and placeholder handlers, and
// the records they answer. Declared here so that tests link them (main is left out there).
#pragma once

#include "core/request_context.h"
#include "core/route_table.h"
#include "upstream/departures.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

// The timestamp answer of both train endpoints without both stations.
struct DummyRecord {
    std::string Ts;
};

// The next-train answer.
struct NextTrain {
    std::string Sta;
    std::string Eta;
};

// {"ts":"..."} and {"sta":"...","eta":"..."}, compact, with the server's string escapes.
std::string encodeDummyRecord(const DummyRecord& record);
std::string encodeNextTrain(const NextTrain& record);

// The first departure's times: "No Service" twice when its service has no origin list, else
// sta (or std when empty) and eta (or etd when empty). The board must hold a departure.
NextTrain reduceNextTrainTimes(const upstream::AllDepartures& departData);

// "2006-01-02 15:04:05.123 +0000 UTC m=+1.000000001" for a wall time, its local zone and the
// seconds since the process started.
std::string formatTimeText(std::timespec wall, std::chrono::nanoseconds sinceStart);
// The time text of this moment.
std::string timeText();
// Marks the process start for the m=+ reading; called first thing in main.
void markProcessStart();

asio::awaitable<core::Status> getTrains(core::RequestContext& ctx);
asio::awaitable<core::Status> GetNextTrainTimes(core::RequestContext& ctx);
asio::awaitable<core::Status> NotImplemented(core::RequestContext& ctx, std::string_view route);
