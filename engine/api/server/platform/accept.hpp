// A wrapper around the C library's accept: the HTTP library accepts its connections itself
// and never shows them to its handlers. For a listening socket registered here, every
// accepted socket first goes through a hook on the listener thread, which may refuse it
// (the wrapper closes it and accepts the next), and is remembered as the listener thread's
// last accepted socket, so that the job the library queues next can be paired with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::engine::api::platform {

// Returns false to have the socket closed at once.
using AcceptHook = bool (*)(void* context, int socket);

void watch_listener(int listener, AcceptHook hook, void* context);
void forget_listener(int listener);

// The socket most recently accepted on this thread through a watched listener, or -1; taking
// it resets it to -1.
int take_accepted();

// The HTTP library reads a request's header block without a bound on its size (only each
// line is bounded), so a client could make the server hold any amount of memory. A wrapper
// around the C library's recv counts what this thread receives on its connection while a
// header block is being read, and fails the read (EMSGSIZE) past this many bytes; the
// library then drops the connection.
constexpr std::size_t kHeaderBytes = std::size_t{1} << 20;
// A client that sends its header block slowly holds a thread the whole time (the library
// waits for every byte as long as for any read). So the wrappers of recv and poll end a
// header block that is not complete this many seconds after it began (for a connection's first
// request, from the moment a thread took the connection; for a later one, from its first byte).
constexpr int kHeaderSeconds = 20;
// Connections in their header block (idle keep-alive connections included) are bounded in
// total, so that slow senders from any number of addresses cannot take every thread: a
// connection that begins a header block while this many are open ends the oldest of them.
constexpr std::size_t kHeaderBlocks = 256;
void set_header_blocks(std::size_t bound);
// A header block cut off (for its time, or as the oldest when the bound was reached) gets
// `reply` written to it when it holds any byte of a request; `hook` is then called with the
// peer's address as text, on the connection's thread. An idle keep-alive connection that is
// ended gets neither.
using HeaderCutHook = void (*)(void* context, const std::string& peer);
void on_header_cut(std::string reply, HeaderCutHook hook, void* context);
// True once the current header block was cut off: its reply, if any, is written.
bool header_expired();
// Readies the calling thread to serve connections (its wake descriptor for header blocks ended
// by other threads, held until the thread ends), so that serving adds no descriptor later.
void serve_thread();
// This thread serves `socket` from now on (-1: none); a header block is expected first.
void serve_socket(int socket);
// The header block of the current request is in: what follows is its body, not counted.
void headers_read();
// The body that follows is `bytes` long. The library reads ahead into a buffer of its own
// that it drops after each request, which would lose a pipelined request sent right behind;
// so reads on the connection stop at the end of each header block and, once this is known, of
// its body. (A chunked body has no length known up front; what follows it may be read ahead.)
void body_length(std::uint64_t bytes);
// How many lines of the current header block (as far as it was read through this thread's
// connection) named each framing header, whatever their values. The library drops a header
// whose value is empty: a request that sent one would otherwise be read as having no body, and
// its body as the next request.
struct FramingLines {
  std::size_t content_length = 0;
  std::size_t transfer_encoding = 0;
};
FramingLines framing_lines();
// The reply is written: the next bytes are the header block of the next request.
void next_request();

}  // namespace vorn::engine::api::platform
