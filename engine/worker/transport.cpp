#include "engine/worker/transport.hpp"

#include <fcntl.h>
#include <poll.h>

#include <stdexcept>

namespace vorn::engine {
namespace {

constexpr LineReader::Messages kInput{"worker envelope exceeds input limit",
                                      "cannot read worker input"};

int nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::runtime_error("cannot configure worker pipes");
  }
  return flags;
}

}  // namespace

WorkerIO::WorkerIO(std::uint64_t line_limit, std::uint64_t budget, std::uint64_t event_limit)
    : WorkerIO(0, 1, line_limit, budget, event_limit) {}

WorkerIO::WorkerIO(int input, int output, std::uint64_t line_limit, std::uint64_t budget,
                   std::uint64_t event_limit)
    : input_(input),
      output_(output),
      saved_input_flags_(nonblocking(input)),
      saved_output_flags_(nonblocking(output)),
      reader_(input, line_limit, kInput),
      writer_(std::make_unique<LineWriter>(
          output, LineWriter::Rules{budget, event_limit, /*fail_on_stop=*/true,
                                    /*refuse_after_stop=*/false})) {}

WorkerIO::~WorkerIO() {
  writer_->finish(0);
  ::fcntl(input_, F_SETFL, saved_input_flags_);
  ::fcntl(output_, F_SETFL, saved_output_flags_);
}

std::optional<std::string> WorkerIO::read() { return reader_.read(); }

void WorkerIO::wait(int also, int timeout_ms) const {
  pollfd ends[2] = {{input_, POLLIN, 0}, {also, POLLIN, 0}};
  ::poll(ends, 2, timeout_ms);
}

}  // namespace vorn::engine
