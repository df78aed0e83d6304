#include "engine/api/server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

#include "engine/api/server/platform/accept.hpp"
#include "engine/api/server/server_impl.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine::api {
namespace {

// Reason phrases of the statuses the HTTP library answers by itself.
std::string reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// No route here serves byte ranges: a Range header is ignored, as HTTP lets a server do. The
// library would otherwise cut every answer to the ranges asked for (POST answers and errors
// too) and send the piece under the route's own status, 200 or 400, as if it were the whole.
// It parses the header before any handler runs; the request is ours to change until routed.
void ignore_ranges(const httplib::Request& request) {
  const_cast<httplib::Request&>(request).ranges.clear();
}

// A request with neither a length nor a transfer coding has no body; the library would read
// one until the connection ends (the client waits out the read time-out for its answer).
void no_length_no_body(const httplib::Request& request) {
  if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) return;
  const_cast<httplib::Request&>(request).headers.emplace("Content-Length", "0");
}

}  // namespace

void Server::Impl::configure() {
  configure_connections();
  configure_gates();
  configure_routes();
  configure_error_replies();
}

// The thread pool, the header-block watch, time-outs and the listening socket's options.
void Server::Impl::configure_connections() {
  PoolLimits pool_limits;
  pool_limits.base = limits.base_threads;
  pool_limits.threads = limits.threads + limits.reserve;
  pool_limits.held = limits.threads;
  pool_limits.waiting = limits.waiting;
  platform::set_header_blocks(limits.header_blocks);
  const Error slow("the request's header block was not complete in time", "", "request_timeout", 408);
  const std::string slow_body = dump_json(slow.body());
  platform::on_header_cut("HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(slow_body.size()) + "\r\nConnection: close\r\n\r\n" + slow_body,
                          [](void* context, const std::string& peer) { static_cast<Impl*>(context)->header_cut(peer); },
                          this);
  http.new_task_queue = [this, pool_limits] {
    auto* created_pool = new Pool(pool_limits);
    pool.store(created_pool);
    return created_pool;
  };
  http.set_tcp_nodelay(true);
  http.set_read_timeout(30, 0);
  http.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWriteTimeout).count(), 0);
  http.set_payload_max_length(settings.max_request_bytes);
  http.set_socket_options([this](int socket) {
    const int one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listening = socket;
  });
}

// The checks a request meets before its route: an early refusal (answered at once, and the
// connection ends), the framing of its body, and a hold on a thread for a long request.
void Server::Impl::configure_gates() {
  const auto refuse = [this](const httplib::Request& request, httplib::Response& response) {
    auto error = dropped_framing(request);
    if (!error) error = refusal(request);
    if (error) refuse_early(request, response, *error);
    return error.has_value();
  };
  http.set_expect_100_continue_handler(
      [refuse](const httplib::Request& request, httplib::Response& response) {
        ignore_ranges(request);
        return refuse(request, response) ? response.status : 100;
      });
  http.set_pre_routing_handler(
      [this, refuse](const httplib::Request& request, httplib::Response& response) {
        platform::headers_read();
        ignore_ranges(request);
        const auto dropped = dropped_framing(request);
        no_length_no_body(request);
        if (!request.has_header("Transfer-Encoding")) {
          platform::body_length(declared_length(request));
        }
        // Bytes after a refused request are the rest of its body, not a request.
        if (close_if_ending()) return httplib::Server::HandlerResponse::Handled;
        if (dropped) {
          refuse_early(request, response, *dropped);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (refuse(request, response)) return httplib::Server::HandlerResponse::Handled;
        // A length beside chunked coding may be read otherwise by a proxy in front: the
        // request is answered, and its connection ends after the answer.
        if (request.has_header("Transfer-Encoding") && request.has_header("Content-Length")) {
          response.set_header("Connection", "close");
          end_after_reply();
        }
        // A body may come slowly and a generation lasts: such a request holds its thread, and
        // one past the holds is refused before its body is read.
        if ((request.method == "POST" || carries_body(request)) && !hold_current()) {
          refuse_early(request, response,
                       Error("the server is serving as many requests as it can hold; try again later", "",
                             "overloaded", 503, "server_error"));
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
}

// A refusal before the route runs: answered, logged, and the connection ends after the reply.
void Server::Impl::refuse_early(const httplib::Request& request, httplib::Response& response,
                                const Error& error) {
  hub.stats().failure();
  reply_error(response, request.path, error);
  response.set_header("Connection", "close");
  end_after_reply();
  log_request(request.method, request.path, response.status, "");
}

// The routes, and what the library does once a reply is written.
void Server::Impl::configure_routes() {
  // The library calls this once a reply is written. A refused request's connection ends
  // here: the rest of its body may hold no line break, and the library would otherwise wait
  // the whole read time-out for one before closing.
  http.set_logger([](const httplib::Request&, const httplib::Response&) {
    release_current();
    platform::next_request();
    close_if_ending();
  });
  http.Get("/.*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, "GET", nullptr);
  });
  http.Delete("/.*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, "DELETE", nullptr);
  });
  http.Post("/.*", [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
    handle(request, response, "POST", &reader);
  });
}

// The replies to the library's own refusals and to an exception that reached it.
void Server::Impl::configure_error_replies() {
  http.set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!response.body.empty()) return;
    // A header block cut off for taking too long gets no reply: the connection ends.
    if (platform::header_expired()) end_after_reply();
    // The library's own refusals of what follows a refused body (a request line too long,
    // unreadable headers) get no reply either: the connection ends.
    if (close_if_ending()) return;
    std::string message;
    std::string code;
    if (response.status == 413) {
      end_after_reply();
      const Error too_large = body_too_large(settings.max_request_bytes);
      message = too_large.message;
      code = too_large.code;
    } else if (response.status == 404) {
      message = "no route";
    } else {
      message = reason_phrase(response.status);
    }
    const Error error(message, "", code, response.status,
                      response.status < 500 ? "invalid_request_error" : "server_error");
    const Json body = anthropic_path(request.path) ? anthropic_error(error) : error.body();
    response.set_content(dump_json(body), "application/json");
  });
  http.set_exception_handler(
      [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
        // The exception's text stays in the server: it may name internals.
        hub.stats().failure();
        reply_error(response, request.path,
                    Error("internal server error", "", "", 500, "server_error"));
      });
}

Server::Server(Config settings, Hub& hub, TextAccess text, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(settings), hub, std::move(text), limits)) {}

Server::~Server() { stop(); }

int Server::start() {
  Impl& s = *impl_;
  if (s.listener.joinable()) {
    s.http.stop();
    s.listener.join();
  }
  int port = s.settings.port;
  if (port == 0) {
    port = s.http.bind_to_any_port(s.settings.host);
    if (port < 0) throw std::runtime_error("cannot bind native HTTP listener");
  } else if (!s.http.bind_to_port(s.settings.host, port)) {
    throw std::runtime_error("cannot bind native HTTP listener");
  }
  // The library listens with a backlog of 5; a burst of clients needs the system's most.
  if (s.listening >= 0) {
    ::listen(s.listening, SOMAXCONN);
    platform::watch_listener(
        s.listening,
        [](void* context, int socket) {
          auto* impl = static_cast<Impl*>(context);
          Pool* pool = impl->pool.load();
          if (pool != nullptr && !pool->admits()) return false;
          const int one = 1;
          ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          return true;
        },
        &s);
  }
  s.running = true;
  s.listener = std::thread([&s] {
    s.http.listen_after_bind();
    s.running = false;
  });
  // The library's stop closes the listening socket only once its accept loop has begun: a stop
  // before that (a worker that fails at once) would leave the loop waiting in accept for good.
  while (!s.http.is_running() && s.running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

bool Server::running() const { return impl_->running.load(); }

void Server::events_delivered() { impl_->writers.wake(); }

bool Server::drain(std::chrono::milliseconds limit) {
  const Impl& s = *impl_;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (s.handling.load() + s.streaming.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Server::stop() {
  Impl& s = *impl_;
  if (s.listening >= 0) platform::forget_listener(s.listening);
  s.http.stop();
  if (s.listener.joinable()) s.listener.join();
  s.listening = -1;
}

TextAccess text_access(std::string model) {
  struct State {
    std::mutex lock;
    std::unique_ptr<Text> text;
    std::optional<std::string> failure;
    std::string model;
  };
  auto state = std::make_shared<State>();
  state->model = std::move(model);
  return [state]() -> const Text& {
    std::lock_guard<std::mutex> hold(state->lock);
    const auto refuse = [&] {
      throw Error("this server has no tokenizer for text prompts (" + *state->failure + ")",
                  "prompt");
    };
    if (state->failure) refuse();
    if (!state->text) {
      try {
        std::filesystem::path folder(state->model);
        if (folder.filename() == "tokenizer.json") folder = folder.parent_path();
        state->text = std::make_unique<Text>(folder);
      } catch (const std::exception& e) {
        state->failure = e.what();
        refuse();
      }
    }
    return *state->text;
  };
}

}  // namespace vorn::engine::api
