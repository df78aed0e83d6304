// The serve command: settings, the worker child, the HTTP server and the serving loop that
// carries envelopes and events between them, with stall watch, restarts and shutdown.
#pragma once

#include "engine/api/server/hub.hpp"
#include "engine/api/server/server.hpp"

namespace vorn::engine::api {

// The limits of the hub and the HTTP server; the command uses the defaults.
struct ServeLimits {
  HubLimits hub;
  ServerLimits server;
};

// argv[1] is "serve". The values of --api-key are blanked in argv once read. Returns the
// exit status; settings and start-up failures are thrown.
int serve(int argc, char** argv, const ServeLimits& limits = {});

}  // namespace vorn::engine::api
