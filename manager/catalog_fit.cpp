// Engine fit and format rating over the catalog's records.

#include "manager/catalog.hpp"
#include "manager/console.hpp"
#include "manager/heap_reserve.hpp"
#include "manager/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace vorn::ai::catalog {
namespace {

constexpr uint64_t kDiskSpare = 2ull << 30;

struct FormatClass {
  const char* name;
  const char* description;
};
constexpr std::array<FormatClass, 7> kClasses{{
    {"exact", "Original weights, bit for bit"},
    {"standard", "BF16 quality, about 2.2x smaller"},
    {"compact", "FP8 class, about 2.8x smaller"},
    {"small", "4-5 bits per weight, about 3.3x smaller (Apple Silicon)"},
    {"throughput", "For heavy load (many parallel requests)"},
    {"native", "The GPU's own tensor-core format (B200 / B300: MX FP6 / FP8)"},
    {"calibrated", "Built for this machine's GPU memory"},
}};

const FormatClass* format_class(std::string_view name) {
  for (const auto& c : kClasses) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Version order of the machine probes: element by element, a prefix is the older.
bool older_than(std::string_view have, std::string_view need) {
  return hardware::version_less(have, need);
}

const EngineEntry* find_engine(const std::vector<EngineEntry>& engines, const std::string& name) {
  for (const auto& e : engines) {
    if (e.first == name) return &e;
  }
  return nullptr;
}

uint64_t gpus_with(const MachineFacts& machine, uint64_t need) {
  return static_cast<uint64_t>(std::count_if(machine.gpus.begin(), machine.gpus.end(),
                                             [&](const auto& g) { return g.memory >= need; }));
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The first unmet requirement of format F on this machine, or "".
std::string format_problem(const MachineFacts& machine, const CatalogBackend& backend,
                           const Format& format, const std::string& engine_problem_text,
                           const std::string& picked) {
  using cli::size_text;
  if (!engine_problem_text.empty()) return engine_problem_text;
  if (!format.engines.empty() &&
      std::find(format.engines.begin(), format.engines.end(), picked) == format.engines.end()) {
    return "not available for this GPU yet";
  }
  if (backend.name == "metal") {
    const auto need = gib_bytes(format.memory_gb);
    if (need > machine.memory) {
      return "needs " + size_text(need) + " of memory, this Mac has " + size_text(machine.memory);
    }
    return "";
  }
  const uint64_t gpus = format.gpus == 0 ? 1 : format.gpus;
  const auto need = gib_bytes(format.gpu_gb);
  const auto count = gpus_with(machine, need);
  if (format.gpus >= 2 && count < gpus) {
    return "needs " + std::to_string(gpus) + " GPUs with " + size_text(need) +
           " each, this machine has " + std::to_string(count);
  }
  uint64_t largest = 0;
  for (const auto& g : machine.gpus) largest = std::max(largest, g.memory);
  if (need > 0 && largest < need) {
    return "needs a GPU with " + size_text(need) + ", the largest here has " + size_text(largest);
  }
  const auto ram = gib_bytes(format.ram_gb);
  if (ram > machine.memory) {
    return "needs " + size_text(ram) + " of RAM, this machine has " + size_text(machine.memory);
  }
  return "";
}

const Part* find_part(const CatalogBackend& backend, const std::string& name) {
  for (const auto& [n, p] : backend.parts) {
    if (n == name) return &p;
  }
  return nullptr;
}

std::vector<const std::pair<std::string, Format>*> rating_order(const CatalogBackend& backend) {
  std::vector<const std::pair<std::string, Format>*> order;
  for (const auto& c : kClasses) {
    for (const auto& f : backend.formats) {
      if (f.first == c.name) {
        order.push_back(&f);
        break;
      }
    }
  }
  for (const auto& f : backend.formats) {
    if (!format_class(f.first)) order.push_back(&f);
  }
  return order;
}

}  // namespace

uint64_t gib_bytes(double gib) {
  if (std::isnan(gib) || gib <= 0) return 0;
  const double bytes = std::floor(gib * 1073741824.0);
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

bool matches_machine(const MachineFacts& machine, const Match& match) {
  if (match.os && *match.os != machine.os) return false;
  if (!match.arch.empty() &&
      std::find(match.arch.begin(), match.arch.end(), machine.arch) == match.arch.end()) {
    return false;
  }
  if (!match.cc) return true;
  return std::any_of(machine.gpus.begin(), machine.gpus.end(), [&](const auto& g) {
    return std::find(match.cc->begin(), match.cc->end(), g.cc) != match.cc->end();
  });
}

std::string engine_problem(const MachineFacts& machine, const EngineEntry& entry) {
  const auto& e = entry.second;
  if (!matches_machine(machine, e.match)) return "runs on " + e.needs.value_or("other GPUs") + " only";
  if (e.macos && !e.macos->empty() && machine.os == "darwin" &&
      older_than(machine.os_version, *e.macos)) {
    return "needs macOS " + *e.macos + " or newer, this Mac has " + machine.os_version;
  }
  std::vector<std::string> missing;
  for (const auto& flag : e.cpu_flags) {
    if (!machine.cpu_flags.count(flag)) missing.push_back(flag);
  }
  if (!missing.empty()) return "needs a CPU with " + text::join(missing, ", ");
  if (e.glibc && !e.glibc->empty() && older_than(machine.glibc, *e.glibc)) {
    return "needs glibc " + *e.glibc + " or newer, this machine has " +
           (machine.glibc.empty() ? std::string("none") : machine.glibc);
  }
  return "";
}

EnginePick pick_engine(const std::vector<std::string>& names,
                       const std::vector<EngineEntry>& engines, const MachineFacts& machine) {
  EnginePick pick;
  if (names.empty()) return pick;
  for (const auto& name : names) {
    const auto* e = find_engine(engines, name);
    if (e && engine_problem(machine, *e).empty()) {
      pick.kind = EnginePick::Kind::Found;
      pick.found = e;
      return pick;
    }
  }
  if (const auto* first = find_engine(engines, names.front())) {
    pick.kind = EnginePick::Kind::Found;
    pick.found = first;
    return pick;
  }
  pick.kind = EnginePick::Kind::Unknown;
  pick.unknown = names.front();
  return pick;
}

const EngineEntry* default_engine(const Catalog& catalog, const MachineFacts& machine) {
  for (const auto& e : catalog.engines) {
    if (!e.second.dedicated && matches_machine(machine, e.second.match)) return &e;
  }
  return nullptr;
}

std::vector<ModelRating> rate_formats(const Catalog& catalog, const MachineFacts& machine,
                                      const EngineEntry* default_engine, const HomeUsage& usage,
                                      const DiskRoom& disk) {
  // The ratings of a large catalog fill many pages at once: they are mapped ahead.
  constexpr std::size_t kManyModels = 1000;
  std::optional<HeapReserve> reserve;
  if (catalog.models.size() >= kManyModels) reserve.emplace();
  std::vector<ModelRating> out;
  out.reserve(catalog.models.size());
  for (const auto& model : catalog.models) {
    if (reserve) reserve->top_up();
    ModelRating rating{&model, {}};
    const CatalogBackend* backend = nullptr;
    if (default_engine) {
      for (const auto& b : model.backends) {
        if (b.name == default_engine->second.backend) {
          backend = &b;
          break;
        }
      }
    }
    if (!backend) {
      out.push_back(std::move(rating));
      continue;
    }
    const auto pick = pick_engine(backend->engines, catalog.engines, machine);
    std::string problem;
    std::string picked = default_engine->first;
    if (pick.kind == EnginePick::Kind::Found) {
      problem = engine_problem(machine, *pick.found);
      picked = pick.found->first;
    } else if (pick.kind == EnginePick::Kind::Unknown) {
      problem = "its engine " + pick.unknown + " is not in the catalog";
    }
    const auto& default_name = backend->default_format ? *backend->default_format : model.default_format;

    for (const auto* entry : rating_order(*backend)) {
      const auto& [name, format] = *entry;
      RatedFormat r;
      r.model = &model;
      r.backend_name = backend->name;
      r.format_name = name;
      r.format = &format;
      r.backend = backend;
      r.installed = usage.formats.count({model.id, name}) > 0;
      const auto big_enough = gpus_with(machine, gib_bytes(format.gpu_gb));
      if (format.max_gpus != 0 && !machine.gpus.empty() && !r.installed &&
          big_enough > format.max_gpus) {
        continue;
      }
      r.reason = format_problem(machine, *backend, format, problem, picked);
      for (const auto& part_name : format.parts) {
        const auto key = std::make_tuple(model.id, backend->name, part_name);
        if (usage.parts.count(key)) continue;
        const auto* part = find_part(*backend, part_name);
        const uint64_t size = part ? part->bytes : 0;
        const auto present_at = usage.bytes_present.find(key);
        const uint64_t present = present_at == usage.bytes_present.end() ? 0 : present_at->second;
        r.total_bytes = saturating_add(r.total_bytes, size);
        r.fetch_bytes = saturating_add(r.fetch_bytes, size > present ? size - present : 0);
      }
      if (r.reason.empty() && disk.known) {
        const auto here = saturating_add(r.fetch_bytes, kDiskSpare);
        const auto anywhere = saturating_add(r.total_bytes, kDiskSpare);
        if (here > disk.free_here && anywhere > disk.free_best) {
          using cli::size_text;
          if (r.fetch_bytes < r.total_bytes) {
            r.reason = "needs " + size_text(here) + " of disk where its files are (" +
                       size_text(disk.free_here) + " free), or " + size_text(anywhere) +
                       " elsewhere (" + size_text(disk.free_best) + " free)";
          } else {
            r.reason = "needs " + size_text(anywhere) + " of disk, " + size_text(disk.free_best) + " free";
          }
        }
      }
      r.fits = r.reason.empty();
      r.is_default = name == default_name;
      r.engine = pick.kind == EnginePick::Kind::Found ? pick.found : nullptr;
      rating.formats.push_back(std::move(r));
    }

    auto& list = rating.formats;
    if (std::any_of(list.begin(), list.end(), [](const auto& r) { return r.fits; })) {
      const auto gpu_count = machine.gpus.size();
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const RatedFormat& r) {
                                  return !r.fits && !r.installed && r.format->gpus >= 2 &&
                                         gpu_count < r.format->gpus;
                                }),
                 list.end());
      const bool default_fits =
          std::any_of(list.begin(), list.end(), [](const auto& r) { return r.is_default && r.fits; });
      if (!default_fits) {
        bool first = true;
        for (auto& r : list) {
          r.is_default = r.fits && first;
          if (r.fits) first = false;
        }
      }
    }
    out.push_back(std::move(rating));
  }
  return out;
}

std::string format_description(const RatedFormat& rated) {
  if (rated.format->about) return *rated.format->about;
  if (const auto* c = format_class(rated.format_name)) return c->description;
  return "";
}

std::string unavailable_reason(const std::vector<RatedFormat>& rated) {
  if (rated.empty()) return "not available for this machine";
  if (std::any_of(rated.begin(), rated.end(), [](const auto& r) { return r.fits; })) return "";
  auto download = [](const RatedFormat& r) {
    uint64_t sum = 0;
    for (const auto& name : r.format->parts) {
      const auto* p = find_part(*r.backend, name);
      sum = saturating_add(sum, p ? p->bytes : 0);
    }
    return sum;
  };
  const RatedFormat* chosen = nullptr;
  for (const auto& r : rated) {
    if (!chosen) {
      chosen = &r;
      continue;
    }
    const bool r_gpu_yet = r.reason == "not available for this GPU yet";
    const bool chosen_gpu_yet = chosen->reason == "not available for this GPU yet";
    if (r_gpu_yet != chosen_gpu_yet) {
      if (chosen_gpu_yet) chosen = &r;
      continue;
    }
    if (download(r) < download(*chosen)) chosen = &r;
  }
  return chosen->reason;
}

std::string format_label(const RatedFormat& rated) {
  return rated.model->name + " · " + rated.format_name;
}

uint64_t format_bytes(const RatedFormat& rated) {
  uint64_t total = 0;
  for (const auto& name : rated.format->parts) {
    for (const auto& [part_name, part] : rated.backend->parts) {
      if (part_name == name) {
        total = saturating_add(total, part.bytes);
        break;
      }
    }
  }
  return total;
}

MachineFacts machine_facts(const hardware::Machine& machine) {
  MachineFacts facts;
  facts.os = machine.os;
  facts.arch = machine.arch;
  if (machine.os == "darwin") {
    constexpr std::string_view kPrefix = "macOS ";
    std::string_view name = machine.name;
    if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
    facts.os_version = std::string(name);
  }
  facts.glibc = machine.glibc;
  facts.cpu_flags = machine.cpu_flags;
  facts.memory = machine.memory;
  for (const auto& g : machine.gpus) facts.gpus.push_back({g.memory_total, g.cc});
  return facts;
}

std::vector<hardware::EngineNeeds> engine_needs(const Catalog& catalog) {
  std::vector<hardware::EngineNeeds> out;
  out.reserve(catalog.engines.size());
  for (const auto& [name, e] : catalog.engines) {
    hardware::EngineNeeds needs;
    needs.name = name;
    needs.dedicated = e.dedicated;
    needs.os = e.match.os;
    needs.arch = e.match.arch;
    needs.cc = e.match.cc;
    needs.min_driver = e.min_driver;
    needs.glibc = e.glibc;
    needs.cpu_flags = e.cpu_flags;
    out.push_back(std::move(needs));
  }
  return out;
}

}  // namespace vorn::ai::catalog
