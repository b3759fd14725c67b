// The request context: one request's head, body and answer, and its dispatch state. A context
// serves one request at a time and is reused by its connection, so its strings and lists keep
// their capacity from one request to the next.
#pragma once

#include "core/error.h"
#include "core/method.h"
#include "core/query.h"
#include "core/request_head.h"

#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

class RouteTable;
struct RouteEntry;

// A file body, streamed with sendfile from `fd` at offsets [0, length). The owner's release is
// called exactly once when the connection is done with the answer (sent, failed or skipped).
struct FileBody {
    int fd = -1;
    std::int64_t length = 0;
    // When set, the owner holds the file's bytes in memory (small files): they are copied into
    // the answer instead of sent with sendfile. Valid until release.
    const char* data = nullptr;
    void* owner = nullptr;
    void (*release)(void* owner) = nullptr;
};

// The status and header fields of an answer, as handlers and answerError leave them.
struct AnswerHead {
    int status = 0; // 0 stands for 200
    std::string contentType;
    std::string contentEncoding;
    // Other fields in the order first set; only the first fieldCount slots are in use.
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t fieldCount = 0;
    bool connectionClose = false;
    bool skipBody = false;
    std::string body;
    FileBody file;
    bool hasFile = false;
};

// The upstream call a handler made for the request, as the access log and the metrics report
// it; reset for every request.
struct UpstreamCall {
    bool made = false;
    int status = 0; // the answer's status; 502 or 504 when no answer came (failure, time limit)
    std::chrono::microseconds duration{0};
};

class RequestContext {
  public:
    RequestContext() = default;
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
    ~RequestContext();

    RequestHead& head() { return head_; }
    const RequestHead& head() const { return head_; }
    std::string& body() { return body_; }
    AnswerHead& answer() { return answer_; }
    const AnswerHead& answer() const { return answer_; }

    // The query of the target, decoded on first use.
    const Query& query();
    // Whether the target has no query text at all (its query is then empty, undecoded).
    bool noQuery() const { return rawQuery_.empty(); }
    // The path part of the target as the client sent it (empty for an unreadable target).
    std::string_view pathAsReceived() const { return path_; }

    // Replaces any value of that name; the name is stored in canonical form, and CR or LF in
    // the value become spaces.
    void setHeader(std::string_view name, std::string_view value);
    // The value of an answer field set with setHeader (Content-Type included); empty if none.
    std::string_view answerHeader(std::string_view canonicalName) const;
    void setContentType(std::string_view type) { answer_.contentType.assign(type); }
    void setBody(std::string_view text);
    // Takes the text's storage: the cheap way to hand over a rendered buffer.
    void swapBody(std::string& text);
    void setFileBody(FileBody file);
    void setStatus(int code) { answer_.status = code; }
    int status() const { return answer_.status == 0 ? 200 : answer_.status; }
    // Clears status, headers and body (a file body is released); a decision to close the
    // connection stands.
    void resetAnswer();

    // Releases the file body, if any; called by the connection when the answer is done.
    void releaseFile();

    // Prepares the context for a newly read head: dispatch state, path and query.
    void beginRequest(const RouteTable& routes);
    // Clears the request and the answer for the next request of the connection.
    void clear();

    // Dispatch state of the request now being served; owned by dispatch.
    struct DispatchState {
        const RouteTable* routes = nullptr;
        const std::vector<const RouteEntry*>* group = nullptr;
        std::size_t next = 0;         // index in the group of the entry after the one now running
        std::optional<Method> method; // none: not one of the nine names
        bool exactMatched = false;
        const RouteEntry* waiting = nullptr; // the coroutine route the walk stopped at
        // The route whose answer or failure ended the walk; null when none did (a bad method,
        // the 404 or 405 at the end of the list, a request that never reached dispatch).
        const RouteEntry* answeredBy = nullptr;
        std::string matchingPath;
    };
    DispatchState& dispatchState() { return dispatch_; }
    const DispatchState& dispatchState() const { return dispatch_; }

    UpstreamCall& upstreamCall() { return upstreamCall_; }
    const UpstreamCall& upstreamCall() const { return upstreamCall_; }

    // Working text for the handler now running (a path to rewrite, a page to render), kept
    // with the context so that its capacity serves the connection's next requests and the
    // context's next connections. Nothing in it outlives the handler's turn: the next route
    // of the walk may reuse it, so two handlers' slots may share a buffer.
    enum class Scratch : std::uint8_t {
        Page = 0,           // the index handler's rendered page
        NormalisedPath = 0, // the static route's decoded, normalised path
        MappedPath = 1,     // the static route's path under its prefix
    };
    static constexpr std::size_t kScratchBuffers = 2;
    std::string& scratch(Scratch slot) { return scratch_[static_cast<std::size_t>(slot)]; }

  private:
    RequestHead head_;
    std::string body_;
    AnswerHead answer_;

    std::string_view path_;
    std::string_view rawQuery_;
    Query query_;
    bool queryParsed_ = false;
    DispatchState dispatch_;
    UpstreamCall upstreamCall_;
    std::string scratch_[kScratchBuffers];
};

} // namespace core
