#include "app/not_implemented.h"

#include "core/log.h"
#include "core/query.h"

#include <string>

namespace app {

core::Handled NotImplemented(core::RequestContext& ctx, const PlaceholderRoute& route) {
    core::writeStdout(route.firstLine());
    if (ctx.noQuery()) {
        // The line of nearly every request: no query, so nothing to decode or format.
        core::writeStdout("-- map[]\n");
    } else {
        // The line buffer is the thread's own, so a placeholder request allocates nothing here.
        thread_local std::string line;
        line.assign("-- ");
        core::appendQueryMap(ctx.query(), line);
        line.push_back('\n');
        core::writeStdout(line);
    }
    ctx.setBody("{}");
    return core::Handled::Answered;
}

core::Handled NotImplemented(core::RequestContext& ctx, std::string_view route) {
    return NotImplemented(ctx, PlaceholderRoute(route));
}

} // namespace app
