#include "vm/platform/power.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <pthread.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "vm/output.hpp"

namespace vorn::vm::platform {

namespace {
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// How long the bus may wait before it has work of its own (a pending call's deadline).
int timeout_ms(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                               static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (until <= now_us) return 0;
  return static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60000));
}

}  // namespace

struct PowerWatch::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  ~Bus() {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

PowerWatch::PowerWatch(std::function<void(Allow)> on_sleep, std::function<void()> on_wake)
    : on_sleep_(std::move(on_sleep)), on_wake_(std::move(on_wake)) {}

PowerWatch::~PowerWatch() {
  stop_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  release_inhibitor();
  delete bus_;
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PowerWatch::start() {
  auto bus = std::make_unique<Bus>();
  int r = sd_bus_open_system(&bus->bus);
  if (r >= 0) {
    auto handler = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
      int sleeping = 0;
      if (sd_bus_message_read(m, "b", &sleeping) >= 0) {
        static_cast<PowerWatch*>(self)->on_prepare(sleeping != 0);
      }
      return 0;
    };
    r = sd_bus_match_signal(bus->bus, &bus->slot, kService, kPath, kManager, "PrepareForSleep",
                            handler, this);
  }
  if (r < 0) {
    logLine(std::string("logind PrepareForSleep is not available (") + std::strerror(-r) +
            "): the VM is not paused when the host sleeps");
    return false;
  }
  bus_ = bus.release();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  take_inhibitor();
  thread_ = std::thread([this] { run(); });
  return true;
}

void PowerWatch::take_inhibitor() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_->bus, kService, kPath, kManager, "Inhibit", &error, &reply,
                             "ssss", "sleep", "vorn-vm", "pause the VM before sleep", "delay");
  int fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
  if (r >= 0) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int old = inhibitor_.exchange(own);
    if (old >= 0) ::close(old);
  } else {
    logLine(std::string("logind Inhibit: ") + (error.message ? error.message : std::strerror(-r)));
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

void PowerWatch::release_inhibitor() {
  const int fd = inhibitor_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void PowerWatch::on_prepare(bool sleeping) {
  if (sleeping) {
    on_sleep_([this] { release_inhibitor(); });
  } else {
    take_inhibitor();
    on_wake_();
  }
}

void PowerWatch::run() {
  pthread_setname_np(pthread_self(), "vorn-vm.power");
  while (!stop_) {
    const int r = sd_bus_process(bus_->bus, nullptr);
    if (r < 0) {
      logLine(std::string("logind: ") + std::strerror(-r));
      return;
    }
    if (r > 0) continue;
    const int events = sd_bus_get_events(bus_->bus);
    pollfd fds[2] = {
        {sd_bus_get_fd(bus_->bus), static_cast<short>(events < 0 ? POLLIN : events), 0},
        {wake_fd_, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms(bus_->bus));
  }
}

}  // namespace vorn::vm::platform
