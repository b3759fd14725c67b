#include "ops/service_notify.h"

#include <systemd/sd-daemon.h>

namespace ops {

// The environment is kept (unset_environment 0): instances started by the server's own tests
// or scripts inherit nothing from it, and a second notice must still reach the manager.
void notifyReady() {
    sd_notify(0, "READY=1\nSTATUS=Serving");
}

void notifyStopping() {
    sd_notify(0, "STOPPING=1\nSTATUS=Draining");
}

} // namespace ops
