// A wrapper around the C library's accept: the HTTP library accepts its connections itself
// and never shows them to its handlers. For a listening socket registered here, every
// accepted socket first goes through a hook on the listener thread, which may refuse it
// (the wrapper closes it and accepts the next), and is remembered as the listener thread's
// last accepted socket, so that the job the library queues next can be paired with it.
#pragma once

namespace vorn::engine::api::platform {

// Returns false to have the socket closed at once.
using AcceptHook = bool (*)(void* context, int socket);

void watch_listener(int listener, AcceptHook hook, void* context);
void forget_listener(int listener);

// The socket most recently accepted on this thread through a watched listener, or -1; taking
// it resets it to -1.
int take_accepted();

}  // namespace vorn::engine::api::platform
