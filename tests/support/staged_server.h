// Test support: the real server over a scratch tree of its own, asking a fake upstream of its
// own over real TLS, for the integration tests that need both ends in hand.
#pragma once

#include "tests/support/fake_upstream.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct StagedServer {
    TempDir dir;
    std::unique_ptr<FakeUpstream> upstream;
    std::unique_ptr<ServerProcess> server;
    // The access log, when the server was started to write it in its tree.
    std::string accessLog() const { return readFile(dir.file("access.log")); }
};

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes the files (path under the tree, bytes), lets script set the upstream's answers, and
// starts the server in the tree with env and the upstream's roots and base URL; with
// accessLog, ACCESS_LOG names access.log in the tree.
inline StagedServer startStagedServer(const Files& files,
                                      const std::function<void(FakeUpstream&)>& script,
                                      std::vector<std::pair<std::string, std::string>> env,
                                      bool accessLog = false) {
    StagedServer s;
    for (const auto& [path, bytes] : files)
        s.dir.write(path, bytes);
    s.upstream = FakeUpstream::start();
    EXPECT_TRUE(s.upstream);
    if (!s.upstream)
        return s;
    script(*s.upstream);
    ServerOptions o;
    o.workdir = s.dir.path();
    o.env = std::move(env);
    o.env.emplace_back("SSL_CERT_FILE", s.upstream->caFile());
    o.env.emplace_back("UPSTREAM_BASE_URL", s.upstream->baseUrl());
    if (accessLog)
        o.env.emplace_back("ACCESS_LOG", s.dir.file("access.log"));
    s.server = ServerProcess::start(o);
    return s;
}

} // namespace testsupport
