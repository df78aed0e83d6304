#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/calibrate/calibrate.hpp"
#include "engine/json/json.hpp"
#include "engine/quant/weight_header.hpp"

namespace vorn::engine::calibrate {
namespace {

constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr double kGiB = 1073741824.0;
// The search is exhaustive: it evaluates every chunk size of every combination at every
// degree. Past this many evaluations (a few seconds) it would run for minutes or hours.
constexpr std::uint64_t kMaxEvaluations = std::uint64_t{1} << 26;

[[noreturn]] void overflow() { throw std::invalid_argument("calibrator byte count overflows"); }

// A JSON number as a double. The table's reader keeps an integer beyond 64 bits as its digits,
// and such an integer is still a number wherever the table holds one.
template <class Json>
double number(const Json& value) {
  if constexpr (std::is_same_v<Json, Ordered>) {
    if (is_big_integer(value)) return std::strtod(std::string(big_integer_text(value)).c_str(), nullptr);
  }
  return value.template get<double>();
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  if (a > kMax || b > kMax - a) overflow();
  return a + b;
}

std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) overflow();
  return a * b;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
  const std::uint64_t rest = value % step;
  return rest == 0 ? value : add(value, step - rest);
}

// A base-10 count written as plain digits, at most 2^63 - 1. Anything else is refused as the
// standard conversion refuses it (a sign or blanks are not digits of a count).
std::uint64_t decimal(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("stoull");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kMax) {
    throw std::out_of_range("stoull");
  }
  return value;
}

// a * b, held at UINT64_MAX once it passes it.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Refuses a search of more evaluations than kMaxEvaluations, naming its three factors.
void check_work(std::uint64_t combinations, std::uint64_t chunks, std::uint64_t degrees) {
  if (saturating_product(saturating_product(combinations, chunks), degrees) <= kMaxEvaluations) return;
  const std::string count = combinations == UINT64_MAX ? "more than " + std::to_string(UINT64_MAX)
                                                       : std::to_string(combinations);
  throw std::invalid_argument("calibrator plan is too large to search: " + count + " combinations, " +
                              std::to_string(chunks) + " chunk sizes and " + std::to_string(degrees) +
                              " degrees make more than " + std::to_string(kMaxEvaluations) +
                              " evaluations");
}

double rounded(double value, int decimals) {
  const std::string text = fixed(value, decimals);
  double result = 0;
  std::from_chars(text.data(), text.data() + text.size(), result);
  return result;
}

struct Chunk {
  std::uint64_t tokens;
  double extra;
};

struct Option {
  std::string name;
  const Ordered* entry = nullptr;
  // Read on the first visit, so that a bad value fails where the search first meets it.
  bool read = false;
  std::uint64_t card = 0;
  double kl = 0;
  std::uint64_t download = 0;
  // The source's "bits" and "about", read when the option first takes part in a best plan.
  bool described = false;
  bool narrow = false;
  std::string about;
};

struct Group {
  std::string name;
  std::vector<Option> options;
};

struct Key {
  double kl9;
  std::uint64_t chunk;
  std::uint64_t weights;
  std::uint64_t download;

  // Smaller divergence, then a larger chunk, then more weight bytes, then less to download.
  bool better_than(const Key& o) const {
    if (kl9 != o.kl9) return kl9 < o.kl9;
    if (chunk != o.chunk) return chunk > o.chunk;
    if (weights != o.weights) return weights > o.weights;
    return download < o.download;
  }
};

// Two sums further apart than this round to different nine-decimal values in the same order:
// each rounding moves a value by at most half a step plus the error of reading it back.
double rounding_margin(double value) { return 2e-9 + 1e-15 * std::fabs(value); }

class Search {
 public:
  Search(const Ordered& table, std::vector<Group>& groups, const std::vector<Chunk>& chunks,
         std::uint64_t kv_bytes, double reserve_card, double baseline_kl)
      : table_(table),
        groups_(groups),
        chunks_(chunks),
        kv_bytes_(kv_bytes),
        reserve_card_(reserve_card),
        baseline_kl_(baseline_kl) {}

  // Shortfall record, across degrees.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> shortfall;

  // The best plan at degree `degree` over the given smallest card, if any fits.
  std::optional<Plain> run(std::uint64_t degree, std::uint64_t smallest_card, std::uint64_t fixed_card,
                           const Plain& base) {
    degree_ = degree;
    smallest_card_ = smallest_card;
    best_.reset();
    stack_.clear();
    visit_all(fixed_card);
    if (!best_) return std::nullopt;
    return make_plan(base);
  }

 private:
  struct Best {
    Key key;  // its kl9 is valid once `rounded` is set
    double raw_kl;
    bool rounded;
    std::uint64_t need;
    std::uint64_t download;  // with the fixed download
    std::vector<const Option*> choice;
  };

  // Every combination of one option per group, in the order of the groups and of their
  // options. The walk keeps its own stack: a table may list more groups than the call stack
  // could hold frames for.
  void visit_all(std::uint64_t fixed_card) {
    struct Frame {
      std::size_t next;
      std::uint64_t weights;
      double kl;
      std::uint64_t download;
    };
    std::vector<Frame> frames{{0, fixed_card, 0.0, 0}};
    while (!frames.empty()) {
      const std::size_t index = frames.size() - 1;
      const Frame frame = frames.back();
      if (index == groups_.size() || frame.next == groups_[index].options.size()) {
        if (index == groups_.size()) leaf(frame.weights, frame.kl, frame.download);
        frames.pop_back();
        if (index > 0) stack_.pop_back();
        continue;
      }
      Option& option = groups_[index].options[frame.next];
      ++frames.back().next;
      stack_.push_back(&option);
      if (!option.read) {
        option.card = integer(option.entry->at("card"));
        option.kl = number(option.entry->at("kl"));
        option.download = integer(option.entry->at("download"));
        option.read = true;
      }
      if (option.card > kMax - frame.weights) overflow();
      if (option.download > kMax - frame.download) overflow();
      frames.push_back(
          {0, frame.weights + option.card, frame.kl + option.kl, frame.download + option.download});
    }
  }

  // One complete combination: its summed weights, divergence and download.
  void leaf(std::uint64_t weights, double kl, std::uint64_t download) {
    const double raw_kl = kl + baseline_kl_;
    for (const Chunk& chunk : chunks_) {
      if (kv_bytes_ > kMax - weights) overflow();
      const double need_value = std::ceil(
          chunk.extra + static_cast<double>(kv_bytes_ + weights) / static_cast<double>(degree_) +
          reserve_card_);
      if (!std::isfinite(need_value) || need_value <= -1.0 || need_value >= 9223372036854775808.0) {
        throw std::invalid_argument("calibrator card need is out of range");
      }
      const auto need = static_cast<std::uint64_t>(std::max(need_value, 0.0));
      if (!shortfall || need < shortfall->first) shortfall = std::make_pair(need, degree_);
      if (need > smallest_card_) continue;
      // The sums are rounded only when they lie near each other: further apart, their
      // rounded values keep their order.
      if (best_) {
        const double margin = rounding_margin(raw_kl);
        if (raw_kl > best_->raw_kl + margin) continue;
        if (raw_kl == best_->raw_kl) {
          // Equal sums round alike: the rest of the key decides.
          Key key = best_->key;
          key.chunk = chunk.tokens;
          key.weights = weights;
          key.download = download;
          if (!key.better_than(best_->key)) continue;
        } else if (!(raw_kl < best_->raw_kl - margin)) {  // also a sum that is not a number
          const Key key{rounded(raw_kl, 9), chunk.tokens, weights, download};
          if (!key.better_than(best_key())) continue;
        }
      }
      replace(Key{0.0, chunk.tokens, weights, download}, raw_kl, need);
    }
  }

  // The best record's key, its divergence rounded on first use.
  const Key& best_key() {
    if (!best_->rounded) {
      best_->key.kl9 = rounded(best_->raw_kl, 9);
      best_->rounded = true;
    }
    return best_->key;
  }

  // A new best: its sources are looked up now, as each replacement reads them, but the plan
  // object is built once, for the last best of the degree.
  void replace(const Key& key, double raw_kl, std::uint64_t need) {
    if (!sources_) sources_ = &table_.at("sources");
    for (Option* chosen : stack_) {
      if (chosen->described) continue;
      Option& option = *chosen;
      const Ordered& entry = sources_->at(option.name);
      option.narrow = (entry.contains("bits") ? integer(entry.at("bits")) : std::uint64_t{7}) < 7;
      option.about = entry.contains("about") ? entry.at("about").template get<std::string>() : option.name;
      option.described = true;
    }
    if (!fixed_download_) fixed_download_ = integer(table_.at("fixed").at("download"));
    const std::uint64_t download = add(*fixed_download_, key.download);
    if (best_) {
      best_->key = key;
      best_->raw_kl = raw_kl;
      best_->rounded = false;
      best_->need = need;
      best_->download = download;
      best_->choice.assign(stack_.begin(), stack_.end());
    } else {
      best_ = Best{key, raw_kl, false, need, download, {stack_.begin(), stack_.end()}};
    }
  }

  Plain make_plan(const Plain& base) {
    // A divergence sum past the range of doubles has no JSON number to stand for it.
    if (!std::isfinite(best_key().kl9)) throw std::invalid_argument("calibrator number is out of range");
    Plain choice = Plain::object();
    Plain groups = Plain::array();
    bool narrow = false;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const Option& option = *best_->choice[i];
      narrow = narrow || option.narrow;
      choice[groups_[i].name] = option.name;
      groups.push_back(Plain::array({groups_[i].name, option.name, option.about}));
    }
    Plain plan = base;
    plan["tp"] = degree_;
    plan["choice"] = std::move(choice);
    plan["need"] = best_->need;
    plan["card"] = smallest_card_;
    plan["weights"] = best_->key.weights;
    plan["kl"] = best_->key.kl9;
    plan["download"] = best_->download;
    plan["narrow"] = narrow;
    plan["chunk"] = best_->key.chunk == 0 ? Plain(nullptr) : Plain(best_->key.chunk);
    plan["groups"] = std::move(groups);
    return plan;
  }

  const Ordered& table_;
  std::vector<Group>& groups_;
  const std::vector<Chunk>& chunks_;
  std::uint64_t kv_bytes_;
  double reserve_card_;
  double baseline_kl_;
  std::uint64_t degree_ = 0;
  std::uint64_t smallest_card_ = 0;
  const Ordered* sources_ = nullptr;
  std::optional<std::uint64_t> fixed_download_;
  std::optional<Best> best_;
  std::vector<Option*> stack_;
};

}  // namespace

std::uint64_t integer(const Plain& value) {
  return static_cast<std::uint64_t>(weight_header_integer<std::int64_t>(value));
}

std::uint64_t integer(const Ordered& value) {
  return static_cast<std::uint64_t>(weight_header_integer<std::int64_t>(value));
}

std::uint64_t option(const Plain& request, const char* name, std::uint64_t fallback) {
  if (!request.is_object()) return fallback;
  const auto member = request.find(name);
  if (member == request.end() || member->is_null()) return fallback;
  const std::uint64_t value = integer(*member);
  return value == 0 ? fallback : value;
}

std::string fixed(double value, int decimals) {
  char buffer[513];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) throw std::invalid_argument("calibrator number is out of range");
  return std::string(buffer, end);
}

std::string size_string(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes < (std::uint64_t{1} << 30)) return fixed(value / 1048576.0, 0) + " MB";
  if (bytes < std::uint64_t{10} << 30) return fixed(value / kGiB, 1) + " GB";
  return fixed(value / kGiB, 0) + " GB";
}

Plain summary(const Plain& plan) {
  Plain s = Plain::object();
  for (const char* name : {"tp", "choice", "download", "tokens", "chats", "capacity", "chunk"}) {
    s[name] = plan.at(name);
  }
  s["need_gib"] = rounded(static_cast<double>(integer(plan.at("need"))) / kGiB, 2);
  s["card_gib"] = rounded(static_cast<double>(integer(plan.at("card"))) / kGiB, 2);
  s["weights_gib"] = rounded(static_cast<double>(integer(plan.at("weights"))) / kGiB, 2);
  s["kl"] = rounded(plan.at("kl").get<double>(), 6);
  return s;
}

Plain environment(const Plain& table, const Plain& plan) {
  Plain env = table.contains("env") ? table.at("env") : Plain::object();
  if (plan.at("narrow").get<bool>() && table.contains("env_narrow")) {
    for (const auto& [name, value] : table.at("env_narrow").items()) env[name] = value;
  }
  const Plain& chunk_value = plan.at("chunk");
  if (!chunk_value.is_null()) {
    const std::uint64_t chunk = integer(chunk_value);
    if (chunk != 0) {
      env["INFERENCE_CHUNK"] = std::to_string(chunk);
      if (env.contains("INFERENCE_SLICE")) {
        const std::uint64_t slice = decimal(env.at("INFERENCE_SLICE").get<std::string>());
        env["INFERENCE_SLICE"] = std::to_string(std::min(chunk, slice));
      }
    }
  }
  return env;
}

namespace {

// What the request asks the cards to hold besides the weights: the chats, the tokens of KV
// cache and its bytes per card set.
struct Demand {
  bool single = false;  // one inference slot: no chats, no context
  std::uint64_t capacity = 0;
  std::uint64_t chats = 0;
  std::uint64_t tokens = 0;
  std::uint64_t kv_bytes = 0;
};

Demand kv_demand(const Ordered& table, const Ordered& memory, const Plain& request) {
  Demand d;
  d.capacity = option(request, "capacity", integer(memory.at("capacity")));

  const Ordered env = table.contains("env") ? table.at("env") : Ordered::object();
  const std::string slots =
      env.contains("INFERENCE_SLOTS") ? env.at("INFERENCE_SLOTS").get<std::string>() : "";
  d.single = slots == "1";

  d.chats = d.single ? 1 : option(request, "chats", 16);
  if (d.chats >= 16) {
    if (d.chats > kMax - 16) overflow();
    d.chats = round_up(d.chats, 16);
  }
  if (d.capacity > kMax - 144) overflow();
  const std::uint64_t page_rows =
      memory.contains("page_rows") ? integer(memory.at("page_rows")) : 256;
  if (page_rows == 0) throw std::invalid_argument("calibrator page_rows must be positive");
  const std::uint64_t padded = round_up(d.capacity + 16, 128);
  const std::uint64_t slot_rows = round_up(padded, page_rows);
  const std::uint64_t context = d.single ? 0 : option(request, "context", 8192);
  d.tokens = std::max(slot_rows, multiply(d.chats, context));

  const std::uint64_t kv_per_token = integer(memory.at("kv_per_token"));
  const std::uint64_t widen =
      memory.contains("widen_per_token") ? integer(memory.at("widen_per_token")) : 0;
  const std::uint64_t state = integer(memory.at("state_per_slot"));
  d.kv_bytes = add(add(multiply(d.tokens, kv_per_token), multiply(padded, widen)),
                   multiply(d.chats, state));
  return d;
}

// The host memory the table needs against the request's "ram", when it names one.
void check_ram(const Ordered& memory, const Plain& request) {
  if (!request.contains("ram") || request.at("ram").is_null()) return;
  const std::uint64_t host = memory.contains("host") ? integer(memory.at("host")) : 0;
  const std::uint64_t ram = integer(request.at("ram"));
  if (host > ram) {
    throw PlanError("needs " + size_string(host) + " of RAM, this machine has " +
                    size_string(ram));
  }
}

// The prefill chunk sizes with their extra card bytes, largest first; one of size 0 with
// "other_card" when the table lists none.
std::vector<Chunk> read_chunks(const Ordered& memory) {
  std::vector<Chunk> chunks;
  if (memory.contains("chunks")) {
    for (const auto& [name, value] : memory.at("chunks").items()) {
      const std::uint64_t chunk_tokens = decimal(name);
      chunks.push_back({chunk_tokens, number(value)});
    }
  }
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
    return a.tokens != b.tokens ? a.tokens > b.tokens : a.extra > b.extra;
  });
  if (chunks.empty()) chunks.push_back({0, number(memory.at("other_card"))});
  return chunks;
}

// The tensor-parallel degrees, largest first, each once.
std::vector<std::uint64_t> read_degrees(const Ordered& memory) {
  std::vector<std::uint64_t> degrees;
  for (const auto& degree : memory.at("tp")) degrees.push_back(integer(degree));
  if (degrees.empty() || std::find(degrees.begin(), degrees.end(), 0) != degrees.end()) {
    throw std::invalid_argument("calibrator tp must contain positive ranks");
  }
  // A degree listed twice would only repeat its search.
  std::sort(degrees.rbegin(), degrees.rend());
  degrees.erase(std::unique(degrees.begin(), degrees.end()), degrees.end());
  return degrees;
}

// The groups with their options in name order, and how many combinations they make.
std::vector<Group> read_groups(const Ordered& groups_json, std::uint64_t& combinations) {
  std::vector<Group> groups;
  std::set<std::string> names;
  combinations = 1;
  for (const auto& group : groups_json) {
    Group g{group.at("name").get<std::string>(), {}};
    if (!names.insert(g.name).second) {
      throw std::invalid_argument("calibrator group names must be unique");
    }
    for (const auto& [name, entry] : group.at("options").items()) {
      Option option;
      option.name = name;
      option.entry = &entry;
      g.options.push_back(std::move(option));
    }
    std::sort(g.options.begin(), g.options.end(),
              [](const Option& a, const Option& b) { return a.name < b.name; });
    combinations = saturating_product(combinations, g.options.size());
    groups.push_back(std::move(g));
  }
  return groups;
}

// The smallest of the first `degree` cards.
std::uint64_t smallest_card(const std::vector<std::uint64_t>& cards, std::uint64_t degree) {
  return *std::min_element(cards.begin(), cards.begin() + static_cast<std::ptrdiff_t>(degree));
}

// No degree fits: what the closest one needs per card, with the table's notes as hints.
[[noreturn]] void refuse_shortfall(const Ordered& table, const Search& search,
                                   const std::vector<std::uint64_t>& card_list,
                                   const std::vector<std::uint64_t>& degrees,
                                   const Demand& demand) {
  if (!search.shortfall) {
    throw PlanError("needs at least " + std::to_string(degrees.back()) + " GPUs");
  }
  const auto [need, degree] = *search.shortfall;
  const std::uint64_t smallest = smallest_card(card_list, degree);
  std::string hint =
      demand.single ? "" : "fewer chats or less context per chat (--chats, --context) need less";
  if (table.contains("notes")) {
    for (const auto& note : table.at("notes")) {
      if (!hint.empty()) hint += "; ";
      hint += note.get<std::string>();
    }
  }
  std::string message = "needs " + fixed(static_cast<double>(need) / kGiB, 1) + " GB on each of " +
                        std::to_string(degree) + " GPU" + (degree > 1 ? "s" : "") + " for " +
                        std::to_string(demand.tokens) + " tokens of KV, this machine has " +
                        fixed(static_cast<double>(smallest) / kGiB, 1) + " GB";
  if (!hint.empty()) message += " (" + hint + ")";
  throw PlanError(message);
}

}  // namespace

Plain plan(const Ordered& table, const Plain& cards, const Plain& request) {
  if (!cards.is_array() || !request.is_object()) {
    throw std::invalid_argument("calibrator cards must be an array and options an object");
  }
  const Ordered& memory = table.at("memory");
  const Ordered& groups_json = table.at("groups");
  const Ordered& fixed_json = table.at("fixed");

  std::vector<std::uint64_t> card_list;
  for (const auto& card : cards) card_list.push_back(integer(card));

  const Demand demand = kv_demand(table, memory, request);
  check_ram(memory, request);
  const std::vector<Chunk> chunks = read_chunks(memory);
  const std::vector<std::uint64_t> degrees = read_degrees(memory);
  std::uint64_t combinations = 1;
  std::vector<Group> groups = read_groups(groups_json, combinations);
  check_work(combinations, chunks.size(),
             static_cast<std::uint64_t>(std::count_if(degrees.begin(), degrees.end(), [&](std::uint64_t degree) {
               return degree <= card_list.size();
             })));

  const double reserve_card = number(memory.at("reserve_card"));
  const double baseline_kl =
      table.contains("baseline_kl") ? number(table.at("baseline_kl")) : 0.0;
  const std::uint64_t fixed_card = integer(fixed_json.at("card"));

  Plain base = Plain::object();
  base["tokens"] = demand.tokens;
  base["chats"] = demand.chats;
  base["capacity"] = demand.capacity;

  Search search(table, groups, chunks, demand.kv_bytes, reserve_card, baseline_kl);
  for (const std::uint64_t degree : degrees) {
    if (degree > card_list.size()) continue;
    if (auto best = search.run(degree, smallest_card(card_list, degree), fixed_card, base)) {
      Plain result = Plain::object();
      result["summary"] = summary(*best);
      result["env"] = environment(Plain(table), *best);
      result["plan"] = std::move(*best);
      return result;
    }
  }
  refuse_shortfall(table, search, card_list, degrees, demand);
}

}  // namespace vorn::engine::calibrate
