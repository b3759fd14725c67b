// The access log: one line per answered request in the "combined" format plus the request time
// and, for train queries, the upstream status and time. Loop threads hand finished lines to a
// ring of their own; one writer thread empties the rings into the file every few milliseconds,
// so a slow disk never stalls a loop, and a stalled one costs counted lines, never unbounded
// memory. Reopened (for log rotation) at the writer's next turn
// after SIGUSR1.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace ops {

// What one line says. Text fields are borrowed for the length of the call.
struct AccessRecord {
    std::string_view peer; // the client's address, without the port
    std::string_view method;
    std::string_view target;
    std::string_view protocol; // "HTTP/1.1"; empty when the request line did not parse
    int status = 0;
    std::uint64_t bytes = 0; // bytes of the answer sent, head included
    std::string_view referer;
    std::string_view userAgent;
    std::chrono::microseconds duration{0};
    // The upstream call of a train query; status 0 when the request made none.
    int upstreamStatus = 0;
    std::chrono::microseconds upstreamDuration{0};
};

// Appends the line for the record, ended by "\n", with the time given in local time. Client
// text has control bytes written as the standard log writes them (\n, \r, \t, \xHH), and the
// double quote and the backslash as \x22 and \x5c so that a quoted field always ends where a
// parser expects it. An upstream status of 0 writes "-" for the two upstream fields.
void appendAccessLine(std::string& out, const AccessRecord& record, std::time_t now);

class AccessLog {
  public:
    static constexpr std::size_t kRingBytes = 1 << 20;

    // "stderr" (whole batches under the standard log's lock), "stdout" (whole lines), or any
    // other text as a file path, opened for appending and created with mode 0640 (a FIFO is
    // written too). Error: "ACCESS_LOG: " and why the file cannot be opened. Each writing
    // thread queues up to ringBytes between two turns of the writer, then as much again in a
    // locked overflow; lines beyond that, and lines the destination refuses, are dropped,
    // counted and warned about (tests make it small).
    [[nodiscard]] static core::Result<std::unique_ptr<AccessLog>, core::Error>
    open(std::string_view destination, std::size_t ringBytes = kRingBytes);
    ~AccessLog(); // close()

    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Formats and queues the line from any thread; never waits for the disk.
    void write(const AccessRecord& record);
    // Writes every line queued so far and stops the writer; write() must not be called after.
    void close();
    // Asks the writer to reopen the file at its next turn (what SIGUSR1 does).
    void requestReopen();
    // Lines lost so far: no room in the queues, a failed write, a destination that stalled.
    std::uint64_t droppedLines() const;

    struct Impl;
    // Use open(); starts the writer thread.
    explicit AccessLog(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// Installs the SIGUSR1 handler that asks every open access log to reopen its file. Without an
// access log the signal is then harmless instead of ending the process.
void installReopenSignal();

} // namespace ops
