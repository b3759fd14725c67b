/*
 * Runs beginTrainQuery over a table of request targets and checks its two outputs: five log lines
 * on standard error, and either a query for the caller or a finished JSON answer. CapturedStderr
 * swaps descriptor 2 around the call alone, and its lines are copied out before it goes, so
 * failures are reported on the real stream. The time can't be known beforehand, so the third log
 * line supplies the value that the query or the answer must repeat.
 */
#include "app/train_handlers.h"

#include "core/route_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace app {
namespace {

// Standard error redirected to a scratch file for the capture's lifetime.
class CapturedStderr {
  public:
    // The copy of descriptor 2 must be taken before dup2 replaces it, or the destructor would have
    // nothing to restore.
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(::fileno(file_), 2); }
    ~CapturedStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // The lines written so far, each without its date and time prefix.
    std::vector<std::string> lines() const {
        std::string text;
        char buf[4096];
        // pread keeps its own position. Descriptor 2 shares its file offset with file_, so a plain
        // read would move the place where the next log write lands.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        std::vector<std::string> out;
        const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
        std::size_t start = 0;
        // Only text ended by a newline counts as a line; an unfinished tail is dropped.
        for (std::size_t nl = text.find('\n'); nl != std::string::npos;
             start = nl + 1, nl = text.find('\n', start)) {
            const std::string line = text.substr(start, nl - start);
            std::smatch m;
            // A line without the prefix is kept and marked, so it fails the comparison visibly
            // instead of passing as a good one.
            out.push_back(std::regex_match(line, m, prefix) ? m[1].str() : "unprefixed: " + line);
        }
        return out;
    }

  private:
    std::FILE* file_;
    int saved_;
};

struct PreludeCase {
    const char* name;
    const char* target;
    // Keys come out sorted and a repeated key shows its last value, whereas from and to hold the
    // first: from=&from=KGX logs map[from:KGX ...] but an empty From.
    const char* queryMap;
    const char* from; // as logged
    const char* to;
    // True only where both stations are non-empty.
    bool fetches;
};

const PreludeCase kPreludeCases[] = {
    {"no query", "/gettrains", "map[]", "", "", false},
    {"only from", "/gettrains?from=KGX", "map[from:KGX]", "KGX", "", false},
    {"empty to", "/gettrains?from=KGX&to=", "map[from:KGX to:]", "KGX", "", false},
    {"first value counts", "/gettrains?from=&from=KGX&to=CBG", "map[from:KGX to:CBG]", "", "CBG",
     false},
    {"both stations", "/gettrains?to=CBG&from=KGX", "map[from:KGX to:CBG]", "KGX", "CBG", true},
    {"control bytes stay on one line", "/gettrains?from=K%0AX&to=C%09G", "map[from:K\\nX to:C\\tG]",
     "K\\nX", "C\\tG", true},
};

TEST(BeginTrainQuery, LogsFiveLinesAndAnswersTheTimestampWithoutBothStations) {
    core::RouteTable routes;
    routes.buildIndex();
    for (const PreludeCase& c : kPreludeCases) {
        SCOPED_TRACE(c.name);
        core::RequestContext ctx;
        ctx.head().method = "GET";
        ctx.head().target = c.target;
        ctx.head().hasHost = true;
        ctx.head().host = "localhost";
        ctx.beginRequest(routes);

        std::optional<TrainQuery> q;
        std::vector<std::string> lines;
        {
            const CapturedStderr err;
            q = beginTrainQuery(ctx, "$$:marker");
            lines = err.lines();
        }
        // Fatal, since the fixed indexes below need all five lines.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "$$:marker");
        EXPECT_EQ(lines[1], std::string("-- ") + c.queryMap);
        ASSERT_TRUE(lines[2].starts_with("-- "));
        const std::string time = lines[2].substr(3);
        // The time ends in a monotonic reading with nine decimals, such as m=+0.001234567.
        EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d .* m=\+\d+\.\d{9})")))
            << time;
        EXPECT_EQ(lines[3], std::string("-- From: ") + c.from);
        EXPECT_EQ(lines[4], std::string("-- To: ") + c.to);

        EXPECT_EQ(q.has_value(), c.fetches);
        if (c.fetches) {
            EXPECT_EQ(q->time, time);
            EXPECT_EQ(ctx.answer().body, "") << "nothing answered before the fetch";
            continue;
        }
        EXPECT_EQ(ctx.status(), 200);
        EXPECT_EQ(ctx.answer().contentType, "") << "the default content type";
        // The body must carry the very string that was logged, not a second reading of the clock.
        EXPECT_EQ(ctx.answer().body, "{\"ts\":\"" + time + "\"}");
    }
}

} // namespace
} // namespace app
