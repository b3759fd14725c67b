#include "core/request_context.h"

#include "core/request_target.h"

namespace core {
namespace {

// CR or LF would end a field early, so each becomes a space. Written as a select rather than a
// conditional store, the loop is turned into vector code.
void blankLineBreaks(std::string& value) {
    for (char& c : value)
        c = (c == '\r' || c == '\n') ? ' ' : c;
}

} // namespace

RequestContext::~RequestContext() {
    releaseFile();
}

const Query& RequestContext::query() {
    if (!queryParsed_) {
        parseQueryInto(rawQuery_, query_);
        queryParsed_ = true;
    }
    return query_;
}

void RequestContext::setHeader(std::string_view name, std::string_view value) {
    // The name is canonicalised into a reused slot, so setting a header allocates only the
    // first time a slot grows.
    std::pair<std::string, std::string>* slot = nullptr;
    thread_local std::string canonical;
    canonical.assign(name);
    canonicalizeHeaderName(canonical.data(), canonical.size());
    if (canonical == "Content-Type") {
        answer_.contentType.assign(value);
        blankLineBreaks(answer_.contentType);
        return;
    }
    for (std::size_t i = 0; i < answer_.fieldCount; ++i) {
        if (answer_.fields[i].first == canonical) {
            slot = &answer_.fields[i];
            break;
        }
    }
    if (slot == nullptr) {
        if (answer_.fieldCount == answer_.fields.size())
            answer_.fields.emplace_back();
        slot = &answer_.fields[answer_.fieldCount++];
        slot->first.assign(canonical);
    }
    slot->second.assign(value);
    blankLineBreaks(slot->second);
}

std::string_view RequestContext::answerHeader(std::string_view canonicalName) const {
    if (canonicalName == "Content-Type")
        return answer_.contentType;
    for (std::size_t i = 0; i < answer_.fieldCount; ++i) {
        if (answer_.fields[i].first == canonicalName)
            return answer_.fields[i].second;
    }
    return {};
}

void RequestContext::setBody(std::string_view text) {
    releaseFile();
    answer_.body.assign(text);
}

void RequestContext::swapBody(std::string& text) {
    releaseFile();
    answer_.body.swap(text);
}

void RequestContext::setFileBody(FileBody file) {
    releaseFile();
    answer_.body.clear();
    answer_.file = file;
    answer_.hasFile = true;
}

void RequestContext::releaseFile() {
    if (!answer_.hasFile)
        return;
    answer_.hasFile = false;
    FileBody file = answer_.file;
    answer_.file = {};
    if (file.release != nullptr)
        file.release(file.owner);
}

void RequestContext::resetAnswer() {
    releaseFile();
    const bool close = answer_.connectionClose;
    answer_.status = 0;
    answer_.contentType.clear();
    answer_.contentEncoding.clear();
    answer_.fieldCount = 0;
    answer_.body.clear();
    answer_.skipBody = false;
    answer_.connectionClose = close;
}

void RequestContext::beginRequest(const RouteTable& routes) {
    // The target is read once: the path for dispatch, the query for whoever asks for it.
    const TargetView target = splitRequestTarget(head_.target, head_.hasHost, head_.host);
    path_ = target.path;
    rawQuery_ = target.query;
    dispatch_.routes = &routes;
    upstreamCall_ = {};
    prepareMatchingPath(path_, dispatch_.matchingPath);
    dispatch_.method.reset();
    dispatch_.next = 0;
    dispatch_.group = nullptr;
    dispatch_.exactMatched = false;
    dispatch_.waiting = nullptr;
    dispatch_.answeredBy = nullptr;
    queryParsed_ = false;
}

void RequestContext::clear() {
    resetAnswer();
    answer_.connectionClose = false;
    head_.clear();
    body_.clear();
    path_ = {};
    rawQuery_ = {};
    queryParsed_ = false;
    dispatch_.answeredBy = nullptr;
    // A large body, answer or scratch text must not pin its memory on an idle pooled context.
    constexpr std::size_t kKeep = std::size_t{64} * 1024;
    if (body_.capacity() > kKeep)
        std::string().swap(body_);
    if (answer_.body.capacity() > kKeep)
        std::string().swap(answer_.body);
    for (std::string& scratch : scratch_) {
        if (scratch.capacity() > kKeep)
            std::string().swap(scratch);
    }
}

} // namespace core
