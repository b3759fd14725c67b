// Readiness and stopping notices to the service manager (systemd's notify protocol). Without
// NOTIFY_SOCKET in the environment, as outside a Type=notify unit, each call does nothing.
#pragma once

namespace ops {

// Tells the manager that the server is listening and serving.
void notifyReady();
// Tells the manager that the server has begun its orderly stop.
void notifyStopping();

} // namespace ops
