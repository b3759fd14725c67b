#include "app/not_implemented.h"

#include "core/log.h"
#include "core/query.h"

#include <string>

namespace app {

core::Handled NotImplemented(core::RequestContext& ctx, std::string_view route) {
    // The line buffer is the thread's own, so a placeholder request allocates nothing here.
    thread_local std::string line;
    line.assign("NotImplemented from: ");
    line.append(route);
    line.push_back('\n');
    core::writeStdout(line);
    line.assign("-- ");
    core::appendQueryMap(ctx.query(), line);
    line.push_back('\n');
    core::writeStdout(line);
    ctx.setBody("{}");
    return core::Handled::Answered;
}

} // namespace app
