// The operator's side of the real binary: refused settings, the open-file limit, the admin port
// (health, metrics read by promtool and by a real Prometheus), the access log (read by goaccess,
// reopened on SIGUSR1) and the readiness notice.
#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace testsupport;

// The access token handed to the servers under test. It is 36 characters long, and
// GoaccessReadsEveryLine expects exactly 36 asterisks in its place in the standard log, so a token
// of another length needs that check changed too.
constexpr const char* kGuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// Holds no template action, so as dist/index.html it is a page that loads and renders without
// data.
const std::string kPage = "<!doctype html><title>Quorvane</title>";

// The name goes into the shell command unquoted, so pass plain program names only. A result of 0
// means the shell ran and found the program.
bool hasProgram(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    // Only standard output comes through the pipe; callers that want error messages in the result
    // add 2>&1 to the command.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return {-1, out};
    char buf[4096];
    std::size_t n = 0;
    // Reads to the end of the output before pclose, so a command that prints more than the pipe
    // holds neither blocks nor loses its reader.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = ::pclose(p);
    // A command ended by a signal gives -1, as one that could not be started does, so 0 means that
    // it ran and succeeded.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Starts a server on a working directory with a page and one static file. The options are a copy:
// the caller's own keep their workdir, and whatever workdir was passed in is replaced by dir,
// which has to outlive the server.
std::unique_ptr<ServerProcess> startWithDist(TempDir& dir, ServerOptions options = {}) {
    dir.write("dist/index.html", kPage);
    dir.write("dist/app.js", "console.log(1);\n");
    options.workdir = dir.path();
    return ServerProcess::start(options);
}

// ---- start-up checks ----

struct RefusedCase {
    const char* name;
    // Set for this case alone; the loop adds a good ACCESS_TOKEN, so the listed setting is the one
    // to be refused.
    std::vector<std::pair<std::string, std::string>> env;
    std::string line; // the fatal line after its date and time
};

// One server start per bad setting. Each must end with status 1, leave two lines on standard error
// (the name, then the fatal line) and print nothing on standard output.
TEST(StartupChecks, RefusedSettingsNameTheVariableAndExitWithOne) {
    TempDir dir;
    // A running server whose port serves as the occupied one in the "admin port taken" case. It
    // must live through the whole loop, which is checked before each case.
    const auto taken = ServerProcess::start({});
    ASSERT_NE(taken->port(), 0);
    // Readable but without a PEM block, to tell a file with no certificate from one that cannot be
    // read.
    dir.write("nocert.pem", "no certificate here\n");
    // Built at run time because several expected messages contain the temporary directory's path
    // or the occupied port.
    const RefusedCase cases[] = {
        {"plain http",
         {{"UPSTREAM_BASE_URL", "http://huxley2.azurewebsites.net"}},
         "UPSTREAM_BASE_URL: \"http://huxley2.azurewebsites.net\" is not an https:// URL (the "
         "token must not travel in clear)"},
        {"not a URL",
         {{"UPSTREAM_BASE_URL", "garbage"}},
         "UPSTREAM_BASE_URL: \"garbage\" is not an https:// URL (the token must not travel in "
         "clear)"},
        {"no host",
         {{"UPSTREAM_BASE_URL", "https://"}},
         "UPSTREAM_BASE_URL: \"https://\" has no host"},
        {"missing CA file",
         {{"SSL_CERT_FILE", dir.file("missing.pem")}},
         "SSL_CERT_FILE: " + dir.file("missing.pem") +
             " cannot be read: No such file or directory"},
        {"CA file without a certificate",
         {{"SSL_CERT_FILE", dir.file("nocert.pem")}},
         "SSL_CERT_FILE: " + dir.file("nocert.pem") + " holds no PEM certificate"},
        {"admin address not loopback",
         {{"ADMIN_ADDRESS", "0.0.0.0:0"}},
         "ADMIN_ADDRESS: 0.0.0.0:0 is not a loopback address; set ADMIN_PUBLIC=1 to serve the "
         "admin port there"},
        {"admin address without a port",
         {{"ADMIN_ADDRESS", "127.0.0.1"}},
         "ADMIN_ADDRESS: \"127.0.0.1\" needs an address and a port, such as 127.0.0.1:9100"},
        // Tried again for DRAIN_SECONDS, as a replacement's would be.
        {"admin port taken",
         {{"ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(taken->port())}, {"DRAIN_SECONDS", "1"}},
         "ADMIN_ADDRESS: cannot listen on 127.0.0.1:" + std::to_string(taken->port()) +
             ": Address already in use"},
        {"access log in a missing directory",
         {{"ACCESS_LOG", dir.file("no/such/dir/access.log")}},
         "ACCESS_LOG: cannot open " + dir.file("no/such/dir/access.log") +
             ": No such file or directory"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(taken->alive());
        ServerOptions o;
        o.env = c.env;
        o.env.emplace_back("ACCESS_TOKEN", kGuid);
        // A refused server exits before any banner, so start must not wait for one.
        o.waitForBanner = false;
        auto s = ServerProcess::start(o);
        EXPECT_EQ(s->waitExit(), 1);
        const std::vector<std::string> lines = splitLines(s->stderrText());
        // Fatal on failure, because the checks below index both lines.
        ASSERT_EQ(lines.size(), 2u) << s->stderrText();
        EXPECT_TRUE(lines[0].ends_with(" Quorvane"));
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")));
        // The date (10 characters), a space, the time (8) and another space make 20, so the text
        // after them starts at index 20.
        EXPECT_EQ(lines[1].substr(20), "[Fatal] " + c.line);
        EXPECT_EQ(s->stdoutText(), "") << "no banner";
    }
}

TEST(StartupChecks, EmptyTokenIsAWarningAndTheServerServes) {
    ServerOptions o;
    o.unset = {"ACCESS_TOKEN"};
    auto s = ServerProcess::start(o);
    ASSERT_NE(s->port(), 0) << s->stderrText();
    // The leading newline means the warning starts a line of its own after an earlier one. The
    // source line is matched as any number, so edits to operations.cpp do not break the test.
    EXPECT_TRUE(std::regex_search(
        s->stderrText(),
        std::regex(
            R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} operations\.cpp:\d+: \[Warn\] )"
            R"(ACCESS_TOKEN is empty: the departure service will refuse every train query)")))
        << s->stderrText();
    // Route look-ups need no token, so they must still work after the warning.
    const auto a = get(s->port(), "/getroute");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

// Started with the soft limit a shell gives (1,024), the server raises it to the hard limit
// and answers every one of 1,500 connections held open at once.
TEST(StartupChecks, SoftOpenFileLimitIsRaisedForManyConnections) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Each connection costs a descriptor in the test and another in the server. The limit applies
    // to each process separately, but both get theirs from this hard limit.
    if (own.rlim_max < 3200)
        GTEST_SKIP() << "the hard open-file limit " << own.rlim_max << " is too low for the test";
    rlimit raised = own;
    // The test holds 1,500 client sockets itself, more than a soft limit of 1,024 would let it
    // open.
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    ServerOptions o;
    // The server would inherit the limit just raised, so the shell puts the soft one back to
    // 1,024. With -S the hard limit stays as it is, which leaves the server room to raise its own.
    o.shellPrefix = "ulimit -Sn 1024;";
    o.env = {{"ACCESS_TOKEN", kGuid}};
    auto s = ServerProcess::start(o);
    ASSERT_NE(s->port(), 0) << s->stderrText();
    constexpr int kConnections = 1500;
    std::vector<std::unique_ptr<Client>> clients;
    // Connecting, sending and reading are three separate loops, so all 1,500 connections are open
    // before the first request goes out. In a single loop, the server could get by with few
    // descriptors.
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>(s->port()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    for (auto& c : clients)
        ASSERT_TRUE(c->send("GET /getroute HTTP/1.1\r\nHost: x\r\n\r\n"));
    int answered = 0;
    for (auto& c : clients) {
        const auto a = c->readAnswer(false, 10s);
        // The condition covers both parts, so a missing answer and a status other than 200 each
        // add 0.
        answered += a && a->status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, kConnections);
    EXPECT_TRUE(s->alive());
    ::setrlimit(RLIMIT_NOFILE, &own);
}

// ---- admin port ----

TEST(AdminPort, OffByDefault) {
    auto s = ServerProcess::start({});
    ASSERT_NE(s->port(), 0);
    // Looks at the announcement only: no line on standard error may say where /metrics is served.
    EXPECT_EQ(s->stderrText().find("/metrics on"), std::string::npos);
}

// /healthz answers 200 exactly when GET / can answer its page, and a start-up warning names
// the cause whenever it cannot (loading's own warning where loading failed).
TEST(AdminPort, HealthFollowsWhetherThePageRenders) {
    const std::string ourWarning = "[Warn] the page cannot be served: ";
    // The two broken-template cases differ only in file order. a.html fails before index.html is
    // loaded, so there is no page; z.html fails after it, so the page still works and health stays
    // 200 although loading warns. The index that cannot be escaped loads without a warning and
    // fails only when it is rendered.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // under the working directory
        bool linkedDist;                                        // dist -> release/
        int health;
        std::string body;    // the start of the health body
        bool warnsOfThePage; // our warning, beside any warning of loading
        bool loadingWarns;   // loading's own "failed to load views" warning
    } cases[] = {
        {"a page", {{"dist/index.html", kPage}}, false, 200, "ok", false, false},
        {"no dist",
         {},
         false,
         503,
         "templates not loaded: lstat ./dist: no such file or directory",
         false,
         true},
        {"dist a symbolic link",
         {{"release/index.html", kPage}},
         true,
         503,
         "templates not loaded: no index template (./dist is a symbolic link",
         true,
         false},
        {"no index.html",
         {{"dist/app.js", "1;"}, {"dist/about.html", "<p>about</p>"}},
         false,
         503,
         "templates not loaded: no index template (no index.html in ./dist)",
         true,
         false},
        {"a broken template before the index",
         {{"dist/a.html", "{{ .x"}, {"dist/index.html", kPage}},
         false,
         503,
         "templates not loaded: template: a:1:",
         false,
         true},
        {"a broken template after the index",
         {{"dist/index.html", kPage}, {"dist/z.html", "{{ .x"}},
         false,
         200,
         "ok",
         false,
         true},
        {"an index that cannot be escaped",
         {{"dist/index.html", "<p title=\"{{.}}"}},
         false,
         503,
         "index cannot render: ",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [file, text] : c.files)
            dir.write(file, text);
        // Here the page's files went to release/, so dist exists only as a link to that directory.
        if (c.linkedDist)
            std::filesystem::create_directory_symlink(dir.file("release"), dir.file("dist"));
        ServerOptions o;
        o.workdir = dir.path();
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
        // adminPort gives the number picked.
        o.env = {{"ADMIN_ADDRESS", "127.0.0.1:0"}};
        auto s = ServerProcess::start(o);
        ASSERT_NE(s->port(), 0) << s->stderrText();
        const int admin = adminPort(*s);
        ASSERT_NE(admin, 0) << s->stderrText();
        const auto health = get(admin, "/healthz");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, c.health);
        // rfind from position 0 can match only at the start, so this is a prefix test; the rest of
        // the body may vary.
        EXPECT_EQ(health->body.rfind(c.body, 0), 0u) << health->body;
        // The balancer's agent check follows health: weighted up, or down.
        Client agent(admin);
        ASSERT_TRUE(agent.send("agent\n"));
        const std::string line = agent.readToClose();
        // The agent's answer is a bare line, not HTTP. The pattern takes weights from 1 to 100, so
        // "up 0%" and "up 101%" both fail.
        if (c.health == 200)
            EXPECT_TRUE(std::regex_match(line, std::regex("up ([1-9][0-9]?|100)%\n"))) << line;
        else
            EXPECT_EQ(line, "down\n");
        const auto page = get(s->port(), "/");
        ASSERT_TRUE(page);
        // The two ports report the same trouble with different codes: 503 from the health check,
        // 500 from the page.
        EXPECT_EQ(page->status, c.health == 200 ? 200 : 500);
        const std::string err = s->stderrText();
        // Compares two booleans, so a warning that is missing and one that should not be there
        // both fail.
        EXPECT_EQ(err.find(ourWarning) != std::string::npos, c.warnsOfThePage) << err;
        if (c.warnsOfThePage) {
            // The warning repeats the whole health body, so the log and the probe must name the
            // same cause.
            EXPECT_NE(err.find(ourWarning + health->body + "; every GET / answers 500"),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(err.find("[Warn] failed to load views: ") != std::string::npos, c.loadingWarns)
            << err;
    }
}

TEST(AdminPort, OnlyItsOwnPathsAndEvery500IsLogged) {
    TempDir withDist;
    ServerOptions o;
    o.env = {{"ADMIN_ADDRESS", "127.0.0.1:0"}};
    // The options are passed by value, so o still has no workdir when it starts the second server
    // below.
    auto good = startWithDist(withDist, o);
    ASSERT_NE(good->port(), 0) << good->stderrText();
    const int goodAdmin = adminPort(*good);
    ASSERT_NE(goodAdmin, 0) << good->stderrText();
    auto other = get(goodAdmin, "/getroute");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404) << "the admin port serves only its own two paths";
    // The public port does not serve the admin paths.
    auto publicHealth = get(good->port(), "/healthz");
    ASSERT_TRUE(publicHealth);
    // Had the public port served this path, it would have answered 200 here, since this server has
    // a page.
    EXPECT_EQ(publicHealth->status, 404);

    auto broken = ServerProcess::start(o); // a working directory without dist/
    ASSERT_NE(broken->port(), 0);
    // Every 500 the server gives is an error line with its text.
    auto page = get(broken->port(), "/?x=1");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 500);
    // Waits, because the error line may reach standard error after the client has its answer. The
    // target is logged with its query.
    EXPECT_TRUE(broken->waitForStderr(" [Error] 500 for GET /?x=1: failed to render: render: "
                                      "template index does not exist\n"))
        << broken->stderrText();
}

TEST(AdminPort, PublicAddressNeedsItsOwnSwitch) {
    ServerOptions o;
    // The same address is refused in the start-up test; ADMIN_PUBLIC=1 is the only difference.
    o.env = {{"ADMIN_ADDRESS", "0.0.0.0:0"}, {"ADMIN_PUBLIC", "1"}};
    auto s = ServerProcess::start(o);
    ASSERT_NE(s->port(), 0) << s->stderrText();
    const int admin = adminPort(*s);
    ASSERT_NE(admin, 0);
    // Only the arrival of an answer is checked, because the status depends on whether the working
    // directory has a page to render.
    auto a = get(admin, "/healthz");
    ASSERT_TRUE(a);
}

TEST(AdminPort, MetricsPagePassesPromtool) {
    if (!hasProgram("promtool"))
        GTEST_SKIP() << "promtool missing (Debian package prometheus)";
    TempDir dir;
    ServerOptions o;
    o.env = {{"ADMIN_ADDRESS", "127.0.0.1:0"}};
    auto s = startWithDist(dir, o);
    ASSERT_NE(s->port(), 0);
    const int admin = adminPort(*s);
    ASSERT_NE(admin, 0);
    // The counts below rest on this list: six requests, each on a connection of its own, with
    // /app.js twice so that the second one can come from the file cache.
    for (const char* target : {"/", "/app.js", "/nothing", "/getroute", "/gettrains", "/app.js"})
        ASSERT_TRUE(get(s->port(), target));
    // A request is counted just after its answer is written, so the last one may still be on
    // its way into the counters when the client has its answer.
    std::optional<Answer> page;
    // Keeps the last page fetched, and its result is not checked here: if the counters never get
    // there, the checks below show which one is wrong.
    eventually(
        [&] {
            page = get(admin, "/metrics");
            return page &&
                   page->body.find("quorvane_connections_accepted_total 6\n") !=
                       std::string::npos &&
                   page->body.find("{route=\"/gettrains\",status=\"2xx\"} 1\n") !=
                       std::string::npos &&
                   page->body.find("{route=\"static\",status=\"2xx\"} 2\n") != std::string::npos;
        },
        5s);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The newline in front ties the series to the start of a line, and the one behind ends the
    // number, so a count of 12 cannot pass for 1.
    EXPECT_NE(
        page->body.find("\nquorvane_http_requests_total{route=\"/gettrains\",status=\"2xx\"} 1\n"),
        std::string::npos);
    // These are the two /app.js requests; the page at / is not counted under the static route.
    EXPECT_NE(
        page->body.find("\nquorvane_http_requests_total{route=\"static\",status=\"2xx\"} 2\n"),
        std::string::npos);
    // A 404 is answered by no route: the static route passed it on, and so did the rest.
    EXPECT_NE(page->body.find("\nquorvane_http_requests_total{route=\"none\",status=\"4xx\"} 1\n"),
              std::string::npos);
    EXPECT_NE(
        page->body.find("\nquorvane_http_requests_total{route=\"/getroute\",status=\"2xx\"} 1\n"),
        std::string::npos);
    EXPECT_NE(page->body.find("\nquorvane_connections_accepted_total 6\n"), std::string::npos)
        << page->body;
    // Every static look-up before a hit is a miss: the file the second time, the other three
    // paths that fall through the static route to their own routes or to 404.
    EXPECT_NE(page->body.find("\nquorvane_file_cache_lookups_total{result=\"hit\"} 1\n"),
              std::string::npos)
        << page->body;
    // Five of the six requests look in the cache: 4 misses (/app.js, /nothing, /getroute,
    // /gettrains) and 1 hit (/app.js again). The page at / makes no look-up.
    EXPECT_NE(page->body.find("\nquorvane_file_cache_lookups_total{result=\"miss\"} 4\n"),
              std::string::npos);
    const std::string file = dir.file("metrics.txt");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before promtool opens it.
    std::ofstream(file) << page->body;
    const auto [status, out] = run("promtool check metrics < " + file + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    // The output must be empty as well, so a remark from promtool fails the test even if its exit
    // status is 0.
    EXPECT_EQ(out, "");
}

// A free loopback port for a program that cannot report the one it was given.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for any free port, which getsockname then reads back.
    // The socket is closed so that the program can bind the port itself; from then on the number
    // is not reserved.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The value of a query's first result in Prometheus's answer, or -1.
double promValue(int port, const std::string& query) {
    // The query stands in single quotes because series names hold double quotes and braces, so it
    // must not contain a single quote. With -f an HTTP error gives a non-zero status, and the 2 s
    // limit keeps a polling caller from hanging.
    const auto [status, out] =
        run("curl -fsG --max-time 2 http://127.0.0.1:" + std::to_string(port) +
            "/api/v1/query --data-urlencode 'query=" + query + "' 2>/dev/null");
    std::smatch m;
    // An answer with "value":[12.5,"37"] gives 37: the first number is the sample's time, the
    // second its value. An unreachable server and an empty result both give -1, which the pattern
    // can never read as a value.
    if (status != 0 ||
        !std::regex_search(out, m, std::regex(R"re("value":\[[0-9.]+,"([0-9.e+]+)"\])re")))
        return -1;
    return std::stod(m[1].str());
}

TEST(AdminPort, PrometheusSeesTheRequestsSent) {
    if (!hasProgram("prometheus"))
        GTEST_SKIP() << "prometheus missing (Debian package prometheus)";
    TempDir dir;
    ServerOptions o;
    o.env = {{"ADMIN_ADDRESS", "127.0.0.1:0"}};
    auto s = startWithDist(dir, o);
    ASSERT_NE(s->port(), 0);
    const int admin = adminPort(*s);
    ASSERT_NE(admin, 0);

    const int promPort = freePort();
    dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                "scrape_configs:\n  - job_name: quorvane\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" +
                                    std::to_string(admin) + "']\n");
    // exec makes Prometheus take over the shell's process, so the pid from fork is its own and the
    // later SIGTERM reaches it rather than a shell.
    const std::string cmd = "exec prometheus --config.file=" + dir.file("prometheus.yml") +
                            " --storage.tsdb.path=" + dir.file("tsdb") +
                            " --web.listen-address=127.0.0.1:" + std::to_string(promPort) + " >" +
                            dir.file("prometheus.log") + " 2>&1";
    // The command is built before the fork, and the child does nothing but exec. If that fails it
    // leaves by _exit, so the parent's destructors and exit handlers do not run twice.
    const pid_t prom = ::fork();
    if (prom == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits after the signal, so that no zombie stays behind and Prometheus has finished with the
    // directory before it is removed.
    const auto stopProm = [&] {
        ::kill(prom, SIGTERM);
        int status = 0;
        ::waitpid(prom, &status, 0);
    };
    const std::string series = R"(quorvane_http_requests_total{route="/getroute",status="2xx"})";
    // The first scrape holds the count before any request.
    const bool scraped = eventually([&] { return promValue(promPort, series) == 0; }, 30s);
    // The wait asks for exactly 0, not for a missing series: that would read as -1. So the server
    // has to publish the series before the first request it counts.
    if (!scraped) {
        stopProm();
        FAIL() << readFile(dir.file("prometheus.log"));
    }
    constexpr int kRequests = 37;
    for (int i = 0; i < kRequests; ++i) {
        // The query differs each time but the route label does not, so all 37 requests must fall
        // into one series.
        const auto a = get(s->port(), "/getroute?n=" + std::to_string(i));
        ASSERT_TRUE(a && a->status == 200);
    }
    double seen = -1;
    eventually(
        [&] {
            seen = promValue(promPort, series);
            return seen >= kRequests;
        },
        30s);
    stopProm();
    // The wait ends at 37 or more, so equality here also catches requests counted twice.
    EXPECT_EQ(seen, kRequests);
}

// ---- access log ----

const char* kGoaccessFormat = R"(%h %^[%d:%t %^] "%r" %s %b "%R" "%u" %T %^)";
// The usual combined fields, then the seconds taken and either "- -" or the upstream's status and
// seconds, as in 0.004 401 0.003. Quoted fields may hold no bare quote, so a value logged without
// escaping makes the whole line fail.
const std::regex kAccessLine(
    R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "[^"]*" \d{3} \d+ "[^"]*" "[^"]*" \d+\.\d{3} (- -|\d{3} \d+\.\d{3}))");

// Runs the server with its access log in a temporary directory and a fake upstream behind it,
// which accepts KGX to CBG and refuses BAD to CBG with 401.
class AccessLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ = FakeUpstream::start();
        ASSERT_TRUE(fake_);
        fake_->on("/all/KGX/to/CBG/10", UpstreamReply::answer(200, R"({"trainServices":[]})"));
        fake_->on("/all/BAD/to/CBG/10", UpstreamReply::answer(401, R"({"message":"no"})"));
        ServerOptions o;
        // The upstream's address must be https, so the server is given the fake's CA file to check
        // its certificate with.
        o.env = {{"ACCESS_LOG", dir_.file("access.log")},
                 {"SSL_CERT_FILE", fake_->caFile()},
                 {"UPSTREAM_BASE_URL", fake_->baseUrl()},
                 {"ACCESS_TOKEN", kGuid}};
        server_ = startWithDist(dir_, o);
        ASSERT_NE(server_->port(), 0) << server_->stderrText();
    }
    std::string log() const { return readFile(dir_.file("access.log")); }
    // Waits until the log holds n lines (the writer takes a few milliseconds).
    std::vector<std::string> waitLines(std::size_t n) const {
        // Returns whatever is in the file once n lines are there or 5 s have passed. That may be
        // fewer or more than n, so callers check the size themselves.
        eventually([&] { return splitLines(log()).size() >= n; }, 5s);
        return splitLines(log());
    }
    // Members are destroyed in reverse order: the server goes first, then its upstream, then the
    // directory that holds its log.
    TempDir dir_;
    std::unique_ptr<FakeUpstream> fake_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(AccessLogTest, GoaccessReadsEveryLine) {
    // The second string holds extra header lines, each with its own line ending. The last request
    // puts quotes and backslashes into both the target and the User-Agent.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/", ""},
        {"/app.js", "Referer: http://localhost/\r\nUser-Agent: Mozilla/5.0 (X11)\r\n"},
        {"/nothing", ""},
        {"/getroute?from=KGX", ""},
        {"/gettrains?from=KGX&to=CBG", ""},
        {"/gettrains?from=BAD&to=CBG", ""},
        {"/a%22b%5Cc", "User-Agent: quote\" and back\\slash\r\n"},
    };
    for (const auto& [target, fields] : requests)
        ASSERT_TRUE(get(server_->port(), target, fields));
    Client c(server_->port());
    ASSERT_TRUE(c.send("POST /gettrains HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(c.readAnswer());
    // Seven targets and the POST make eight lines, and the equality below also rules out a ninth.
    const std::vector<std::string> lines = waitLines(requests.size() + 1);
    ASSERT_EQ(lines.size(), requests.size() + 1) << log();
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, kAccessLine)) << line;
    EXPECT_NE(log().find("\"GET /gettrains?from=KGX&to=CBG HTTP/1.1\" 200 "), std::string::npos);
    // Both statuses are logged: 502 is what the client got, 401 is what the upstream said.
    EXPECT_TRUE(std::regex_search(
        log(),
        std::regex(
            R"("GET /gettrains\?from=BAD&to=CBG HTTP/1\.1" 502 \d+ "-" "-" \d+\.\d{3} 401 \d+\.\d{3}\n)")))
        << log();
    EXPECT_NE(log().find("\"http://localhost/\" \"Mozilla/5.0 (X11)\""), std::string::npos);
    // The upstream's refusal is in the standard log too, with the token masked.
    EXPECT_NE(server_->stderrText().find(" upstream answered 401 to GET " + fake_->baseUrl() +
                                         "/all/BAD/to/CBG/10?accessToken=" + std::string(36, '*') +
                                         "\n"),
              std::string::npos)
        << server_->stderrText();
    // The log holds the four characters \x22 for a quote and \x5c for a backslash, so a quoted
    // field ends only at its real closing quote.
    EXPECT_NE(log().find("\"quote\\x22 and back\\x5cslash\""), std::string::npos) << log();

    // Comes after the test's own checks of the format, which therefore run on machines without
    // goaccess too.
    if (!hasProgram("goaccess"))
        GTEST_SKIP() << "goaccess missing (Debian package goaccess)";
    const std::string report = dir_.file("report.json");
    // The format contains double quotes, hence the single quotes around it. Leaving out the global
    // configuration keeps the machine's own settings from changing the result.
    const auto [status, out] = run(
        std::string("goaccess ") + dir_.file("access.log") + " --no-global-config --log-format='" +
        kGoaccessFormat + "' --date-format=%d/%b/%Y --time-format=%T -o " + report + " 2>&1");
    ASSERT_EQ(status, 0) << out;
    const std::string json = readFile(report);
    EXPECT_NE(json.find("\"total_requests\": " + std::to_string(lines.size())), std::string::npos)
        << json.substr(0, 600);
    EXPECT_NE(json.find("\"failed_requests\": 0,"), std::string::npos) << json.substr(0, 600);
}

TEST_F(AccessLogTest, HostileTargetsStayOneEscapedLine) {
    // Control bytes, a target that imitates the end of a log line, an escape sequence in a header,
    // and bytes that are not UTF-8. A \x escape in C++ takes in every hex digit that follows, so
    // the character after each one must not be 0-9 or a-f.
    const std::string hostile[] = {
        "GET /x\x01y\x7fz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /inject\" 200 0 \"-\" \"forged HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /t HTTP/1.1\r\nHost: x\r\nUser-Agent: a\tb\x1b[31m\r\nReferer: \"\r\n\r\n",
        "GET /caf\xC3\xA9\xFF HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const std::string& request : hostile) {
        Client c(server_->port());
        ASSERT_TRUE(c.send(request));
        // No status is checked: whatever the server answers to such a request, it must leave
        // exactly one line. The limit ends the read if the connection stays open.
        c.readToClose(500ms);
    }
    const std::vector<std::string> lines = waitLines(std::size(hostile));
    EXPECT_EQ(lines.size(), std::size(hostile)) << log();
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, kAccessLine)) << line;
    // Had these quotes been logged as they came, a log reader would have taken the forged "200 0"
    // for the status and size.
    EXPECT_NE(log().find("/inject\\x22 200 0 \\x22-\\x22 \\x22forged"), std::string::npos) << log();
    EXPECT_NE(log().find("\"a\\tb\\x1b[31m\""), std::string::npos) << log();
}

TEST_F(AccessLogTest, ReopenedOnSigusr1AndKeptWhole) {
    ASSERT_TRUE(get(server_->port(), "/getroute?n=1"));
    // The first line must be in the file before the rename; written after the reopen, it would
    // land in the new file.
    waitLines(1);
    // A rename does not touch the open descriptor, so the server keeps writing to access.log.1
    // until the signal makes it open the path again.
    std::filesystem::rename(dir_.file("access.log"), dir_.file("access.log.1"));
    ::kill(server_->pid(), SIGUSR1);
    // The new file shows that the reopen has happened. A request sent sooner could still be logged
    // in the old one.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_.file("access.log")); }, 5s));
    ASSERT_TRUE(get(server_->port(), "/getroute?n=2"));
    const std::vector<std::string> after = waitLines(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].find("/getroute?n=2 "), std::string::npos);
    const std::vector<std::string> before = splitLines(readFile(dir_.file("access.log.1")));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].find("/getroute?n=1 "), std::string::npos);
    EXPECT_TRUE(server_->alive());
}

// The lines of requests answered just before SIGTERM are in the file once the process has
// exited 0.
TEST_F(AccessLogTest, NoLineIsLostOnAnOrderlyStop) {
    constexpr int kRequests = 200;
    Client c(server_->port());
    for (int i = 0; i < kRequests; ++i) {
        // Each answer is read before the next request, so all 200 are answered, in order, before
        // the signal is sent.
        ASSERT_TRUE(
            c.send("GET /getroute?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(c.readAnswer());
    }
    ::kill(server_->pid(), SIGTERM);
    EXPECT_EQ(server_->waitExit(20s), 0) << server_->stderrText();
    // Read once without waiting: the process has exited, so nothing can be added any more. The
    // last of the 200 lines must be n=199.
    const std::vector<std::string> lines = splitLines(log());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRequests));
    EXPECT_NE(lines.back().find("/getroute?n=" + std::to_string(kRequests - 1) + " "),
              std::string::npos);
}

// A stop releases the admin port at once, so a replacement instance can take both ports
// while the old one still finishes its requests (a slow train query keeps the drain going).
TEST(AdminPort, AReplacementTakesThePortsWhileTheOldOneDrains) {
    auto fake = FakeUpstream::start();
    ASSERT_TRUE(fake);
    UpstreamReply hang;
    hang.mode = UpstreamReply::Mode::Hang;
    fake->on("/all/SLO/to/CBG/10", hang);
    TempDir dir;
    // Both instances must ask for the same admin port, so the number is fixed in advance instead
    // of left to the kernel with port 0.
    const std::string admin = "127.0.0.1:" + std::to_string(freePort());
    ServerOptions o;
    o.env = {{"ADMIN_ADDRESS", admin},
             {"DRAIN_SECONDS", "6"},
             {"SSL_CERT_FILE", fake->caFile()},
             {"UPSTREAM_BASE_URL", fake->baseUrl()},
             {"ACCESS_TOKEN", kGuid}};
    auto old = startWithDist(dir, o);
    ASSERT_NE(old->port(), 0) << old->stderrText();
    const int adminNumber = adminPort(*old);
    ASSERT_NE(adminNumber, 0);
    Client slow(old->port());
    ASSERT_TRUE(slow.send("GET /gettrains?from=SLO&to=CBG HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The query must have reached the upstream before the signal; otherwise the old server might
    // have nothing left to drain and exit early.
    ASSERT_TRUE(fake->waitForRequests(1));
    // Connects before the stop and stays silent until after it, since new connections may be
    // refused by then.
    Client agent(adminNumber);
    ASSERT_TRUE(agent.connected());
    ::kill(old->pid(), SIGTERM);
    ASSERT_TRUE(old->waitForStderr("Stopping: "));
    // An agent check the old instance had accepted tells the balancer it drains.
    ASSERT_TRUE(agent.send("agent\r\n"));
    EXPECT_EQ(agent.readToClose(), "drain\n");
    // Refused (or, for a probe that got in first, 503 draining): never "ok" from the old one.
    const auto probe = get(adminNumber, "/healthz");
    EXPECT_TRUE(!probe || (probe->status == 503 && probe->body == "draining"));

    TempDir next;
    // Keeps the same ADMIN_ADDRESS and adds the old server's public port, so the replacement
    // claims both.
    ServerOptions n = o;
    n.env.emplace_back("PORT", std::to_string(old->port()));
    auto replacement = startWithDist(next, n);
    ASSERT_NE(replacement->port(), 0) << replacement->stderrText();
    // Without this check the test would also pass if the old server had already gone and simply
    // left its ports free.
    EXPECT_TRUE(old->alive()) << "still draining";
    const auto health = get(adminNumber, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");
    EXPECT_EQ(old->waitExit(20s), 0);
}

// Whatever other clients do to the admin port (50 trickling heads a byte at a time, 200 that
// never send), a probe is answered at once.
TEST(AdminPort, ProbesAnswerAtOnceWhateverOtherClientsDo) {
    ServerOptions o;
    o.env = {{"ADMIN_ADDRESS", "127.0.0.1:0"}};
    TempDir dir;
    auto s = startWithDist(dir, o);
    ASSERT_NE(s->port(), 0) << s->stderrText();
    const int admin = adminPort(*s);
    ASSERT_NE(admin, 0);
    std::vector<std::unique_ptr<Client>> slow;
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 50; ++i) {
        slow.push_back(std::make_unique<Client>(admin));
        // There is no blank line after the request line, so these heads never end and the server
        // has to keep waiting for the rest.
        ASSERT_TRUE(slow.back()->send("GET /healthz HTTP/1.1\r\n"));
    }
    for (int i = 0; i < 200; ++i)
        silent.push_back(std::make_unique<Client>(admin));
    std::atomic<bool> done{false};
    // Uses only the slow clients, which the main thread leaves alone until the join. Each round
    // adds one byte to all 50 heads, with no line end.
    std::thread trickle([&] {
        while (!done.load()) {
            for (auto& c : slow)
                c->send("X");
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 7; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto a = get(admin, "/healthz");
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "ok");
    }
    done.store(true);
    trickle.join();
    // Of seven sorted times, index 7 / 2 = 3 is the median. Judging the median at 100 ms lets a
    // few probes be slow on a busy machine, while the largest still has to stay below a second.
    std::sort(took.begin(), took.end());
    // The port used to hold a probe for each slow client's 2 s deadline in turn.
    EXPECT_LT(took[took.size() / 2], 100ms);
    EXPECT_LT(took.back(), 1000ms);
}

// Resident memory of a process, in bytes (VmRSS).
std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel writes the figure in kB: for "VmRSS: 5120 kB", stoul skips the blanks, stops
        // at the unit and gives 5120, which is 5,242,880 bytes.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

double metricValue(int admin, const std::string& series) {
    const auto page = get(admin, "/metrics");
    if (!page)
        return -1;
    // The newline before and the space after make this an exact match, so a longer name with the
    // same start is not taken. The number begins after both, hence the 2 below. A missing page or
    // series gives -1, which a counter cannot have.
    const std::size_t at = page->body.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(page->body.substr(at + series.size() + 2));
}

// n pipelined requests on one connection, each with a long User-Agent; true when all are
// answered.
bool sendMany(int port, int n, std::size_t agentBytes) {
    Client c(port);
    const std::string request =
        "GET /getroute HTTP/1.1\r\nHost: x\r\nUser-Agent: " + std::string(agentBytes, 'u') +
        "\r\n\r\n";
    // Sends up to 50 requests and reads their answers before the next batch, so unread data cannot
    // pile up on either side until both block. With n = 120 the batches are 50, 50 and 20.
    for (int i = 0; i < n; i += 50) {
        std::string batch;
        for (int j = i; j < std::min(n, i + 50); ++j)
            batch += request;
        if (!c.send(batch))
            return false;
        for (int j = i; j < std::min(n, i + 50); ++j) {
            if (!c.readAnswer())
                return false;
        }
    }
    return true;
}

// A log that refuses every write and one whose reader stopped: the server serves on, counts
// the lost lines on /metrics, warns once per kind, and its memory stays bounded.
TEST(AccessLogFailures, RefusedAndStalledLogsAreCountedAndWarnedOnce) {
    TempDir dir;
    const std::string fifo = dir.file("access.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Non-blocking, because opening a FIFO for reading would otherwise wait for a writer. Nothing
    // is ever read from it here, which makes it the stalled reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const struct {
        const char* name;
        std::string destination;
        std::string warning;
        int requests;
    } cases[] = {
        {"a full disk", "/dev/full", "[Warn] access log: write failed: No space left on device; ",
         300},
        // About 25 MB of lines, far beyond what the pipe, the rings and the overflows hold.
        {"a stalled reader", fifo,
         "[Warn] access log: the destination takes no more lines (a stalled reader); ", 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions o;
        o.env = {{"ACCESS_LOG", c.destination}, {"ADMIN_ADDRESS", "127.0.0.1:0"}};
        auto s = startWithDist(dir, o);
        ASSERT_NE(s->port(), 0) << s->stderrText();
        const int admin = adminPort(*s);
        ASSERT_NE(admin, 0);
        // The memory kept for good is taken up before the first measurement, so the difference
        // shows only growth. These 200 lines go to the log too and count among the lost ones
        // below.
        ASSERT_TRUE(sendMany(s->port(), 200, 3000)); // rings and pages warmed up
        const std::size_t before = residentBytes(s->pid());
        ASSERT_TRUE(sendMany(s->port(), c.requests, 3000));
        const std::size_t after = residentBytes(s->pid());
        // The 8,000 requests carry 24 MB of User-Agent text, so a server that kept its unwritten
        // lines would go well past 12 MiB.
        EXPECT_LT(after, before + std::size_t{12} * 1024 * 1024)
            << "grew by " << (after - before) / 1024 << " KiB";
        EXPECT_TRUE(s->waitForStderr(c.warning)) << s->stderrText();
        const std::string err = s->stderrText();
        // The first and the last occurrence are at the same place exactly when the warning was
        // written once.
        EXPECT_EQ(err.find(c.warning), err.rfind(c.warning)) << "one warning a minute: " << err;
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(; \d+ lines dropped\n)")));
        EXPECT_TRUE(eventually(
            [&] {
                // On the full disk no line gets through, so all 200 + 300 = 500 must be counted.
                // With the stalled reader, the pipe and the server's buffers take some first, so
                // only 1,000 of the 8,200 are demanded.
                return metricValue(admin, "quorvane_access_log_dropped_lines_total") >=
                       (c.destination == "/dev/full" ? 200 + c.requests : 1000);
            },
            5s))
            << metricValue(admin, "quorvane_access_log_dropped_lines_total");
        const auto a = get(s->port(), "/getroute");
        EXPECT_TRUE(a && a->status == 200);
    }
    ::close(reader);
}

// A FIFO nobody reads never holds the writer, at start or at a reopen: the server starts and
// serves, counts the lines it cannot write, writes again once a reader comes, and stops
// within its drain bound after the reader left and SIGUSR1 asked for a reopen.
TEST(AccessLogFailures, FifoWithoutReaderNeverHoldsTheServer) {
    TempDir dir;
    const std::string fifo = dir.file("access.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ServerOptions o;
    o.env = {{"ACCESS_LOG", fifo}, {"ADMIN_ADDRESS", "127.0.0.1:0"}, {"DRAIN_SECONDS", "2"}};
    auto s = startWithDist(dir, o);
    ASSERT_NE(s->port(), 0) << "started with no reader: " << s->stderrText();
    EXPECT_NE(s->stderrText().find("[Warn] ACCESS_LOG: " + fifo +
                                   " is a FIFO with no reader; "
                                   "its lines are dropped, and counted, until one opens it"),
              std::string::npos)
        << s->stderrText();
    const int admin = adminPort(*s);
    ASSERT_TRUE(get(s->port(), "/getroute?n=1"));
    // Polls, because the line is written, and found undeliverable, some time after its request is
    // answered.
    EXPECT_TRUE(eventually(
        [&] { return metricValue(admin, "quorvane_access_log_dropped_lines_total") >= 1; }, 5s));

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // No signal is sent here: the server has to notice the new reader by itself. The second
    // request waits for this notice, since its line could still be dropped before it.
    ASSERT_TRUE(s->waitForStderr("ACCESS_LOG: " + fifo + " is open again"));
    ASSERT_TRUE(get(s->port(), "/getroute?n=2"));
    std::string read;
    EXPECT_TRUE(eventually(
        [&] {
            char buf[4096];
            const ssize_t n = ::read(reader, buf, sizeof buf);
            // The descriptor does not block, so an empty pipe gives -1 and one without a writer 0.
            // Neither adds anything, and the next round tries again; pieces are collected because
            // a line may arrive in parts.
            if (n > 0)
                read.append(buf, static_cast<std::size_t>(n));
            return read.find("/getroute?n=2 ") != std::string::npos;
        },
        5s))
        << read;

    ::close(reader);
    ASSERT_TRUE(get(s->port(), "/getroute?n=3")); // its write finds the reader gone
    ::kill(s->pid(), SIGUSR1);
    ASSERT_TRUE(get(s->port(), "/getroute?n=4"));
    // Gives the server time to act on SIGUSR1, so that the stop finds it with a reopened FIFO that
    // nobody reads.
    std::this_thread::sleep_for(100ms);
    ::kill(s->pid(), SIGTERM);
    EXPECT_EQ(s->waitExit(5s), 0) << s->stderrText();
}

// A log the server makes is 0640 even under a unit's UMask=0077.
TEST(AccessLogDestinations, MadeWithMode0640WhateverTheUmask) {
    TempDir dir;
    ServerOptions o;
    o.env = {{"ACCESS_LOG", dir.file("made.log")}};
    // Under this mask a file created with mode 0640 comes out as 0640 & ~0077 = 0600, so asking
    // for the mode at creation is not enough to pass.
    o.shellPrefix = "umask 0077;";
    auto s = startWithDist(dir, o);
    ASSERT_NE(s->port(), 0) << s->stderrText();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("made.log").c_str(), &st), 0);
    // The mask strips the file type but keeps the set-id and sticky bits, so a stray one of those
    // would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AccessLogDestinations, StdoutIsStandardOutput) {
    TempDir dir;
    ServerOptions o;
    o.env = {{"ACCESS_LOG", "stdout"}};
    auto s = startWithDist(dir, o);
    ASSERT_NE(s->port(), 0) << s->stderrText();
    ASSERT_TRUE(get(s->port(), "/app.js"));
    EXPECT_TRUE(s->waitForStdout("\"GET /app.js HTTP/1.1\" 200 ")) << s->stdoutText();
    // A server that took the word for a path would have made this file in its working directory.
    EXPECT_FALSE(std::filesystem::exists(dir.file("stdout")));
}

// Started with standard input and output closed, the server's own descriptors never take
// their numbers: 0 and 1 are /dev/null, and the banner and the placeholder lines go there.
TEST(StartupChecks, ClosedStandardDescriptorsBecomeDevNull) {
    TempDir dir;
    // The banner goes to /dev/null in this test, so a port picked by the kernel could not be
    // learned from it. The number is chosen here, and polling the port replaces the wait for the
    // banner.
    const int port = freePort();
    ServerOptions o;
    o.shellPrefix = "exec 0<&- 1>&-;";
    o.env = {{"PORT", std::to_string(port)}};
    o.waitForBanner = false;
    auto s = startWithDist(dir, o);
    std::optional<Answer> a;
    ASSERT_TRUE(eventually(
        [&] {
            a = get(port, "/getroute");
            return a.has_value();
        },
        10s))
        << s->stderrText();
    EXPECT_EQ(a->status, 200);
    // A new descriptor gets the lowest free number, so with 0 and 1 closed a socket or file of the
    // server could become its standard output and receive the banner.
    for (int fd : {0, 1}) {
        SCOPED_TRACE(fd);
        const std::string link = "/proc/" + std::to_string(s->pid()) + "/fd/" + std::to_string(fd);
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), "/dev/null");
    }
    EXPECT_TRUE(s->alive());
}

// Every line the server writes to standard error, up to its stop, is one of the program's fixed
// lines or carries a level; under systemd each line starts with the priority the journal reads.
TEST(LogLevels, EveryLineOfOursHasALevelAndTheJournalItsPriority) {
    const std::string date = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";
    // The forms a line may take, each with its syslog priority: 3 for errors, 4 for warnings, 6
    // for information. Warnings also carry microseconds and their place in the source.
    const struct {
        std::regex line;
        char priority;
    } kinds[] = {
        {std::regex(date + " (Quorvane|\\$\\$:getTrains|\\$\\$:GetNextTrainTimes|-- .*)"), '6'},
        {std::regex(date + R"(\.\d{6} [a-z_]+\.cpp:\d+: \[Warn\] .+)"), '4'},
        {std::regex(date + R"( \[Error\] .+)"), '3'},
        {std::regex(date + R"( \[Info\] .+)"), '6'},
    };
    auto fake = FakeUpstream::start();
    ASSERT_TRUE(fake);
    fake->on("/all/BAD/to/CBG/10", UpstreamReply::answer(401, R"({"message":"no"})"));
    UpstreamReply hang;
    hang.mode = UpstreamReply::Mode::Hang;
    fake->on("/all/HNG/to/CBG/10", hang);
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "under the journal" : "plain");
        TempDir dir; // no dist: loading's warning, our 500 line
        ServerOptions o;
        o.workdir = dir.path();
        o.env = {{"ADMIN_ADDRESS", "127.0.0.1:0"},
                 {"SSL_CERT_FILE", fake->caFile()},
                 {"UPSTREAM_BASE_URL", fake->baseUrl()}};
        o.unset = {"ACCESS_TOKEN"};
        // systemd puts the device and inode of the journal's stream into JOURNAL_STREAM. The
        // prefix computes them for the standard error the server will inherit, so its output looks
        // connected to the journal.
        if (journal)
            o.shellPrefix = "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2);";
        auto s = ServerProcess::start(o);
        ASSERT_NE(s->port(), 0) << s->stderrText();
        ASSERT_NE(adminPort(*s), 0);
        ASSERT_TRUE(get(s->port(), "/"));
        ASSERT_TRUE(get(s->port(), "/gettrains?from=BAD&to=CBG"));
        // The stop must not come before these lines are written, or the loop below would have no
        // such warning or error to examine.
        ASSERT_TRUE(s->waitForStderr("upstream answered 401"));
        ASSERT_TRUE(s->waitForStderr("500 for GET /"));
        // The stop's lines too: a drain that ends by itself, and one that a second signal
        // cuts while a train query still waits for its upstream.
        if (journal) {
            Client waiting(s->port());
            ASSERT_TRUE(waiting.send("GET /gettrains?from=HNG&to=CBG HTTP/1.1\r\n\r\n"));
            // The query has to be under way before the first signal, or the drain would end by
            // itself and a second signal would have nothing to cut.
            ASSERT_TRUE(s->waitForStderr("/HNG/to/CBG"));
            ::kill(s->pid(), SIGTERM);
            // Two SIGTERMs pending at once are delivered as one, so the second is sent only when
            // the first has visibly taken effect.
            ASSERT_TRUE(s->waitForStderr("[Info] Stopping: "));
            ::kill(s->pid(), SIGTERM);
            EXPECT_EQ(s->waitExit(), 1);
            EXPECT_NE(s->stderrText().find("[Error] Stopped at a second signal: 1 connections"),
                      std::string::npos);
        } else {
            ::kill(s->pid(), SIGTERM);
            EXPECT_EQ(s->waitExit(), 0);
            EXPECT_NE(s->stderrText().find("[Info] Stopping: "), std::string::npos);
            EXPECT_NE(s->stderrText().find("[Info] Stopped: 0 connections"), std::string::npos);
        }
        const std::vector<std::string> lines = splitLines(s->stderrText());
        // Keeps the loop below from passing merely because the server wrote next to nothing.
        EXPECT_GE(lines.size(), 14u);
        for (std::string line : lines) {
            SCOPED_TRACE(line);
            char priority = '6';
            if (journal) {
                // Fatal on failure, because the next two statements count on the prefix: from
                // "<4>" they take the character 4 and then cut three characters, which leaves the
                // line as it looks without the journal.
                ASSERT_TRUE(std::regex_search(line, std::regex("^<[0-7]>")));
                priority = line[1];
                line.erase(0, 3);
            }
            const auto* const kind =
                std::find_if(std::begin(kinds), std::end(kinds),
                             [&](const auto& k) { return std::regex_match(line, k.line); });
            // Fatal, since the priority check below reads the kind that was found.
            ASSERT_NE(kind, std::end(kinds)) << "a line without a level";
            if (journal) {
                EXPECT_EQ(priority, kind->priority);
            }
        }
    }
}

// ---- service manager ----

TEST(ServiceNotify, ReadyOnceListeningAndStoppingWhenTheDrainBegins) {
    TempDir dir;
    const std::string path = dir.file("notify.sock");
    // A datagram socket, so each recv returns one whole notification.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Must be bound before the server starts, as the readiness notice is sent during start-up.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ServerOptions o;
    o.env = {{"NOTIFY_SOCKET", path}};
    auto s = ServerProcess::start(o);
    ASSERT_NE(s->port(), 0);
    // After 5 s without a notice recv returns -1, so a silent server fails the test instead of
    // hanging it.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string message(buf, static_cast<std::size_t>(n));
    EXPECT_NE(message.find("READY=1"), std::string::npos) << message;
    // Ready means the port answers.
    const auto answer = get(s->port(), "/getroute");
    EXPECT_TRUE(answer && answer->status == 200);
    ::kill(s->pid(), SIGTERM);
    // Takes the next notice in the queue, so any other one sent after READY=1 would be read here
    // and fail the check.
    const ssize_t m = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(m, 0);
    EXPECT_NE(std::string(buf, static_cast<std::size_t>(m)).find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(s->waitExit(20s), 0);
    ::close(fd);
}

} // namespace
