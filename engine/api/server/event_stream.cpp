// A generation's event stream, written as the worker's events arrive.
#include "engine/api/server/server_impl.hpp"

#include <string>
#include <vector>

namespace vorn::engine::api {

// The event stream: one call of the provider writes every event as it comes (one chunk each)
// until the last, waiting for the worker in between; the library's own loop around it would
// look at the socket once more per event. Whatever goes wrong inside ends the stream and
// cancels the request; nothing may escape to the HTTP library, which would end the process.
void Server::Impl::stream(const httplib::Request& request, httplib::Response& response,
                          std::shared_ptr<Generation> generation, Json body, std::string session,
                          Shape shape) {
  // An HTTP/1.0 client knows no chunks: it gets the events as they are, and the end of the
  // connection marks the end of the stream.
  const bool chunked = request.version != "HTTP/1.0";
  // The status stays unset (-1, also in the request log) until the library writes the head
  // of the stream, with 200.
  response.set_header("Cache-Control", "no-cache");
  response.set_header("X-Accel-Buffering", "no");
  // A failed write ends the stream on its own; between writes the peer's hang-up is looked
  // for now and then.
  auto provider = [this, generation, chunked](std::size_t /*offset*/, httplib::DataSink& sink) {
    try {
      // With the connection's socket at hand the writers send the events as they come.
      if (const int socket = current_socket(); socket >= 0) {
        if (!writers.run(generation, socket, kWriteTimeout, chunked)) return false;
        sink.done();
        return true;
      }
      GoneCheck check;
      const auto gone = [&check] { return check(); };
      for (;;) {
        if (gone()) {
          generation->disconnect();
          return false;
        }
        while (generation->output_empty()) {
          if (generation->finished()) {
            sink.done();
            return true;
          }
          generation->advance(gone);
          if (generation->disconnected()) return false;
        }
        // Events that have already arrived leave in the same write (a bounded number, so that
        // a worker faster than the client still sees its text go out).
        for (int more = 0; more < kEventsPerWrite && generation->event_waiting(); ++more) {
          generation->advance(gone);
        }
        if (generation->disconnected()) return false;
        // Everything queued goes out together, each event still its own chunk.
        std::vector<std::string> texts;
        while (!generation->output_empty()) texts.push_back(generation->chunk());
        bool written = true;
        for (const auto& text : texts) written = written && sink.write(text.data(), text.size());
        if (!written) {
          generation->disconnect();
          return false;
        }
      }
    } catch (const std::exception&) {
      generation->disconnect();
      return false;
    }
  };
  // The library calls `release` once, when the response ends, however it ended.
  ++streaming;
  auto release = [this, generation, body = std::move(body), session = std::move(session),
                  shape](bool success) {
    const Decrement leave{streaming};
    try {
      if (!success) {
        generation->disconnect();
      } else if (shape == Shape::Chat) {
        remember(*generation, body, session);
      }
    } catch (const std::exception&) {
      generation->disconnect();
    }
  };
  if (chunked) {
    response.set_chunked_content_provider("text/event-stream", std::move(provider), std::move(release));
    return;
  }
  // Without a length the library writes what the provider gives as it is; the connection
  // ends after the stream, also for a client that asked to keep it.
  response.set_header("Connection", "close");
  end_after_reply();
  response.set_content_provider("text/event-stream", std::move(provider), std::move(release));
}

}  // namespace vorn::engine::api
