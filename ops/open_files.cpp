#include "ops/open_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/resource.h>

namespace ops {
namespace {

// The kernel's own ceiling for RLIMIT_NOFILE, which an unlimited hard limit cannot exceed.
rlim_t kernelCeiling() {
    std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
    unsigned long long value = 1048576;
    if (f != nullptr) {
        if (std::fscanf(f, "%llu", &value) != 1)
            value = 1048576;
        std::fclose(f);
    }
    return static_cast<rlim_t>(value);
}

unsigned long long connectionsWithin(unsigned long long limit) {
    return limit > kSpareDescriptors ? limit - kSpareDescriptors : limit / 2;
}

} // namespace

std::size_t connectionsWithinOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(connectionsWithin(limit.rlim_cur));
}

core::Result<void, core::Error> raiseOpenFileLimit(std::size_t connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return core::unexpected(
            core::Error("cannot read the open-file limit: " + std::string(std::strerror(errno))));
    std::string failure;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernelCeiling() : limit.rlim_max;
    // A unit that sets LimitNOFILE has soft equal to hard, and may forbid setrlimit itself.
    if (limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            failure = std::string(" (raising it failed: ") + std::strerror(errno) + ")";
    }
    const std::size_t needed = connections + kSpareDescriptors;
    if (limit.rlim_cur >= needed)
        return {};
    const unsigned long long have = limit.rlim_cur;
    const unsigned long long serve = connectionsWithin(have);
    return core::unexpected(
        core::Error("open-file limit " + std::to_string(have) + " is below the " +
                    std::to_string(needed) + " that " + std::to_string(connections) +
                    " connections need" + failure + ": about " + std::to_string(serve) +
                    " connections can be open at once; raise the hard limit (LimitNOFILE=, "
                    "ulimit -Hn)"));
}

} // namespace ops
