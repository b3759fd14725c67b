// The open-file limit: every connection is a descriptor, so the soft limit that a shell hands
// down (often 1,024) would hold the server far below its connection limit.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <cstddef>

namespace ops {

// Descriptors kept aside from the connection limit: listening sockets, the log and cache
// files, upstream calls in flight.
inline constexpr std::size_t kSpareDescriptors = 1024;

// The connections the open-file limit leaves room for: the soft limit less kSpareDescriptors,
// or half of it when it is not larger than that. The rest stays for the listening and admin
// sockets, upstream calls, file opens and the logs.
std::size_t connectionsWithinOpenFileLimit();

// Raises the soft open-file limit to the hard limit. Fails when the limit that results is
// below connections + kSpareDescriptors (saying why the raise fell short, and how many
// connections fit) or cannot be read; serving can still go on, short of connections.
core::Result<void, core::Error> raiseOpenFileLimit(std::size_t connections);

} // namespace ops
