#include "manager/layout.hpp"

#include "manager/console.hpp"
#include "manager/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::ai::layout {
namespace {

std::vector<std::string> entries_of(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = value.find(',', start);
    out.push_back(text::trim(std::string_view(value).substr(
        start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

uint64_t gb_to_bytes(double gb) {
  if (!(gb > 0)) return 0;  // negative and NaN count as 0
  const double bytes = std::trunc(gb * 1073741824.0);
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

uint64_t free_of(const hardware::Gpu& g) {
  return g.memory_total > g.memory_used ? g.memory_total - g.memory_used : 0;
}

std::string id_of(const hardware::Gpu& g) {
  return g.uuid.empty() ? std::to_string(g.index) : g.uuid;
}

}  // namespace

Status check(const std::string& model_id, const std::string& backend, const std::string& worker,
             const std::string& layout) {
  if (layout != "single" && layout != "tp2" && layout != "dp2") {
    return Failure::usage("unknown GPU layout " + text::quoted(layout) + ": single, tp2 or dp2");
  }
  if (model_id != "qwen3.8-27b" || (backend != "cuda" && backend != "a2") ||
      worker != "vorn_llm.chat_worker") {
    return Failure{"a GPU layout (--parallel) is supported only for Qwen3.8 27B on the CUDA engine",
                   1};
  }
  return done();
}

Result<std::string> pick_gpus(const hardware::Machine& m, const std::string& layout,
                              const std::vector<uint32_t>& ccs_in,
                              const std::optional<std::string>& visible, double min_gb) {
  const size_t want = layout == "single" ? 1 : 2;
  const uint64_t need = gb_to_bytes(min_gb);
  const std::vector<uint32_t> ccs = ccs_in.empty() ? std::vector<uint32_t>{90, 120} : ccs_in;
  std::vector<const hardware::Gpu*> taken;
  if (visible) {
    std::vector<const hardware::Gpu*> named;
    for (const auto& entry : entries_of(*visible)) {
      const hardware::Gpu* match = nullptr;
      size_t matches = 0;
      for (const auto& g : m.gpus) {
        const bool by_index = entry == std::to_string(g.index);
        const bool by_uuid =
            entry.size() > 3 && entry.rfind("GPU-", 0) == 0 && g.uuid.rfind(entry, 0) == 0;
        if (by_index || by_uuid) {
          match = &g;
          ++matches;
        }
      }
      if (matches != 1 || std::find(named.begin(), named.end(), match) != named.end()) {
        return Failure{"CUDA_VISIBLE_DEVICES names an unknown or repeated GPU: " + entry, 1};
      }
      named.push_back(match);
    }
    named.resize(std::min(named.size(), want));
    taken = std::move(named);
  } else {
    std::optional<uint64_t> best_score;
    std::vector<const hardware::Gpu*> best;
    for (const auto cc : ccs) {
      std::vector<const hardware::Gpu*> candidates;
      for (const auto& g : m.gpus) {
        if (g.cc == cc && g.memory_total >= need) candidates.push_back(&g);
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto* a, const auto* b) { return free_of(*a) > free_of(*b); });
      if (candidates.size() < want) continue;
      unsigned __int128 sum = 0;
      for (size_t i = 0; i < want; ++i) sum += free_of(*candidates[i]);
      const uint64_t score = sum > std::numeric_limits<uint64_t>::max()
                                 ? std::numeric_limits<uint64_t>::max()
                                 : static_cast<uint64_t>(sum);
      if (!best_score || score > *best_score) {
        best_score = score;
        best.assign(candidates.begin(), candidates.begin() + static_cast<long>(want));
      }
    }
    std::sort(best.begin(), best.end(), [](const auto* a, const auto* b) { return a->index < b->index; });
    taken = std::move(best);
  }
  bool accepted = m.os == "linux" && taken.size() == want;
  for (const auto* g : taken) {
    if (!accepted) break;
    accepted = g->cc == taken.front()->cc &&
               std::find(ccs.begin(), ccs.end(), g->cc) != ccs.end() && g->memory_total >= need;
  }
  if (!accepted) {
    return Failure{layout + " needs " + std::to_string(want) + " GPU" + (want > 1 ? "s" : "") +
                       " of the same supported architecture on Linux" +
                       (need > 0 ? ", with at least " + cli::size_text(need) + " each" : ""),
                   1};
  }
  std::vector<std::string> ids;
  for (const auto* g : taken) ids.push_back(id_of(*g));
  return text::join(ids, ",");
}

std::string default_layout(const hardware::Machine& m, const std::vector<uint32_t>& ccs,
                           const std::optional<std::string>& visible, double min_gb) {
  size_t count = m.gpus.size();
  if (visible) count = std::min(count, entries_of(*visible).size());
  if (count >= 2 && pick_gpus(m, "tp2", ccs, visible, min_gb)) return "tp2";
  return "single";
}

}  // namespace vorn::ai::layout
