#include "engine/worker/session.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cache/hex.hpp"
#include "engine/cache/keys.hpp"
#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {
namespace {

constexpr std::size_t kDetailCharacters = 2000;
// Longest wait of an idle tick for prompts being prepared: the loop must keep reading lines,
// taking cancels and seeing signals meanwhile.
constexpr auto kPreparationWait = std::chrono::milliseconds(1);

bool terminal(const std::string& type) {
  return type == "done" || type == "error" || type == "tokens";
}

std::string string_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

bool hex_digits(const std::string& text) {
  return text.size() == 32 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

std::string detail_text(const std::string& text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0U) == 0x80U) continue;
    if (++characters > kDetailCharacters) return text.substr(0, i);
  }
  return text;
}

struct WorkerSession::Impl {
  struct Task {
    Json envelope;
    std::atomic<bool> cancelled{false};
    bool tokenize = false;
  };
  using TaskPtr = std::shared_ptr<Task>;

  struct Completed {
    TaskPtr task;
    Json envelope;
    PreparedPrompt prompt;
    double prepare_ms = 0.0;
    double completed_at = 0.0;
    std::optional<std::string> failure;
    bool cancelled = false;
  };

  Impl(SlotBackend& backend, ExecutorSlots& slots, SchedulerConfig config, SchedulerModel model,
       Prepare prepare, Emit emit, Log log, CacheBackend* cache_backend, CachePages* pages)
      : backend_(backend),
        config_(config),
        prepare_(std::move(prepare)),
        emit_(std::move(emit)),
        log_(std::move(log)),
        scheduler_(
            backend, slots, std::move(config), std::move(model),
            [this](const nlohmann::json& event) { publish(Json(event)); }, cache_backend, pages,
            [this] { submit_ready(); }) {
    for (int i = 0; i < 2; ++i) {
      threads_[i] = std::jthread([this, i](const std::stop_token& stop) { run(i, stop); });
    }
  }

  ~Impl() {
    for (auto& thread : threads_) thread.request_stop();
    for (auto& [id, task] : in_flight_) task->cancelled.store(true, std::memory_order_release);
    { std::lock_guard hold(mutex_); }
    work_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  bool receive(Json envelope) {
    if (closed_) return false;
    if (!envelope.is_object() || !envelope.contains("id") || !envelope["id"].is_string() ||
        envelope["id"].get_ref<const std::string&>().empty()) {
      log_(Json{{"error", "invalid_envelope"},
                {"detail", "worker request requires a nonempty string id"}});
      return false;
    }
    const std::string id = envelope["id"].get<std::string>();
    std::string type = "generate";
    if (envelope.contains("type")) {
      // A type that is not a string is no known command.
      type = envelope["type"].is_string() ? envelope["type"].get<std::string>() : std::string();
    }
    if (config_.routing && (type == "route_probe" || type == "route_export" ||
                            type == "route_import" || type == "route_release")) {
      route(id, envelope);
      return true;
    }
    if (type == "cancel") {
      const auto found = in_flight_.find(id);
      if (found != in_flight_.end() && !found->second->tokenize) {
        found->second->cancelled.store(true, std::memory_order_release);
        scheduler_.cancel(id);
      }
      return true;
    }
    if (in_flight_.count(id) != 0) {
      log_(Json{{"error", "duplicate_request_id"}, {"id", id}});
      return false;
    }
    const bool tokenize = type == "tokenize";
    if (type != "generate" && type != "draft" && !tokenize) {
      invalid(id, "unknown worker command", false);
      return true;
    }
    if (!envelope.contains("acceptedAtMs")) envelope["acceptedAtMs"] = config_.wall_clock();
    const Json& accepted = envelope["acceptedAtMs"];
    if (!accepted.is_number() || !std::isfinite(accepted.get<double>())) {
      invalid(id, "acceptedAtMs must be finite", tokenize);
      return true;
    }
    const bool ids = envelope.contains("promptIds") && !envelope["promptIds"].is_null();
    if (!ids && !envelope.contains("thinking")) {
      invalid(id, "thinking is required for message requests", tokenize);
      return true;
    }
    auto task = std::make_shared<Task>();
    task->envelope = std::move(envelope);
    task->tokenize = tokenize;
    in_flight_[id] = task;
    {
      std::lock_guard hold(mutex_);
      if (!tokenize) pending_ += 1;
      queues_[tokenize ? 1 : 0].push_back(std::move(task));
    }
    work_.notify_all();
    return true;
  }

  void route(const std::string& id, const Json& envelope) {
    try {
      Json answer = Json(scheduler_.control(envelope));
      answer["type"] = "route_probe";
      answer["id"] = id;
      publish(std::move(answer));
    } catch (const CacheFatal& e) {
      throw WorkerFatal(e.what());
    } catch (const std::exception& e) {
      publish(Json{{"type", "route_probe"},
                   {"id", id},
                   {"seconds", nullptr},
                   {"waiting", nullptr},
                   {"reason", detail_text(e.what())}});
    }
  }

  void invalid(const std::string& id, const std::string& reason, bool tokenize) {
    publish(Json{{"type", "error"},
                 {"id", id},
                 {"error", tokenize ? "tokenize_failed" : "inference_failed"},
                 {"kind", "request"},
                 {"detail", detail_text(reason)}});
  }

  void run(int index, const std::stop_token& stop) {
    for (;;) {
      TaskPtr task;
      {
        std::unique_lock hold(mutex_);
        work_.wait(hold, stop, [&] { return !queues_[index].empty(); });
        if (stop.stop_requested()) return;
        task = std::move(queues_[index].front());
        queues_[index].pop_front();
      }
      Completed done = prepare_task(task);
      {
        std::lock_guard hold(mutex_);
        completed_.push_back(std::move(done));
        if (index == 0) pending_ -= 1;
      }
      ready_.notify_all();
    }
  }

  Completed prepare_task(const TaskPtr& task) {
    Completed done;
    done.task = task;
    // Only this thread reads the task's envelope from here on: take it rather than copy a
    // prompt that may be millions of ids long.
    done.envelope = std::move(task->envelope);
    const double started = config_.clock();
    if (task->tokenize || !task->cancelled.load(std::memory_order_acquire)) {
      try {
        const bool draft = string_member(done.envelope, "type") == "draft";
        done.prompt = prepare_(done.envelope, draft, task->cancelled);
        read_cache_fields(done);
      } catch (const std::exception& e) {
        done.prompt = PreparedPrompt{};
        done.failure = detail_text(e.what());
      }
    }
    if (task->tokenize) {
      // A tokenize answer needs only the id: let this thread, not the main one, free the rest.
      Json id = done.envelope["id"];
      done.envelope = Json{{"id", std::move(id)}};
    }
    const double finished = config_.clock();
    done.prepare_ms = (finished - started) * 1000.0;
    done.completed_at = finished;
    done.cancelled = task->cancelled.load(std::memory_order_acquire);
    return done;
  }

  static void read_cache_fields(Completed& done) {
    const auto found = done.envelope.find("cacheNamespace");
    if (found != done.envelope.end() && !found->is_null()) {
      if (!found->is_string() || !hex_digits(found->get<std::string>())) {
        throw std::invalid_argument("cacheNamespace must be 32 hex digits");
      }
      done.prompt.cache_namespace = disk::unhex(found->get<std::string>());
    }
    const auto tenant = done.envelope.find("cacheTenant");
    done.prompt.private_cache =
        tenant != done.envelope.end() && tenant->is_string() && *tenant == "private";
  }

  void submit_ready() {
    std::deque<Completed> batch;
    {
      std::lock_guard hold(mutex_);
      batch.swap(completed_);
    }
    for (Completed& done : batch) {
      const std::string id = string_member(done.envelope, "id");
      if (done.task->tokenize) {
        if (done.failure) {
          invalid(id, *done.failure, true);
        } else {
          publish(Json{{"type", "tokens"}, {"id", id}, {"ids", done.prompt.ids}});
        }
        continue;
      }
      if (config_.routing && !done.failure) {
        // A router's guess of which prompt this is, checked against the prompt itself.
        const auto digest = done.envelope.find("_routeDigest");
        if (digest != done.envelope.end()) {
          const bool match =
              digest->is_string() && *digest == keys_digest(done.prompt.ids, std::string_view());
          publish(Json{{"type", "route_identity"}, {"id", id}, {"match", match}});
        }
      }
      PreparedRequest request;
      request.request = std::move(done.envelope);
      request.prompt = std::move(done.prompt);
      request.prepare_ms = done.prepare_ms;
      request.arrival = done.completed_at;
      request.error = std::move(done.failure);
      request.cancelled = done.task->cancelled.load(std::memory_order_acquire);
      try {
        scheduler_.submit(std::move(request));
      } catch (const CacheFatal& e) {
        throw WorkerFatal(e.what());
      } catch (const std::exception& e) {
        invalid(id, e.what(), false);
        continue;
      }
      if (config_.routing) publish(Json{{"type", "route_ack"}, {"id", id}});
    }
  }

  void publish(Json event) {
    const std::string type = string_member(event, "type");
    const std::string id = string_member(event, "id");
    if (dropped_.count(id) != 0 && !in_flight_.count(id)) {
      // The session already ended this request; the scheduler is still winding it down.
      if (type == "done" || type == "error") dropped_.erase(id);
      return;
    }
    bool tokenize = false;
    if (const auto found = in_flight_.find(id); found != in_flight_.end()) {
      tokenize = found->second->tokenize;
      if (terminal(type)) in_flight_.erase(found);
    }
    try {
      if (!emit_(event)) close_pending_ = true;
    } catch (const EventTooLong& e) {
      too_long(id, type, tokenize, e.what());
    } catch (...) {
      close_pending_ = true;
    }
  }

  // The event could not be sent: end its request with the session's error instead.
  void too_long(const std::string& id, const std::string& type, bool tokenize,
                const std::string& reason) {
    if (!terminal(type)) {
      in_flight_.erase(id);
      dropped_.insert(id);
      scheduler_.cancel(id);
    }
    Json error{{"type", "error"},
               {"id", id},
               {"error", tokenize || type == "tokens" ? "tokenize_failed" : "inference_failed"},
               {"kind", "request"},
               {"detail", detail_text(reason)}};
    try {
      if (!emit_(error)) close_pending_ = true;
    } catch (...) {
      close_pending_ = true;
    }
  }

  bool tick() {
    // An idle scheduler has nothing to do until a prompt being prepared is ready.
    if (!scheduler_.busy()) {
      std::unique_lock hold(mutex_);
      ready_.wait_for(hold, kPreparationWait, [&] { return pending_ == 0 || !completed_.empty(); });
    }
    if (close_pending_ && !closed_) close();
    submit_ready();
    if (close_pending_ && !closed_) close();
    try {
      scheduler_.tick();
    } catch (const WorkerFatal&) {
      throw;
    } catch (const std::exception& e) {
      throw WorkerFatal(e.what());
    }
    return !in_flight_.empty() || scheduler_.busy();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, task] : in_flight_) {
      if (task->tokenize) continue;
      task->cancelled.store(true, std::memory_order_release);
      scheduler_.cancel(id);
    }
  }

  SlotBackend& backend_;
  SchedulerConfig config_;
  Prepare prepare_;
  Emit emit_;
  Log log_;
  Scheduler scheduler_;
  std::map<std::string, TaskPtr> in_flight_;
  std::set<std::string> dropped_;
  bool closed_ = false;
  bool close_pending_ = false;
  std::mutex mutex_;
  std::condition_variable_any work_;
  std::condition_variable ready_;
  std::uint64_t pending_ = 0;
  std::deque<TaskPtr> queues_[2];
  std::deque<Completed> completed_;
  std::jthread threads_[2];
};

WorkerSession::WorkerSession(SlotBackend& backend, ExecutorSlots& slots, SchedulerConfig config,
                             SchedulerModel model, Prepare prepare, Emit emit, Log log,
                             CacheBackend* cache_backend, CachePages* pages)
    : impl_(std::make_unique<Impl>(backend, slots, std::move(config), std::move(model),
                                   std::move(prepare), std::move(emit), std::move(log),
                                   cache_backend, pages)) {}

WorkerSession::~WorkerSession() = default;

bool WorkerSession::receive(Json envelope) { return impl_->receive(std::move(envelope)); }
bool WorkerSession::tick() { return impl_->tick(); }
bool WorkerSession::busy() const {
  return !impl_->in_flight_.empty() || impl_->scheduler_.busy();
}
std::string WorkerSession::stall_state() const {
  return "{\"active\":" + std::to_string(impl_->in_flight_.size()) +
         ",\"scheduler\":" + impl_->scheduler_.stall_state() + "}";
}
void WorkerSession::close() { impl_->close(); }

}  // namespace vorn::engine
