#pragma once
// The site's catalog: engines, the CUDA compatibility package, the gated path prefixes and
// the models with their backends, formats and parts. `parse` turns the document into these
// records: lenient at the model level (unknown keys ignored, defaults for missing ones),
// strict for engines, formats, parts and the compatibility package, whose bad values fail
// the whole load with a message that names the record and its key. The document comes from
// the network, so its nesting is limited (kDepthLimit) before anything is built.
//
// `load` fetches {site}/catalog.json or, for commands that may, falls back to the copy an
// install kept in the home folder; `keep_copy` writes that copy.

#include "manager/failure.hpp"
#include "manager/hardware.hpp"
#include "manager/json_util.hpp"
#include "manager/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::ai::catalog {

inline constexpr std::size_t kDepthLimit = 128;
// The catalog's size and time limits of one fetch.
inline constexpr uint64_t kMaxBytes = 64ull << 20;
inline constexpr uint64_t kSeconds = 60;

struct Match {
  std::optional<std::string> os;
  std::vector<std::string> arch;
  std::optional<std::vector<uint32_t>> cc;
};

struct Engine {
  std::string backend;
  Match match;
  std::string file;
  std::string sha256;
  uint64_t bytes = 0;
  std::optional<std::string> min_driver;
  std::optional<std::string> glibc;
  std::vector<std::string> cpu_flags;
  json::Ordered env = json::Ordered::object();
  bool dedicated = false;
  std::optional<std::string> needs;
  std::optional<std::string> worker;
  std::optional<std::string> macos;
};

struct CompatSpec {
  std::string url;
  std::string sha256;
  uint64_t bytes = 0;
  std::string cuda;
};

struct Part {
  uint64_t bytes = 0;
  std::optional<std::string> download_sha256;
};

// The settings a format offers, read as the list itself. The formats of a catalog mostly
// repeat a few lists: equal lists read from one catalog share one copy, which no one changes.
class SettingList {
 public:
  using List = std::vector<settings::SettingSpec>;

  SettingList() = default;
  SettingList(List list)  // NOLINT: a list reads as its settings
      : list_(list.empty() ? nullptr : std::make_shared<const List>(std::move(list))) {}
  explicit SettingList(std::shared_ptr<const List> shared) : list_(std::move(shared)) {}

  const List& list() const { return list_ ? *list_ : kNone; }
  operator const List&() const { return list(); }  // NOLINT: reads as the list
  List::const_iterator begin() const { return list().begin(); }
  List::const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const settings::SettingSpec& operator[](std::size_t i) const { return list()[i]; }

 private:
  static inline const List kNone{};
  std::shared_ptr<const List> list_;
};

struct Format {
  std::vector<std::string> parts;
  double gpu_gb = 0;
  uint32_t gpus = 1;
  uint32_t max_gpus = 0;
  double memory_gb = 0;
  double ram_gb = 0;
  std::vector<std::string> engines;
  std::optional<std::string> about;
  std::optional<std::string> worker;
  SettingList settings;
  // The format's whole object as compact JSON text, members in the catalog's order ("{}"
  // when the catalog gave no object). Kept as text: a catalog has tens of thousands of
  // formats, and few are ever looked at again.
  std::string raw = "{}";

  // `raw` read back.
  json::Ordered raw_object() const;
};

struct CatalogBackend {
  std::string name;
  std::vector<std::string> engines;
  std::vector<std::pair<std::string, Part>> parts;
  std::vector<std::pair<std::string, Format>> formats;
  std::optional<std::string> default_format;
  std::optional<std::string> about;
};

struct CatalogModel {
  std::string id;
  std::string name;
  std::string about;
  std::string served_name;
  std::string default_format;
  std::vector<CatalogBackend> backends;
};

struct Catalog {
  std::vector<std::pair<std::string, Engine>> engines;
  std::vector<CatalogModel> models;
  std::vector<std::string> gated;
  std::optional<CompatSpec> cuda_compat;
};

Result<Catalog> parse(std::string_view bytes);

// VORN_SITE trimmed, without its trailing "/"s, else the built-in site. The site hands out
// the catalog, the engines' checksums and thereby the engines that run, so only an https
// origin is taken, or http on this machine (localhost, 127.0.0.1, [::1]) and file://; any
// other value is a usage Failure.
Result<std::string> site_origin();
// The same rule for any origin text (exposed for the mirror variable and the tests): the
// scheme must be https, http only on this machine, or file; a path after the host is fine.
bool is_trusted_origin(std::string_view origin);

struct LoadedCatalog {
  Catalog catalog;
  std::string raw;
  std::optional<std::string> kept_note;
};

Result<LoadedCatalog> load(const std::string& origin, const std::filesystem::path& home,
                           bool use_kept_copy);
Status keep_copy(const std::filesystem::path& home, const LoadedCatalog& loaded);

// The folder name of an engine bundle: the last path component without ".tar.gz"/".tgz".
std::string bundle_stem(std::string_view file);

// ---------------------------------------------------------------------------------------
// Fit and rating: which engine runs here and which formats of which models fit, with one
// short reason for each that does not. Pure functions over the catalog and what the machine
// is; nothing here touches a file, the network or a process.

// The facts of the machine the checks read (the callers fill it from the machine probe).
struct MachineFacts {
  struct Gpu {
    uint64_t memory = 0;  // bytes
    uint32_t cc = 0;      // major * 10 + minor
  };
  std::string os;          // "linux" or "darwin"
  std::string arch;
  std::string os_version;  // the macOS version on a Mac
  std::string glibc;       // empty without glibc
  std::set<std::string> cpu_flags;
  uint64_t memory = 0;
  std::vector<Gpu> gpus;
};

// The facts the checks read of a detected machine: on a Mac the macOS version is the
// version in its name ("macOS 14.5").
MachineFacts machine_facts(const hardware::Machine& machine);

// What the machine's requirement checks read of each of the catalog's engines, in order.
std::vector<hardware::EngineNeeds> engine_needs(const Catalog& catalog);

using EngineEntry = std::pair<std::string, Engine>;

bool matches_machine(const MachineFacts& machine, const Match& match);
std::string engine_problem(const MachineFacts& machine, const EngineEntry& engine);

struct EnginePick {
  enum class Kind { None, Found, Unknown };
  Kind kind = Kind::None;
  const EngineEntry* found = nullptr;
  std::string unknown;
};
EnginePick pick_engine(const std::vector<std::string>& names,
                       const std::vector<EngineEntry>& engines, const MachineFacts& machine);
// The first engine that is not dedicated and whose match fits, or none.
const EngineEntry* default_engine(const Catalog& catalog, const MachineFacts& machine);

struct HomeUsage {
  std::set<std::tuple<std::string, std::string, std::string>> parts;  // model, backend, part
  std::set<std::pair<std::string, std::string>> formats;              // model, format
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> bytes_present;
};

struct DiskRoom {
  bool known = false;
  uint64_t free_here = 0;
  uint64_t free_best = 0;
};

struct RatedFormat {
  std::string reason;
  const CatalogModel* model = nullptr;
  std::string backend_name;
  std::string format_name;
  const Format* format = nullptr;
  const CatalogBackend* backend = nullptr;
  uint64_t fetch_bytes = 0;
  uint64_t total_bytes = 0;
  const EngineEntry* engine = nullptr;
  bool fits = false;
  bool installed = false;
  bool is_default = false;
};

struct ModelRating {
  const CatalogModel* model = nullptr;
  std::vector<RatedFormat> formats;
};

// A catalog size in GiB as bytes: negative and NaN count 0, the result saturates.
uint64_t gib_bytes(double gib);

std::vector<ModelRating> rate_formats(const Catalog& catalog, const MachineFacts& machine,
                                      const EngineEntry* default_engine, const HomeUsage& usage,
                                      const DiskRoom& disk);
std::string format_description(const RatedFormat& rated);
std::string unavailable_reason(const std::vector<RatedFormat>& rated);
std::string format_label(const RatedFormat& rated);
// Bytes of the parts a format lists, as the catalog gives them.
uint64_t format_bytes(const RatedFormat& rated);

}  // namespace vorn::ai::catalog
