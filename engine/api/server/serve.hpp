// The serve command: settings, the worker child, the HTTP server and the serving loop that
// carries envelopes and events between them, with stall watch, restarts and shutdown.
#pragma once

namespace vorn::engine::api {

// argv[1] is "serve". The values of --api-key are blanked in argv once read. Returns the
// exit status; settings and start-up failures are thrown.
int serve(int argc, char** argv);

}  // namespace vorn::engine::api
