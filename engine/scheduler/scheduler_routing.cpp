// Routing controls: the probe that tells a router how well this worker could serve prompts,
// and the cache packets that move a cached prefix between workers (export, import, release,
// and the use of an imported packet when a job is placed).
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/cache/hex.hpp"
#include "engine/entry/exact_integer.hpp"
#include "engine/scheduler/errors.hpp"
#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {
namespace {

constexpr std::size_t kMaxTicket = 1024;
constexpr std::size_t kMaxProbePrompts = 32;
constexpr std::uint64_t kPacketBudget = 1ULL << 30;
constexpr std::size_t kMaxPackets = 4;
constexpr std::uint64_t kMinExport = 256;

// A cache namespace as a router names it: null or empty for none, else 32 hexadecimal digits.
std::string routed_space(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw std::invalid_argument("invalid cache namespace");
  std::string bytes = disk::unhex(value.get_ref<const std::string&>());
  if (!bytes.empty() && bytes.size() != 16) throw std::invalid_argument("invalid cache namespace");
  return bytes;
}

// Token ids of a router's prompt: an array of at most `capacity` exact 64-bit integers.
std::vector<std::int64_t> routed_ids(const Json& value, std::uint64_t capacity,
                                     const char* too_long) {
  if (!value.is_array() || value.size() > capacity) throw std::invalid_argument(too_long);
  std::vector<std::int64_t> ids;
  ids.reserve(value.size());
  for (const Json& id : value) ids.push_back(exact_integer<std::int64_t>(id));
  return ids;
}

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
}

}  // namespace

nlohmann::json Scheduler::control(const Json& envelope) {
  if (!config_.routing) throw std::invalid_argument("routing controls are disabled");
  const std::string type = envelope.at("type").get<std::string>();
  if (type == "route_probe") return probe_control(envelope);
  const std::string ticket = envelope.at("ticket").get<std::string>();
  if (ticket.empty() || ticket.size() > kMaxTicket) {
    throw std::invalid_argument("invalid IPC ticket");
  }
  if (type == "route_release") {
    const Json& side = envelope.at("side");
    if (side == "export") {
      packets_.erase(ticket);
    } else if (side == "import") {
      imports_.erase(ticket);
    } else {
      throw std::invalid_argument("invalid IPC release side");
    }
    return {{"released", true}};
  }
  if (!store_ || !cache_backend_->cache_ipc()) return {{"unavailable", true}};
  if (packets_.count(ticket) != 0 || imports_.count(ticket) != 0) {
    throw std::invalid_argument("duplicate IPC ticket");
  }
  if (type == "route_import") return import_control(envelope, ticket);
  if (type == "route_export") return export_control(envelope, ticket);
  throw std::invalid_argument("unknown routing control");
}

nlohmann::json Scheduler::probe_control(const Json& envelope) {
  const bool batch = envelope.contains("batch");
  Json prompts = Json::array();
  Json spaces;
  if (batch) {
    prompts = envelope.at("batch");
    spaces = envelope.value("namespaces", Json());
  } else {
    prompts.push_back(envelope.at("keys"));
    spaces = Json::array({envelope.value("namespace", Json())});
  }
  if (!prompts.is_array() || prompts.empty() || prompts.size() > kMaxProbePrompts) {
    throw std::invalid_argument("route probe requires one to thirty-two prompts");
  }
  if (!spaces.is_null() && !(spaces.is_array() && spaces.size() == prompts.size())) {
    throw std::invalid_argument("route probe namespaces do not match its prompts");
  }
  nlohmann::json hints = nlohmann::json::array();
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::vector<std::int64_t> ids =
        routed_ids(prompts[i], static_cast<std::uint64_t>(config_.capacity),
                   "route probe exceeds context capacity");
    const std::string space = spaces.is_null() ? std::string() : routed_space(spaces[i]);
    hints.push_back(probe(ids, space));
  }
  nlohmann::json answer = {{"type", "route_probe"},
                           {"id", nlohmann::json(envelope.at("id"))},
                           {"active", nlohmann::json::array()},
                           {"busySeconds", 0.0},
                           {"stepSeconds", nullptr}};
  if (cost_ && cost_->step_time()) answer["stepSeconds"] = *cost_->step_time();
  double busy = 0.0;
  const double now = clock();
  for (const auto& job : jobs_) {
    if (!job) continue;
    answer["active"].push_back(job->id);
    if (cost_) busy = std::max(busy, busy_release(job.get(), now));
  }
  answer["busySeconds"] = finite_or_null(busy);
  if (batch) {
    answer["hints"] = std::move(hints);
  } else {
    for (auto it = hints[0].begin(); it != hints[0].end(); ++it) answer[it.key()] = it.value();
  }
  return answer;
}

std::shared_ptr<CacheSnapshot> Scheduler::exact(TokenIds ids, std::string_view ns) const {
  if (!store_) return nullptr;
  std::shared_ptr<CacheSnapshot> best;
  for (const auto& s : store_->snapshots) {
    const std::size_t n = s->ids.size();
    if (s->cache_namespace != ns || n >= ids.size() || (best && n <= best->ids.size())) continue;
    if (common(s->ids, ids) == n) best = s;
  }
  return best;
}

nlohmann::json Scheduler::probe(TokenIds ids, std::string_view ns) const {
  const auto n = static_cast<std::uint64_t>(ids.size());
  const std::shared_ptr<CacheSnapshot> e = exact(ids, ns);
  const std::uint64_t k = e ? e->ids.size() : 0;
  const CacheHit hit{e, nullptr};
  std::uint64_t best = 0;
  std::uint64_t restore = 0;
  const char* tier = "cold";
  double waiting = 0.0;
  bool first = true;
  const double now = clock();
  PrefixCache* first_cache = nullptr;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    PrefixCache* c = cache(slot);
    if (c == nullptr) continue;
    if (first_cache == nullptr) first_cache = c;
    const Job* job = jobs_.at(static_cast<std::size_t>(slot)).get();
    const std::uint64_t live = job == nullptr ? c->live(ids, ns) : 0;
    const std::uint64_t w = std::max(live, k);
    if (w > best) {
      best = w;
      if (live < k) {
        restore = c->incoming(hit);
        tier = "resident/host";
      } else {
        restore = 0;
        tier = "live";
      }
    }
    if (cost_) {
      const double t = busy_release(job, now);
      waiting = first ? t : std::min(waiting, t);
    }
    first = false;
  }
  // The cost model counts restores in rows.
  const auto rows_of = [this](std::uint64_t bytes) {
    return store_ && store_->row_bytes != 0 ? bytes / store_->row_bytes : 0;
  };
  const auto rate = [this](std::uint64_t tokens) -> std::optional<double> {
    const auto& rates = cost_->prefill_buckets();
    const auto it = rates.find(cost_bucket(tokens));
    if (it == rates.end()) return std::nullopt;
    return it->second;
  };
  // Restoring `from` bytes, then prefilling the tokens after `cached`.
  const auto serve = [&](std::uint64_t from, std::uint64_t cached) -> nlohmann::json {
    const std::optional<double> s = cost_->seconds(0, rows_of(from));
    if (!s) return nullptr;
    if (cached == n) return *s;
    const std::optional<double> r = rate(n - cached);
    if (!r) return nullptr;
    return *s + static_cast<double>(n - cached) * *r;
  };
  nlohmann::json answer;
  answer["ipcUseSeconds"] = nullptr;
  if (k > 0 && cost_ && first_cache != nullptr) {
    answer["ipcUseSeconds"] = serve(first_cache->incoming(hit), k);
  }
  answer["seconds"] = cost_ ? serve(restore, best) : nlohmann::json();
  answer["prefillRate"] = nullptr;
  answer["decodeRate"] = nullptr;
  if (cost_) {
    if (const std::optional<double> r = rate(n)) answer["prefillRate"] = *r;
    const std::uint32_t top = cost_bucket(static_cast<std::uint64_t>(slot_count()));
    for (const auto& [bucket, value] : cost_->step_buckets()) {
      if (bucket <= top) answer["decodeRate"] = value;
    }
  }
  answer["waiting"] = finite_or_null(waiting);
  answer["digest"] = keys_digest(ids, "");
  answer["cached"] = best;
  answer["ipcCached"] = k;
  answer["restoreBytes"] = restore;
  answer["rows"] = n - best;
  answer["tier"] = tier;
  return answer;
}

void Scheduler::packet_room(std::uint64_t bytes) const {
  std::uint64_t held = 0;
  for (const auto& [ticket, packet] : packets_) held += packet->bytes();
  for (const auto& [ticket, held_import] : imports_) held += held_import.packet->bytes();
  if (bytes == 0 || bytes > kPacketBudget || kPacketBudget - bytes < held ||
      packets_.size() + imports_.size() >= kMaxPackets) {
    throw std::invalid_argument("IPC cache packet budget exceeded");
  }
}

nlohmann::json Scheduler::export_control(const Json& envelope, const std::string& ticket) {
  const std::vector<std::int64_t> ids = routed_ids(
      envelope.at("keys"), static_cast<std::uint64_t>(config_.capacity), "IPC prompt exceeds capacity");
  const std::string space = routed_space(envelope.value("namespace", Json()));
  const std::shared_ptr<CacheSnapshot> e = exact(ids, space);
  if (!e || e->ids.size() < kMinExport) return {{"missing", true}};
  const std::uint64_t n = e->ids.size();
  packet_room(store_->row_bytes * n + store_->state_bytes);
  if (e->parked >= 0) store_->save_parked(e, true);
  cache_backend_->drain();
  // A parked state the host had no buffer for stays in its slot: nothing to hand over.
  if (!e->state) throw std::runtime_error("IPC export: the snapshot's state is not in host memory");
  const std::uint64_t extra = store_->row_extra;
  const std::uint64_t blocks = n > extra ? (n - extra) / kCacheBlock : 0;
  std::vector<CacheRows> rows;
  std::vector<std::int32_t> pages;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    CacheBlock& block = store_->blocks.at(e->keys.at(i));
    if (store_->pages != nullptr) {
      const std::optional<std::int32_t> page = store_->device_page(block);
      pages.push_back(page.value_or(-1));
      if (page) continue;
    }
    if (!block.host) {
      store_->save(block);
      cache_backend_->drain();
      if (!block.host) throw std::runtime_error("IPC export: a block's rows are not in host memory");
    }
    rows.push_back(CacheRows{i * kCacheBlock, kCacheBlock, block.host});
  }
  if (n > blocks * kCacheBlock) {
    if (!e->tail) throw std::runtime_error("IPC export: the snapshot's last rows are not in host memory");
    rows.push_back(CacheRows{blocks * kCacheBlock, n - blocks * kCacheBlock, e->tail});
  }
  std::unique_ptr<IpcPacket> packet = cache_backend_->export_packet(rows, e->state, n, pages);
  nlohmann::json answer = {{"handle", disk::hex(packet->handle())},
                           {"bytes", packet->bytes()},
                           {"length", n},
                           {"digest", keys_digest(e->ids, space)},
                           {"rowBytes", store_->row_bytes},
                           {"stateBytes", store_->state_bytes},
                           {"extra", store_->row_extra}};
  packets_[ticket] = std::move(packet);
  return answer;
}

nlohmann::json Scheduler::import_control(const Json& envelope, const std::string& ticket) {
  const Json& s = envelope.at("snapshot");
  const auto length = exact_integer<std::uint64_t>(s.at("length"));
  const auto bytes = exact_integer<std::uint64_t>(s.at("bytes"));
  const auto row_bytes = exact_integer<std::uint64_t>(s.at("rowBytes"));
  const auto state_bytes = exact_integer<std::uint64_t>(s.at("stateBytes"));
  const auto extra = exact_integer<std::uint64_t>(s.at("extra"));
  // The size check in exact arithmetic: a length near 2^64 must not wrap onto `bytes`.
  const bool sized = length <= (std::numeric_limits<std::uint64_t>::max() - state_bytes) /
                                   std::max<std::uint64_t>(1, row_bytes) &&
                     bytes == row_bytes * length + state_bytes;
  if (length == 0 || length >= static_cast<std::uint64_t>(config_.capacity) ||
      row_bytes != store_->row_bytes || state_bytes != store_->state_bytes ||
      extra != store_->row_extra || !sized) {
    throw std::invalid_argument("IPC snapshot layout mismatch");
  }
  packet_room(bytes);
  const std::string handle = disk::unhex(s.at("handle").get<std::string>());
  // Read now, so that a description without a usable digest fails here and not the request
  // that names it later.
  const std::string digest = s.at("digest").get<std::string>();
  std::unique_ptr<IpcPacket> packet = cache_backend_->import_packet(handle, bytes);
  if (!packet || packet->bytes() != bytes) throw CacheFatal("imported IPC packet has wrong size");
  // The description as held: the members placement reads, copied as checked.
  nlohmann::json held = {{"handle", s.at("handle").get<std::string>()},
                         {"bytes", bytes},
                         {"length", length},
                         {"digest", digest},
                         {"rowBytes", row_bytes},
                         {"stateBytes", state_bytes},
                         {"extra", extra}};
  imports_[ticket] = Import{std::move(held), std::move(packet)};
  return {{"imported", true}, {"bytes", bytes}};
}

std::pair<std::uint64_t, bool> Scheduler::imported(std::int32_t slot, const PreparedPrompt& prompt,
                                                   const std::string& ticket) {
  const auto found = imports_.find(ticket);
  PrefixCache* c = cache(slot);
  if (found == imports_.end() || c == nullptr) return {0, false};
  // Consumed whatever follows; the packet goes when this returns.
  const Import taken = std::move(found->second);
  imports_.erase(found);
  const std::uint64_t n = taken.snapshot.at("length").get<std::uint64_t>();
  const std::vector<std::int64_t>& ids = prompt.key_ids();
  const std::string& ns = prompt.cache_namespace;
  const auto h = static_cast<std::uint64_t>(ids.size());
  if (n >= h) return {0, false};
  const TokenIds head = TokenIds(ids).first(n);
  if (keys_digest(head, ns) != taken.snapshot.at("digest").get<std::string>()) return {0, false};
  if (c->match(ids, ns, true, true, nullptr) >= n) return {0, false};
  c->fresh(ns, prompt.private_cache, {});
  if (store_->pages != nullptr) store_->make_room((n + kCacheBlock - 1) / kCacheBlock, nullptr);
  cache_backend_->restore_packet(slot, *taken.packet, n);
  c->prompt_end = h;
  c->extend(head, std::nullopt);
  c->checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt);
  store_->counters["restored"] += 1;
  store_->counters["ipc_restored"] += 1;
  store_->counters["reused_tokens"] += n;
  return {n, true};
}

}  // namespace vorn::engine
