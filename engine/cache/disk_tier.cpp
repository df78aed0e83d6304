#include "engine/cache/disk_tier.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "engine/cache/hex.hpp"

namespace vorn::engine::disk {
namespace {

constexpr std::size_t kKeyCache = 16;

std::int64_t little_endian(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  return static_cast<std::int64_t>(v);
}

bool remove_file(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  return !error;
}

}  // namespace

Tier::Tier(Settings settings, Geometry geometry, std::chrono::milliseconds idle)
    : settings_(std::move(settings)),
      geometry_(geometry),
      claim_(std::filesystem::path(settings_.root) /
             fingerprint(settings_.tag, geometry_.block, geometry_.row_bytes, geometry_.state_bytes,
                         geometry_.extra)),
      idle_(idle) {
  for (const char* name : {"disk_written", "disk_write_bytes", "disk_read", "disk_read_bytes",
                           "disk_read_direct_bytes", "disk_evicted", "disk_expired",
                           "disk_forgotten", "disk_full", "disk_errors", "disk_loaded",
                           "disk_dropped_files"})
    counters_[name] = 0;
  make_private_folders(folder() / "blocks");
  make_private_folders(folder() / "snapshots");
  load();
  if (settings_.read_gbps > 0) rate_ = std::make_shared<Rate>(settings_.read_gbps);
  readers_ = std::make_unique<Readers>(settings_.niceness);
  writer_ = std::thread([this] { run(); });
}

Tier::~Tier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
  readers_->stop();
}

std::string Tier::block_head(const std::string& key) const {
  return block_header(key, geometry_.block, geometry_.row_bytes);
}

std::uint64_t Tier::block_file(const std::string& key) const {
  return layout(block_head(key).size(), {geometry_.block * geometry_.row_bytes}).size;
}

std::filesystem::path Tier::block_path(const std::string& key) const {
  return folder() / "blocks" / (name(key) + ".blk");
}

bool Tier::remove_at_load(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (!error) return true;
  // One entry that cannot go (a folder named like a file, a read-only file system) must not
  // end the tier: it is counted and skipped.
  counters_["disk_errors"] += 1;
  log_line("prefix cache disk: cannot remove \"" + path.filename().string() + "\": " +
           error.message());
  return false;
}

void Tier::load() {
  std::map<std::string, std::uint64_t> recorded;
  std::vector<std::filesystem::path> snapshot_files;
  for (const char* sub : {"blocks", "snapshots"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder() / sub)) {
      const auto& path = entry.path();
      const std::string ext = path.extension().string();
      if (ext == ".tmp") {
        remove_at_load(path);
      } else if (std::string(sub) == "blocks" && ext == ".blk") {
        std::error_code error;
        std::uint64_t size = std::filesystem::file_size(path, error);
        recorded[path.stem().string()] = error ? 0 : size;
      } else if (std::string(sub) == "snapshots" && ext == ".snap") {
        snapshot_files.push_back(path);
      }
    }
  }
  std::map<std::string, std::string> names;
  for (const auto& path : snapshot_files) {
    try {
      auto s = index(path, recorded);
      adopt(s);
      for (const auto& key : s->chain) {
        refs_[key] += 1;
        names[name(key)] = key;
      }
    } catch (const std::exception& e) {
      log_line("prefix cache disk: dropping \"" + path.filename().string() + "\": " + e.what());
      if (remove_at_load(path)) counters_["disk_dropped_files"] += 1;
    }
  }
  for (const auto& [stem, size] : recorded) {
    auto it = names.find(stem);
    if (it != names.end()) {
      present_[it->second] = size;
      total_ += size;
    } else if (remove_at_load(folder() / "blocks" / (stem + ".blk"))) {
      counters_["disk_dropped_files"] += 1;
    }
  }
  counters_["disk_loaded"] = snapshots_.size();
  expire();
  fit(0);
}

void Tier::adopt(const std::shared_ptr<Snapshot>& s) {
  s->sequence = next_sequence_++;
  auto old = snapshots_.find(s->name);
  if (old != snapshots_.end()) {
    total_ -= old->second->bytes;
    for (const auto& key : old->second->chain) unref(key);
  }
  snapshots_[s->name] = s;
  total_ += s->bytes;
}

std::shared_ptr<Snapshot> Tier::index(const std::filesystem::path& path,
                                      const std::map<std::string, std::uint64_t>& recorded) const {
  File file(path, true, nullptr);
  const std::uint64_t size = file.size();
  auto [header, h] = head(file, kSnapshotMagic, snapshot_header_limit(size, geometry_));
  if (header_unsigned(header, "row_bytes", path) != geometry_.row_bytes ||
      header_unsigned(header, "state_bytes", path) != geometry_.state_bytes)
    throw std::invalid_argument("other disk cache geometry");
  auto s = std::make_shared<Snapshot>();
  const std::int64_t version = header_version(header);
  if (version == 3) s->space = unhex(header_text(header, "space", path));
  if (!((version == 3 && s->space.size() == 16) || (version == 2 && !header.contains("space"))))
    throw std::invalid_argument("unknown disk snapshot version or namespace");
  s->length = header_unsigned(header, "length", path);
  s->tail_rows = header_unsigned(header, "tail_rows", path);
  const std::string chain = unhex(header_text(header, "chain", path));
  const std::uint64_t k = 16 + 8 * geometry_.extra;
  const std::uint64_t m = chain.size() / k;
  const std::uint64_t want_m = (geometry_.block == 0 || s->length <= geometry_.extra)
                                   ? 0
                                   : (s->length - geometry_.extra) / geometry_.block;
  if (chain.size() % k != 0 || m != want_m || s->tail_rows != s->length - geometry_.block * m ||
      size / 8 < s->length)
    throw std::invalid_argument("bad disk snapshot header");
  const Layout l =
      layout(h, {s->length * 8, s->tail_rows * geometry_.row_bytes, geometry_.state_bytes});
  if (size != l.size) throw std::invalid_argument("bad disk snapshot size");
  std::vector<std::uint8_t> tail(s->tail_rows * 8);
  Trailer trailer;
  file.read({{l.offsets[0] + geometry_.block * m * 8, tail.data(), tail.size()},
             trailer.sum_read(l.size),
             trailer.end_read(l.size)});
  // Without its sum mark a file could not have its content checked when it is read; a file of
  // an earlier format (whose name left out the namespace's length) carries another mark.
  if (!trailer.ended() || !trailer.marked())
    throw std::invalid_argument("no disk snapshot trailer");
  for (std::uint64_t i = 0; i < m; ++i) {
    std::string key = chain.substr(i * k, k);
    auto it = recorded.find(name(key));
    if (it == recorded.end() || it->second != block_file(key))
      throw std::invalid_argument("disk snapshot block is missing");
    s->chain.push_back(std::move(key));
  }
  for (std::uint64_t i = 0; i < s->tail_rows; ++i) s->tail.push_back(little_endian(tail.data() + 8 * i));
  s->name = path.stem().string();
  s->path = path;
  s->bytes = size;
  s->header_bytes = h;
  s->offsets = l.offsets;
  s->used = modified(path);
  return s;
}

void Tier::expire() {
  cleanup();
  if (settings_.max_age <= 0) return;
  const double now = settings_.clock();
  std::vector<std::shared_ptr<Snapshot>> old;
  for (const auto& [n, s] : snapshots_)
    if (now - settings_.max_age > s->used && s->pins == 0) old.push_back(s);
  for (const auto& s : old) remove(s, "disk_expired");
}

void Tier::fit(std::uint64_t extra) {
  std::vector<std::shared_ptr<Snapshot>> all;
  for (const auto& [n, s] : snapshots_) all.push_back(s);
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    return x->used != y->used ? x->used < y->used : x->sequence < y->sequence;
  });
  for (const auto& s : all) {
    if (settings_.capacity >= extra && settings_.capacity - extra >= total_) return;
    if (s->pins > 0) continue;
    remove(s, "disk_evicted");
  }
}

void Tier::cleanup() {
  for (auto it = present_.begin(); it != present_.end();) {
    if (refs_.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (!remove_file(block_path(it->first))) {
      counters_["disk_errors"] += 1;
      ++it;
      continue;
    }
    total_ -= it->second;
    it = present_.erase(it);
  }
}

void Tier::unref(const std::string& key) {
  auto it = refs_.find(key);
  if (it == refs_.end()) throw std::out_of_range("map::at");
  if (--it->second != 0) return;
  refs_.erase(it);
  auto p = present_.find(key);
  if (p == present_.end()) return;
  if (!remove_file(block_path(key))) {
    counters_["disk_errors"] += 1;
    return;
  }
  total_ -= p->second;
  present_.erase(p);
}

bool Tier::remove(const std::shared_ptr<Snapshot>& snapshot, const std::string& reason) {
  const std::shared_ptr<Snapshot> s = snapshot;
  if (!remove_file(s->path)) {
    counters_["disk_errors"] += 1;
    return false;
  }
  snapshots_.erase(s->name);
  total_ -= s->bytes;
  for (const auto& key : s->chain) unref(key);
  counters_[reason] += 1;
  return true;
}

std::optional<std::vector<std::size_t>> Tier::reserve(const std::string& n,
                                                      const std::vector<std::string>& chain) {
  std::lock_guard lock(mutex_);
  if (snapshots_.count(n) != 0 || pending_names_.count(n) != 0) return std::nullopt;
  pending_names_.insert(n);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    refs_[chain[i]] += 1;
    if (present_.count(chain[i]) == 0 && pending_blocks_.insert(chain[i]).second) missing.push_back(i);
  }
  return missing;
}

void Tier::cancel(const std::string& n, const std::vector<std::string>& chain,
                  const std::vector<std::size_t>& indices) {
  std::lock_guard lock(mutex_);
  pending_names_.erase(n);
  for (std::size_t i : indices) pending_blocks_.erase(chain.at(i));
  for (const auto& key : chain) unref(key);
}

void Tier::put(Write write) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(write));
  }
  cv_.notify_all();
}

std::vector<std::pair<std::uint64_t, bool>> Tier::completed() {
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

bool Tier::acquire(const std::shared_ptr<Snapshot>& snapshot) {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(snapshot->name);
  if (it == snapshots_.end() || it->second != snapshot) return false;
  snapshot->pins += 1;
  return true;
}

void Tier::release(const std::shared_ptr<Snapshot>& snapshot, bool used) {
  std::unique_lock lock(mutex_);
  if (snapshot->pins > 0) snapshot->pins -= 1;
  if (!used) return;
  const double t = settings_.clock();
  snapshot->used = t;
  lock.unlock();
  try {
    touch(snapshot->path, t);
  } catch (const std::system_error&) {
    // A file removed meanwhile keeps nothing to touch.
  }
}

void Tier::discard(const std::shared_ptr<Snapshot>& snapshot, const std::string& reason) {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(snapshot->name);
  if (it == snapshots_.end() || it->second != snapshot || snapshot->pins != 0) return;
  remove(snapshot, reason);
}

void Tier::check(const Snapshot& s, const nlohmann::ordered_json& header) const {
  const std::string space = header.contains("space") ? header_text(header, "space", s.path) : "";
  if (header_unsigned(header, "length", s.path) != s.length ||
      header_unsigned(header, "tail_rows", s.path) != s.tail_rows || space != hex(s.space))
    throw std::invalid_argument("disk snapshot changed");
}

std::vector<std::int64_t> Tier::load_keys(const Snapshot& s) const {
  File file(s.path, true, rate_);
  auto [header, h] = head(file, kSnapshotMagic, snapshot_header_limit(file.size(), geometry_));
  check(s, header);
  std::vector<std::uint8_t> bytes(s.length * 8);
  file.plain(s.offsets.at(0), bytes);
  std::vector<std::int64_t> ids(s.length);
  for (std::uint64_t i = 0; i < s.length; ++i) ids[i] = little_endian(bytes.data() + 8 * i);
  if (digest(ids, s.space) != s.name)
    throw std::invalid_argument("disk snapshot keys do not match its digest");
  return ids;
}

std::vector<std::int64_t> Tier::keys(const std::shared_ptr<Snapshot>& snapshot) {
  auto touch_order = [this](const std::string& n) {
    std::erase(key_order_, n);
    key_order_.push_back(n);
  };
  {
    std::lock_guard lock(mutex_);
    auto it = key_cache_.find(snapshot->name);
    if (it != key_cache_.end()) {
      touch_order(snapshot->name);
      return it->second;
    }
  }
  std::vector<std::int64_t> ids = load_keys(*snapshot);
  std::lock_guard lock(mutex_);
  key_cache_[snapshot->name] = ids;
  touch_order(snapshot->name);
  while (key_order_.size() > kKeyCache) {
    key_cache_.erase(key_order_.front());
    key_order_.pop_front();
  }
  return ids;
}

void Tier::read_block(const std::string& key, const HostBuffer& destination) {
  // The destination is a block-size buffer from the store's block pool.
  const std::span<std::uint8_t> rows(destination.get(), geometry_.block * geometry_.row_bytes);
  std::uint64_t direct = disk::read_block(folder(), geometry_, key, rows, rate_);
  std::lock_guard lock(mutex_);
  counters_["disk_read_bytes"] += geometry_.block * geometry_.row_bytes;
  counters_["disk_read_direct_bytes"] += direct;
}

std::shared_ptr<Snapshot> Tier::longest(TokenIds ids, std::string_view space, std::uint64_t lower,
                                        std::uint64_t upper, const std::vector<std::string>& chain) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Snapshot> best;
  for (const auto& [n, s] : snapshots_) {
    if (s->space != space || s->length <= lower || s->length > upper) continue;
    if (best && best->length >= s->length) continue;
    const std::size_t m = s->chain.size();
    if (m != 0 && (m > chain.size() || s->chain.back() != chain[m - 1])) continue;
    const std::size_t from = geometry_.block * m;
    if (from + s->tail.size() > ids.size()) continue;
    if (!std::equal(s->tail.begin(), s->tail.end(), ids.begin() + static_cast<std::ptrdiff_t>(from)))
      continue;
    best = s;
  }
  return best;
}

std::vector<std::shared_ptr<Snapshot>> Tier::related(const std::vector<std::string>& chain,
                                                     std::string_view space, std::uint64_t lower,
                                                     std::size_t limit) {
  std::lock_guard lock(mutex_);
  struct Entry {
    std::shared_ptr<Snapshot> s;
    std::size_t shared;
  };
  std::vector<Entry> found;
  for (const auto& [n, s] : snapshots_) {
    if (s->space != space || s->length <= lower) continue;
    std::size_t lo = 0;
    std::size_t hi = std::min(chain.size(), s->chain.size());
    while (lo < hi) {
      std::size_t mid = (lo + hi + 1) / 2;
      if (s->chain[mid - 1] == chain[mid - 1]) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    found.push_back({s, lo});
  }
  std::stable_sort(found.begin(), found.end(), [](const Entry& x, const Entry& y) {
    if (x.shared != y.shared) return x.shared > y.shared;
    if (x.s->used != y.s->used) return x.s->used > y.s->used;
    return x.s->sequence < y.s->sequence;
  });
  std::vector<std::shared_ptr<Snapshot>> out;
  for (std::size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(found[i].s);
  return out;
}

std::map<std::string, std::uint64_t> Tier::statistics() {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::uint64_t Tier::total() {
  std::lock_guard lock(mutex_);
  return total_;
}

bool Tier::store(const Write& w) {
  const double created = settings_.clock();
  const std::string header = snapshot_header(w.tokens.size(), w.chain, w.tail_rows,
                                             geometry_.row_bytes, geometry_.state_bytes, created,
                                             w.space);
  const Layout l = layout(header.size(), {w.tokens.size() * 8, w.tail_rows * geometry_.row_bytes,
                                          geometry_.state_bytes});
  std::uint64_t need = l.size;
  for (std::size_t i : w.missing) need += block_file(w.chain.at(i));
  {
    std::lock_guard lock(mutex_);
    expire();
    fit(need);
    if (settings_.capacity < need || settings_.capacity - need < total_) {
      counters_["disk_full"] += 1;
      return false;
    }
  }
  std::error_code error;
  const auto space = std::filesystem::space(folder(), error);
  if (error || space.available < need || space.available - need < settings_.min_free) {
    std::lock_guard lock(mutex_);
    counters_["disk_full"] += 1;
    return false;
  }
  // A writer that fails may have put its file in place already (a folder sync that fails after
  // the rename): the name is this write's alone, so the file goes, and a failure leaves no file
  // that the budget does not count.
  auto write_or_remove = [this](const std::filesystem::path& path, std::string_view magic,
                                std::string_view header, const std::vector<Region>& regions,
                                const std::function<void()>& after) {
    try {
      settings_.writer(path, magic, header, regions);
      after();
    } catch (...) {
      remove_file(path);
      throw;
    }
  };
  const std::uint64_t block_bytes = geometry_.block * geometry_.row_bytes;
  std::uint64_t written = 0;
  for (std::size_t i : w.missing) {
    const std::string& key = w.chain.at(i);
    write_or_remove(block_path(key), kBlockMagic, block_head(key),
                    {{w.blocks.at(i).get(), block_bytes}}, [] {});
    std::lock_guard lock(mutex_);
    present_[key] = block_file(key);
    total_ += block_file(key);
    written += block_file(key);
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& key : w.chain)
      if (present_.count(key) == 0) throw std::runtime_error("snapshot block write before it failed");
  }
  const std::string snapshot_name = digest(w.tokens, w.space);
  const std::filesystem::path path = folder() / "snapshots" / (snapshot_name + ".snap");
  const std::string ids = key_bytes(w.tokens);
  double t = 0;
  write_or_remove(path, kSnapshotMagic, header,
                  {{reinterpret_cast<const std::uint8_t*>(ids.data()), ids.size()},
                   {w.tail_data ? w.tail_data.get() : nullptr, w.tail_rows * geometry_.row_bytes},
                   {w.state_data ? w.state_data.get() : nullptr, geometry_.state_bytes}},
                  [&] {
                    t = settings_.clock();
                    touch(path, t);
                  });
  auto s = std::make_shared<Snapshot>();
  s->name = snapshot_name;
  s->space = w.space;
  s->length = w.tokens.size();
  s->chain = w.chain;
  s->tail.assign(w.tokens.begin() + static_cast<std::ptrdiff_t>(w.chain.size() * geometry_.block),
                 w.tokens.end());
  s->tail_rows = w.tail_rows;
  s->path = path;
  s->bytes = l.size;
  s->header_bytes = header.size();
  s->offsets = l.offsets;
  s->used = t;
  std::lock_guard lock(mutex_);
  adopt(s);
  counters_["disk_written"] += 1;
  counters_["disk_write_bytes"] += written + l.size;
  return true;
}

void Tier::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + idle_;
    bool timed_out = !cv_.wait_until(lock, deadline, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stopping_) return;
      if (timed_out) expire();
      continue;
    }
    Write w = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    bool ok = false;
    try {
      ok = store(w);
    } catch (const std::exception& e) {
      log_line(std::string("prefix cache disk: write failed: ") + e.what());
      std::lock_guard count(mutex_);
      counters_["disk_errors"] += 1;
    }
    lock.lock();
    pending_names_.erase(digest(w.tokens, w.space));
    for (std::size_t i : w.missing) pending_blocks_.erase(w.chain.at(i));
    if (!ok) {
      for (const auto& key : w.chain) {
        try {
          unref(key);
        } catch (const std::out_of_range&) {
        }
      }
    }
    results_.emplace_back(w.id, ok);
    cv_.notify_all();
  }
}

}  // namespace vorn::engine::disk
