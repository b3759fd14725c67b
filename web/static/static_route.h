// StaticRoute: serves the files of a root directory for GET and HEAD, and passes the request on
// down the route table whenever no file answers.
#pragma once

#include "core/handled.h"
#include "core/request_context.h"
#include "core/route_table.h"
#include "web/static/file_server.h"

#include <memory>
#include <string>
#include <string_view>

namespace web {

// The path the file server looks up for a normalised request path: the prefix's length cut
// from the front, then a "/" ensured at the end and at the front. Written into out.
void rewriteStaticPath(std::string_view normalised, std::size_t prefixLength, std::string& out);

class StaticRoute {
  public:
    StaticRoute(std::string prefix, std::string root, const TypeTable* types = nullptr,
                FileCache::Clock clock = CacheClock::now);

    // Serves the file for the request (Answered); passes the request on, its answer
    // untouched, when there is no file or an unindexed directory; fails with the file
    // server's 400 or 500.
    core::Handled operator()(core::RequestContext& ctx);

    FileServer& files() { return files_; }

  private:
    std::string prefix_;
    FileServer files_;
};

// Builds the file server over root (the working directory, "/", then root), starts its cache
// sweeping task, and adds the prefix route to the GET list and then to the HEAD list, counted
// under the metric label "static". The returned route must outlive the table.
std::unique_ptr<StaticRoute> registerStaticRoute(core::RouteTable& routes, std::string_view prefix,
                                                 std::string_view root);

} // namespace web
