#include "engine/scheduler/fakes/fake_slots.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

namespace vorn::engine::test {
namespace {

constexpr std::uint64_t kOffset = 1469598103934665603ULL;
constexpr std::uint64_t kPrime = 1099511628211ULL;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  return (h ^ (v + 1)) * kPrime;
}

bool listed(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::int32_t pages(std::int64_t rows, std::int32_t page_rows) {
  return static_cast<std::int32_t>((rows + page_rows - 1) / page_rows);
}

}  // namespace

static std::int64_t next_from(std::uint64_t h, std::int64_t vocab,
                              const runtime::Sampling& sampling, std::int64_t generated) {
  if (sampling.temperature > 0.0F) {
    h = mix(h, sampling.seed);
    h = mix(h, static_cast<std::uint64_t>(sampling.offset + generated));
  }
  return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(vocab));
}

std::int64_t fake_next(std::span<const std::int64_t> sequence, std::int64_t vocab,
                       const runtime::Sampling& sampling, std::int64_t generated) {
  std::uint64_t h = kOffset;
  for (const std::int64_t t : sequence) h = mix(h, static_cast<std::uint64_t>(t));
  return next_from(h, vocab, sampling, generated);
}

FakeSlots::FakeSlots(FakeOptions options)
    : options_(std::move(options)), slots_(static_cast<std::size_t>(options_.slots)) {
  if (options_.slots < 1 || options_.slots > 128) {
    throw std::invalid_argument("fake slots: 1 to 128 slots");
  }
}

void FakeSlots::throw_on(std::string op, std::int32_t k, std::int32_t slot, std::string what) {
  scripts_.push_back(Script{std::move(op), k, slot, std::move(what), 0});
}

void FakeSlots::call(const std::string& op, std::vector<std::int32_t> touched) const {
  if (!options_.log && scripts_.empty()) return;
  std::string entry = op + "(";
  for (std::size_t i = 0; i < touched.size(); ++i) {
    entry += (i ? "," : "") + std::to_string(touched[i]);
  }
  log_.push_back(entry + ")");
  for (Script& script : scripts_) {
    if (script.op != op && script.op != "any") continue;
    if (script.slot >= 0 && !std::count(touched.begin(), touched.end(), script.slot)) continue;
    script.seen += 1;
    if (script.seen == script.k) throw std::runtime_error(script.what);
  }
}

double FakeSlots::cost(const std::vector<StepInput>& inputs) const {
  for (const StepInput& input : inputs) prompt_rows_ += input.tokens.size();
  std::size_t rows = 0;
  for (const StepInput& input : inputs) rows += std::max<std::size_t>(1, input.tokens.size());
  return options_.pass_s + options_.row_s * static_cast<double>(rows) +
         options_.slot_s * static_cast<double>(inputs.size());
}

void FakeSlots::charge(const std::vector<StepInput>& inputs) const {
  const double seconds = cost(inputs);
  if (!options_.clock) return;
  const double now = options_.clock->seconds();
  device_free_ = std::max(now, device_free_) + seconds;
  options_.clock->advance(device_free_ - now);
}

void FakeSlots::mark(std::int32_t slot, std::vector<std::uint64_t> positions) {
  call("mark", {slot});
  state(slot).marked = std::move(positions);
}

std::int64_t FakeSlots::draw(Slot& s, const runtime::Sampling& sampling,
                             std::int64_t generated) const {
  if (s.hashed > s.sequence.size() || s.hashed == 0) {
    s.hash = kOffset;
    s.hashed = 0;
  }
  for (; s.hashed < s.sequence.size(); ++s.hashed) {
    s.hash = mix(s.hash, static_cast<std::uint64_t>(s.sequence[s.hashed]));
  }
  std::int64_t token = next_from(s.hash, options_.vocab, sampling, generated);
  if (!s.mask.empty()) {
    // The first allowed token at or after the drawn one.
    for (std::int64_t k = 0; k < options_.vocab; ++k) {
      const std::int64_t t = (token + k) % options_.vocab;
      const auto word = static_cast<std::size_t>(t / 32);
      if (word < s.mask.size() && ((s.mask[word] >> (t % 32)) & 1U) != 0) {
        token = t;
        break;
      }
    }
  }
  if (s.min_tokens > 0 && s.generated < s.min_tokens && listed(s.suppressed, token)) {
    token = (token + 1) % options_.vocab;
  }
  return token;
}

std::int64_t FakeSlots::decode_one(Slot& s) {
  s.sequence.push_back(s.last);
  const std::int64_t token = draw(s, s.sampling, s.generated);
  s.last = token;
  s.generated += 1;
  if (listed(s.stops, token) || s.generated >= s.limit) s.finished = true;
  return token;
}

std::int32_t FakeSlots::accepted_drafts(const Slot& s, std::int32_t drafts) const {
  if (drafts <= 0) return 0;
  if (!options_.accept_seed) return drafts;
  std::uint64_t h = mix(kOffset, *options_.accept_seed);
  h = mix(h, static_cast<std::uint64_t>(s.sequence.size()));
  return static_cast<std::int32_t>(h % static_cast<std::uint64_t>(drafts + 1));
}

TokenProbability FakeSlots::record(std::int64_t token) const {
  TokenProbability r;
  r.logprob = -0.25F;
  for (std::int64_t k = 0; k < 5; ++k) {
    r.ids.push_back((token + k) % options_.vocab);
    r.logprobs.push_back(-0.25F - static_cast<float>(k));
  }
  r.rank = 1;
  return r;
}

std::int32_t FakeSlots::kept_pages() const {
  return options_.cached_pages ? options_.cached_pages() : 0;
}

void FakeSlots::check_pages(const std::vector<StepInput>& inputs, std::int32_t drafts,
                            std::int32_t chain) const {
  if (!options_.paged) return;
  std::int64_t used = kept_pages();
  for (std::int32_t slot = 0; slot < options_.slots; ++slot) used += held(slot);
  std::int64_t need = 0;
  for (const StepInput& input : inputs) {
    need += pages(length(input.slot) + taken_rows(input.slot) + pass_rows(input, drafts, chain),
                  options_.page_rows) -
            held(input.slot);
  }
  if (need > options_.total_pages - used) throw std::runtime_error("fake: KV pages exhausted");
}

StepOutput FakeSlots::run(const std::vector<StepInput>& inputs, std::int32_t drafts,
                          std::int32_t chain) {
  check_pages(inputs, drafts, chain);
  StepOutput out;
  const std::size_t n = inputs.size();
  out.tokens.assign(n, 0);
  out.emitted.assign(n, {});
  out.done.assign(n, 0);
  bool logprobs = false;
  bool prompt_logprobs = false;
  for (const StepInput& input : inputs) {
    logprobs = logprobs || state(input.slot).logprobs;
    prompt_logprobs = prompt_logprobs || !input.prompt_targets.empty();
  }
  if (logprobs) out.logprobs.assign(n, {});
  if (prompt_logprobs) out.prompt_logprobs.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) {
    const StepInput& input = inputs[i];
    Slot& s = state(input.slot);
    if (!input.tokens.empty()) {
      if (s.active && !s.finished)
        throw std::invalid_argument("fake: a decoding slot takes no prompt");
      if (input.positions.empty() || input.positions.size() % input.tokens.size() != 0) {
        throw std::invalid_argument("fake: positions must be [axes][ids]");
      }
      if (static_cast<std::int64_t>(s.sequence.size() + input.tokens.size()) > options_.capacity) {
        throw std::invalid_argument("fake: the prompt exceeds the context");
      }
      s.positions.push_back(input.positions);
      s.axes = input.positions.size() / input.tokens.size();
      for (std::size_t k = 0; k < input.tokens.size(); ++k) {
        // A row per target; a -1 target (past the prompt's end) has none.
        if (!input.prompt_targets.empty() && input.prompt_targets[k] >= 0) {
          TokenProbability r = record(input.prompt_targets[k]);
          r.rank = static_cast<std::int32_t>(k % 3);  // 0: rank unknown
          out.prompt_logprobs[i].push_back(r);
        }
        s.sequence.push_back(input.tokens[k]);
      }
      if (input.sample) {
        out.tokens[i] = draw(s, input.sampling, 0);
        if (logprobs) out.logprobs[i].push_back(record(out.tokens[i]));
      }
      continue;
    }
    if (!s.active || s.finished) {
      // A pass computed at collect may find its decoder ended by a pass launched before it,
      // which the scheduler could not know at launch: the row produces nothing.
      if (collecting_) {
        out.done[i] = 1;
        continue;
      }
      throw std::invalid_argument("fake: the slot is not decoding");
    }
    for (std::int32_t c = 0; c < std::max(1, chain) && !s.finished; ++c) {
      const std::int32_t accepted = accepted_drafts(s, drafts);
      for (std::int32_t d = 0; d < 1 + accepted && !s.finished; ++d) {
        const std::int64_t token = decode_one(s);
        out.emitted[i].push_back(token);
        if (logprobs) out.logprobs[i].push_back(record(token));
      }
      if (drafts > 0) {
        s.cycles += 1;
        s.accepted += accepted;
      }
    }
    out.done[i] = s.finished ? 1 : 0;
  }
  return out;
}

StepOutput FakeSlots::step(const std::vector<StepInput>& inputs, std::int32_t drafts,
                           std::int32_t chain) {
  std::vector<std::int32_t> touched;
  for (const StepInput& input : inputs) touched.push_back(input.slot);
  call("step", touched);
  steps_ += 1;
  charge(inputs);
  return run(inputs, drafts, chain);
}

void FakeSlots::launch(const std::vector<StepInput>& inputs, std::int32_t drafts,
                       std::int32_t chain) {
  std::vector<std::int32_t> touched;
  for (const StepInput& input : inputs) touched.push_back(input.slot);
  call("launch", touched);
  if (static_cast<std::int32_t>(launched_.size()) >= options_.flights) {
    throw std::runtime_error("fake: too many launched passes");
  }
  const double seconds = cost(inputs);
  Launched pass;
  if (options_.compute_at_collect) {
    // The pages the pass will write are taken now, as a paged backend reserves them.
    check_pages(inputs, drafts, chain);
    for (const StepInput& input : inputs) {
      const std::int64_t rows = pass_rows(input, drafts, chain);
      pass.taken[input.slot] += rows;
      taken_[input.slot] += rows;
    }
    pass.inputs = inputs;
    pass.drafts = drafts;
    pass.chain = chain;
  } else {
    pass.output = run(inputs, drafts, chain);
  }
  double end = 0.0;
  if (options_.clock) {
    device_free_ = std::max(options_.clock->seconds(), device_free_) + seconds;
    end = device_free_;
  }
  launched_.push_back(std::move(pass));
  launched_end_.push_back(end);
}

StepOutput FakeSlots::collect() {
  call("collect", {});
  if (launched_.empty()) throw std::runtime_error("fake: nothing launched");
  Launched pass = std::move(launched_.front());
  launched_.pop_front();
  StepOutput out = std::move(pass.output);
  if (options_.compute_at_collect) {
    // The pass writes into the pages it took at launch.
    for (const auto& [slot, count] : pass.taken) taken_[slot] -= count;
    collecting_ = true;
    try {
      out = run(pass.inputs, pass.drafts, pass.chain);
    } catch (...) {
      collecting_ = false;
      throw;
    }
    collecting_ = false;
  }
  const double end = launched_end_.front();
  launched_end_.pop_front();
  if (options_.clock && end > options_.clock->seconds()) {
    options_.clock->advance(end - options_.clock->seconds());
  }
  return out;
}

bool FakeSlots::prefill_async(const StepInput& input) {
  call("prefill_async", {input.slot});
  if (!options_.overlap) return false;
  StepOutput out = run({input}, 0, 1);
  Slot& s = state(input.slot);
  s.prompt_token = input.sample ? out.tokens[0] : -1;
  s.busy_polls = options_.async_polls;
  return true;
}

bool FakeSlots::busy(std::int32_t slot) {
  call("busy", {slot});
  Slot& s = state(slot);
  if (s.busy_polls > 0) {
    s.busy_polls -= 1;
    return true;
  }
  return false;
}

std::int64_t FakeSlots::prompt_token(std::int32_t slot) const {
  call("prompt_token", {slot});
  return slots_.at(static_cast<std::size_t>(slot)).prompt_token;
}

std::int64_t FakeSlots::length(std::int32_t slot) const {
  return static_cast<std::int64_t>(slots_.at(static_cast<std::size_t>(slot)).sequence.size());
}

bool FakeSlots::decoding(std::int32_t slot) const {
  const Slot& s = slots_.at(static_cast<std::size_t>(slot));
  return s.active && !s.finished;
}

std::int32_t FakeSlots::drafts_for(std::int32_t, bool, bool blocked) const {
  return options_.mtp && !blocked ? options_.drafts : 0;
}

std::int64_t FakeSlots::taken_rows(std::int32_t slot) const {
  const auto taken = taken_.find(slot);
  return taken == taken_.end() ? 0 : taken->second;
}

std::int64_t FakeSlots::pass_rows(const StepInput& input, std::int32_t drafts,
                                  std::int32_t chain) {
  if (!input.tokens.empty()) return static_cast<std::int64_t>(input.tokens.size());
  return static_cast<std::int64_t>(1 + std::max(0, drafts)) * std::max(1, chain);
}

std::int32_t FakeSlots::held(std::int32_t slot) const {
  return pages(length(slot) + taken_rows(slot), options_.page_rows);
}

nlohmann::json FakeSlots::kv_pages() const {
  if (!options_.paged) return {{"paged", false}};
  nlohmann::json held_pages = nlohmann::json::array();
  const std::int32_t cached = kept_pages();
  std::int32_t used = cached;
  for (std::int32_t slot = 0; slot < options_.slots; ++slot) {
    held_pages.push_back(held(slot));
    used += held(slot);
  }
  return {{"paged", true},
          {"page_rows", options_.page_rows},
          {"total", options_.total_pages},
          {"free", options_.total_pages - used},
          {"held", held_pages},
          {"cached", cached}};
}

std::int32_t FakeSlots::step_pages(std::int32_t drafts, std::int32_t chain) const {
  if (!options_.paged) return 0;
  std::int32_t need = 0;
  for (std::int32_t slot = 0; slot < options_.slots; ++slot) {
    if (!decoding(slot)) continue;
    need += pages(length(slot) + taken_rows(slot) + (1 + drafts) * std::max(1, chain),
                  options_.page_rows) -
            held(slot);
  }
  return need;
}

std::int32_t FakeSlots::write_pages(std::int32_t slot, std::int64_t rows) const {
  if (!options_.paged) return 0;
  return std::max(0, pages(rows + taken_rows(slot), options_.page_rows) - held(slot));
}

void FakeSlots::reset(std::int32_t slot) {
  call("reset", {slot});
  Slot& s = state(slot);
  const bool logprobs = s.logprobs;
  s = Slot{};
  s.logprobs = logprobs;
}

void FakeSlots::begin(std::int32_t slot, const runtime::Decode& decode) {
  call("begin", {slot});
  Slot& s = state(slot);
  if (s.active && !s.finished) throw std::invalid_argument("fake: the slot is decoding");
  // With one position axis the next position is the slot's length; with several (rotary
  // sections) it follows the largest position instead.
  if (s.axes == 1 && decode.length != static_cast<std::int64_t>(s.sequence.size())) {
    throw std::invalid_argument("fake: a slot's next position is its length");
  }
  if (decode.limit < 1) throw std::invalid_argument("fake: output limit below 1");
  s.active = true;
  s.limit = decode.limit;
  s.stops = decode.stop_ids;
  s.sampling = decode.sampling;
  s.last = decode.token;
  s.generated = 1;
  s.cycles = 0;
  s.accepted = 0;
  s.finished = listed(s.stops, decode.token) || decode.limit <= 1;
}

nlohmann::json FakeSlots::stats(std::int32_t slot) const {
  call("stats", {slot});
  const Slot& s = slots_.at(static_cast<std::size_t>(slot));
  nlohmann::json summary = {{"generated", s.sampling.offset + s.generated},
                            {"length", static_cast<std::int64_t>(s.sequence.size())}};
  if (options_.mtp) {
    summary["cycles"] = s.cycles;
    summary["accepted_drafts"] = s.accepted;
    summary["verified_drafts"] = s.accepted;
    summary["verifier_accepted_drafts"] = s.accepted;
    summary["draft_cycles"] = {{s.cycles}};
  }
  return summary;
}

nlohmann::json FakeSlots::finish(std::int32_t slot) {
  nlohmann::json summary = stats(slot);
  call("finish", {slot});
  state(slot).active = false;
  return summary;
}

void FakeSlots::set_mask(std::int32_t slot, std::span<const std::uint32_t> words) {
  call("set_mask", {slot});
  state(slot).mask.assign(words.begin(), words.end());
}

void FakeSlots::set_cut(std::int32_t slot, std::int64_t token) {
  call("set_cut", {slot});
  state(slot).cut = token;
}

void FakeSlots::want_logprobs(std::int32_t slot, bool on) {
  call("want_logprobs", {slot});
  if (!options_.features.logprobs) SlotBackend::want_logprobs(slot, on);
  state(slot).logprobs = on;
}

void FakeSlots::set_penalties(std::int32_t slot, std::span<const float> values,
                              const std::vector<std::int64_t>&) {
  call("set_penalties", {slot});
  state(slot).penalties.assign(values.begin(), values.end());
}

void FakeSlots::set_bias(std::int32_t slot, std::vector<std::int64_t> tokens, std::vector<float>,
                         std::int32_t min_tokens, std::vector<std::int64_t> stops) {
  call("set_bias", {slot});
  Slot& s = state(slot);
  s.bias_tokens = std::move(tokens);
  s.min_tokens = min_tokens;
  s.suppressed = std::move(stops);
}

HostBuffer FakeCache::allocate(std::uint64_t bytes) {
  auto memory = std::make_shared<unsigned char[]>(bytes);
  return {memory, memory.get()};
}

namespace {

// Row buffers come from the prefix cache's block pool: one block of 256 rows each.
void check_rows(std::uint64_t count) {
  if (count > 256) throw std::out_of_range("fake cache: more rows than a block buffer holds");
}

}  // namespace

void FakeCache::save_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                          HostBuffer buffer) {
  if (before_save_rows) before_save_rows();
  const auto& sequence = slots_.state(slot).sequence;
  if (first + count > sequence.size()) throw std::out_of_range("fake cache: rows beyond the slot");
  check_rows(count);
  std::memcpy(buffer.get(), sequence.data() + first, count * 8);
}

void FakeCache::save_state(std::int32_t slot, HostBuffer buffer, std::optional<std::uint64_t> at) {
  const std::uint64_t length = at.value_or(static_cast<std::uint64_t>(slots_.length(slot)));
  std::memcpy(buffer.get(), &length, 8);
}

void FakeCache::load_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                          HostBuffer buffer) {
  auto& sequence = slots_.state(slot).sequence;
  check_rows(count);
  if (sequence.size() < first + count) sequence.resize(first + count);
  std::memcpy(sequence.data() + first, buffer.get(), count * 8);
  slots_.state(slot).hashed = 0;
}

void FakeCache::copy_state_from(std::int32_t slot, std::int32_t other) {
  if (!can_copy_state(other, static_cast<std::uint64_t>(slots_.length(other)))) {
    throw std::invalid_argument("backend cannot copy cached state");
  }
  copied_[slot] = static_cast<std::uint64_t>(slots_.length(other));
  state_copies += 1;
}

std::vector<std::int64_t> FakeCache::marked(std::int32_t slot) const {
  const auto it = marks_.find(slot);
  return it == marks_.end() ? std::vector<std::int64_t>() : it->second;
}

void FakeCache::mark_state(std::int32_t slot, std::uint64_t at, std::int32_t mark) {
  if (!marks_state) throw std::invalid_argument("backend cannot mark a state");
  if (mark == slot || slots_.length(mark) != 0) {
    throw std::logic_error("fake cache: a mark slot must be another, empty slot");
  }
  captured_[mark] = at;
  marks_[slot].push_back(static_cast<std::int64_t>(at));
}

void FakeCache::park_state(std::int32_t park, std::int32_t slot) {
  if (!can_park(slot)) throw std::invalid_argument("backend cannot park a state");
  if (park == slot || slots_.length(park) != 0) {
    throw std::logic_error("fake cache: a park slot must be another, empty slot");
  }
  captured_[park] = static_cast<std::uint64_t>(slots_.length(slot));
  parked_states += 1;
}

void FakeCache::unpark_state(std::int32_t slot, std::int32_t park) {
  const auto it = captured_.find(park);
  if (it == captured_.end()) throw std::logic_error("fake cache: no state parked there");
  copied_[slot] = it->second;
}

void FakeCache::save_parked(std::int32_t park, HostBuffer buffer, std::uint64_t length) {
  const auto it = captured_.find(park);
  if (it == captured_.end()) throw std::logic_error("fake cache: no state parked there");
  if (it->second != length) throw std::logic_error("fake cache: the parked state has another length");
  std::memcpy(buffer.get(), &it->second, 8);
}

void FakeCache::load_state(std::int32_t slot, HostBuffer buffer, std::uint64_t at) {
  std::uint64_t length = 0;
  if (buffer) {
    std::memcpy(&length, buffer.get(), 8);
  } else {
    // No buffer: the state copied into the slot earlier serves, once.
    const auto it = copied_.find(slot);
    if (it == copied_.end()) throw std::logic_error("fake cache: no copied state to restore");
    length = it->second;
    copied_.erase(it);
  }
  slots_.state(slot).sequence.resize(std::min(length, at));
  slots_.state(slot).hashed = 0;
}

namespace {

struct PacketContents {
  std::vector<std::int64_t> tokens;
  std::uint64_t state_length = 0;
  std::uint64_t bytes = 0;
};

std::map<std::string, std::shared_ptr<const PacketContents>>& packet_registry() {
  static std::map<std::string, std::shared_ptr<const PacketContents>> registry;
  return registry;
}

class FakePacket : public IpcPacket {
 public:
  FakePacket(std::string handle, std::shared_ptr<const PacketContents> contents, bool exporter,
             std::uint64_t size_error)
      : handle_(std::move(handle)),
        contents_(std::move(contents)),
        exporter_(exporter),
        size_error_(size_error) {}
  ~FakePacket() override {
    if (exporter_) packet_registry().erase(handle_);
  }
  FakePacket(const FakePacket&) = delete;
  FakePacket& operator=(const FakePacket&) = delete;
  std::uint64_t bytes() const override { return contents_->bytes + size_error_; }
  std::string handle() const override { return handle_; }
  const PacketContents& contents() const { return *contents_; }

 private:
  std::string handle_;
  std::shared_ptr<const PacketContents> contents_;
  bool exporter_;
  std::uint64_t size_error_;
};

}  // namespace

std::size_t FakeCache::registered_packets() { return packet_registry().size(); }

std::unique_ptr<IpcPacket> FakeCache::export_packet(const std::vector<CacheRows>& rows,
                                                    HostBuffer state, std::uint64_t tokens,
                                                    const std::vector<std::int32_t>& pages) {
  if (!ipc) return CacheBackend::export_packet(rows, state, tokens, pages);
  for (const std::int32_t page : pages) {
    if (page >= 0) throw std::logic_error("fake cache: device pages hold no rows to export");
  }
  auto contents = std::make_shared<PacketContents>();
  contents->tokens.assign(tokens, 0);
  std::vector<bool> covered(tokens, false);
  for (const CacheRows& run : rows) {
    check_rows(run.count);
    if (run.first + run.count > tokens) throw std::out_of_range("fake cache: packet rows beyond its tokens");
    std::memcpy(contents->tokens.data() + run.first, run.buffer.get(), run.count * 8);
    for (std::uint64_t i = run.first; i < run.first + run.count; ++i) covered[i] = true;
  }
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) {
    throw std::logic_error("fake cache: packet rows leave a gap");
  }
  std::memcpy(&contents->state_length, state.get(), 8);
  contents->bytes = row_bytes() * tokens + state_bytes();
  static std::mt19937_64 rng(std::random_device{}());
  std::string handle(16, '\0');
  do {
    for (char& c : handle) c = static_cast<char>(rng() & 0xff);
  } while (packet_registry().count(handle) != 0);
  packet_registry()[handle] = contents;
  return std::make_unique<FakePacket>(handle, std::move(contents), true, 0);
}

std::unique_ptr<IpcPacket> FakeCache::import_packet(const std::string& handle, std::uint64_t bytes) {
  if (!ipc) return CacheBackend::import_packet(handle, bytes);
  const auto it = packet_registry().find(handle);
  if (it == packet_registry().end()) throw std::invalid_argument("fake cache: no packet with that handle");
  return std::make_unique<FakePacket>(handle, it->second, false, import_size_error);
}

void FakeCache::restore_packet(std::int32_t slot, const IpcPacket& packet, std::uint64_t tokens) {
  const PacketContents& contents = dynamic_cast<const FakePacket&>(packet).contents();
  if (tokens > contents.tokens.size()) throw std::out_of_range("fake cache: more tokens than the packet holds");
  auto& sequence = slots_.state(slot).sequence;
  sequence.assign(contents.tokens.begin(), contents.tokens.begin() + static_cast<std::ptrdiff_t>(tokens));
  sequence.resize(std::min<std::uint64_t>(tokens, contents.state_length));
  slots_.state(slot).hashed = 0;
}

std::unique_ptr<Matcher> ScriptedGrammars::matcher(const Json& grammar) {
  std::set<std::int64_t> refused;
  std::vector<std::uint32_t> words;
  std::optional<std::int64_t> think_end;
  if (grammar.contains("refuse")) {
    for (const auto& id : grammar.at("refuse")) refused.insert(id.get<std::int64_t>());
  }
  if (grammar.contains("words")) {
    for (const auto& w : grammar.at("words")) words.push_back(w.get<std::uint32_t>());
  }
  if (grammar.contains("think_end")) think_end = grammar.at("think_end").get<std::int64_t>();
  std::optional<std::size_t> mask_fails_after;
  if (grammar.contains("mask_fails_after")) {
    mask_fails_after = grammar.at("mask_fails_after").get<std::size_t>();
  }
  if (grammar.contains("broken")) throw GrammarError("the grammar does not compile: scripted");
  auto m = std::make_unique<ScriptedMatcher>(std::move(refused), std::move(words), think_end,
                                             mask_fails_after);
  made.push_back(m.get());
  return m;
}

}  // namespace vorn::engine::test
