#include "engine/quant/container.hpp"
#include "engine/quant/errors.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/files/beneath.hpp"
#include "common/files/files.hpp"
#include "common/files/read.hpp"
#include "engine/quant/formats.hpp"
#include "engine/quant/int4_lanes.hpp"
#include "engine/quant/json_text.hpp"
#include "engine/quant/sections.hpp"

namespace vorn::quant {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A nonnegative JSON integer as a byte count or offset; nullopt for any other number.
// A value that is not a number fails with the JSON library's own type error, as every
// other wrongly typed key of the manifest does.
std::optional<std::uint64_t> unsigned_value(const json& value) {
  if (!value.is_number()) (void)value.get<std::uint64_t>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// A JSON integer that fits a signed 32-bit value; nullopt for anything else. Reading such
// values with a plain narrowing conversion would let shard 4294967296 alias shard 0.
std::optional<std::int32_t> int32_value(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Decimal text of a + b, exact even when the sum passes 2^64.
std::string sum_text(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return std::to_string(sum);
  unsigned __int128 wide = static_cast<unsigned __int128>(a) + b;
  std::string digits;
  while (wide != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(wide % 10)));
    wide /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

// True when `inner` lies inside `outer` once both are resolved (symbolic links followed),
// so a link inside the folder cannot lead a shard name out of it.
bool resolves_inside(const fs::path& outer, const fs::path& inner) {
  const fs::path root = fs::weakly_canonical(outer);
  const fs::path target = fs::weakly_canonical(inner);
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // trailing separator of the folder
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

// The "sources" folder beside a container folder, where a calibrated container's shard links
// lead (one folder per source model).
fs::path sources_beside(const fs::path& directory) {
  fs::path folder = fs::weakly_canonical(directory);
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder.parent_path() / "sources";
}

struct Extent {
  std::int32_t shard;
  std::uint64_t offset;
  std::uint64_t end;
  std::string label;
};

struct RawSection {
  json shard, offset, bytes;
};

RawSection raw_section(const json& spec) {
  RawSection raw{spec.at("shard"), spec.at("offset"), spec.at("bytes")};
  // Wrong JSON types are the reader's errors, as for every other key.
  if (!raw.shard.is_number()) (void)raw.shard.get<std::int32_t>();
  if (!raw.offset.is_number()) (void)raw.offset.get<std::uint64_t>();
  if (!raw.bytes.is_number()) (void)raw.bytes.get<std::uint64_t>();
  return raw;
}

class ManifestReader {
 public:
  explicit ManifestReader(const fs::path& directory)
      : directory_(directory), prefix_(directory.string() + ": ") {}

  [[noreturn]] void fail(const std::string& message) const { quant::fail(prefix_ + message); }

  json read_manifest() const {
    const fs::path path = directory_ / "manifest.json";
    std::string text;
    try {
      text = files::read_regular(path, kManifestCap);
    } catch (const files::ReadError& e) {
      std::error_code ignored;
      if (e.reason == files::ReadError::Reason::Missing ||
          e.reason == files::ReadError::Reason::Unreadable || fs::is_directory(path, ignored)) {
        fail("no manifest.json");
      }
      if (e.reason == files::ReadError::Reason::TooLarge) {
        fail("manifest.json: larger than " + std::to_string(kManifestCap) + " bytes");
      }
      fail("manifest.json: not a regular file");
    }
    return parse_untrusted_json<std::invalid_argument>(text, prefix_ + "manifest.json");
  }

  void check_schema(const json& manifest) {
    const std::string schema = manifest.value("schema", std::string());
    const json version = manifest.contains("version") ? manifest.at("version") : json(0);
    if (!version.is_number()) (void)version.get<int>();
    const bool known_version =
        version.is_number_integer() && (version == json(1) || version == json(2));
    if (schema != "vorn.weights" || !known_version) {
      fail("schema " + manifest.value("schema", std::string("?")) + " version " + version.dump() +
           ", expected vorn.weights 1");
    }
    version_ = version.get<int>();

    const json& registry = manifest.at("registry_version");
    if (!registry.is_number()) (void)registry.get<int>();
    if (!registry.is_number_integer() || registry != json(registry_version())) {
      fail("registry_version " + registry.dump() + ", this build knows " +
           std::to_string(registry_version()));
    }
  }

  // Each shard's place: below the folder, or, for a calibrated container whose shards are
  // links to fetched source files, below the "sources" folder beside it (true).
  std::vector<std::pair<bool, std::string>> read_shards(const json& manifest) {
    std::vector<std::pair<bool, std::string>> names;
    const fs::path sources = sources_beside(directory_);
    for (const auto& shard : manifest.at("shards")) {
      const auto file = shard.at("file").get<std::string>();
      const fs::path path = directory_ / file;
      const bool inside = resolves_inside(directory_, path);
      if (!files::is_contained_relative(file) || (!inside && !resolves_inside(sources, path))) {
        fail("shard " + file + " lies outside the container folder");
      }
      std::error_code error;
      std::optional<std::uint64_t> actual;
      if (fs::is_regular_file(fs::status(path, error))) {
        const auto size = fs::file_size(path, error);
        if (!error) actual = size;
      }
      const json& listed = shard.at("bytes");
      const auto expected = unsigned_value(listed);
      if (!actual || expected != actual) {
        fail("shard " + file + " is " + (actual ? std::to_string(*actual) + " bytes" : "missing") +
             ", manifest says " + listed.dump());
      }
      // Mapped later below the folder without following links: a shard swapped for a link
      // after this check is refused then. A link inside the folder is resolved here, once.
      const fs::path base = inside ? fs::weakly_canonical(directory_) : fs::weakly_canonical(sources);
      names.emplace_back(!inside, fs::weakly_canonical(path).lexically_relative(base).string());
      sizes_.push_back(*actual);
    }
    return names;
  }

  const std::vector<std::uint64_t>& sizes() const { return sizes_; }

  void check_source_view(const TensorEntry& entry) const {
    const json& source = entry.source;
    const auto source_shape = source.at("shape").get<std::vector<std::int64_t>>();
    const auto source_name = source.at("name").get<std::string>();
    if (source_name.empty() || entry.shape.size() != 2 || source_shape.empty()) {
      fail("invalid source view");
    }
    if (source.contains("expert")) {
      const auto expert = source.at("expert").get<std::int64_t>();
      const auto row = source.at("row").get<std::int64_t>();
      const auto rows = source.at("rows").get<std::int64_t>();
      const bool fits = source_shape.size() == 3 && expert >= 0 && expert < source_shape[0] &&
                        row >= 0 && rows >= 1 && row <= source_shape[1] &&
                        rows <= source_shape[1] - row && entry.shape[0] == rows &&
                        entry.shape[1] == source_shape[2];
      if (!fits) fail("invalid expert source view");
      return;
    }
    std::int64_t inner = 1;
    bool fits = true;
    for (size_t i = 1; i < source_shape.size() && fits; ++i) {
      fits = source_shape[i] >= 0 && !__builtin_mul_overflow(inner, source_shape[i], &inner);
    }
    if (!fits || entry.shape[0] != source_shape[0] || entry.shape[1] != inner) {
      fail("invalid flattened source view");
    }
  }

  Section check_extent(const std::string& label, const RawSection& raw) {
    const auto shard = int32_value(raw.shard);
    if (!shard || *shard < 0 || static_cast<size_t>(*shard) >= sizes_.size()) {
      fail(label + " points to shard " + raw.shard.dump());
    }
    const auto offset = unsigned_value(raw.offset);
    if (!offset) fail(label + " offset " + raw.offset.dump() + " is not a byte offset");
    if (*offset % 256 != 0)
      fail(label + " offset " + std::to_string(*offset) + " is not a multiple of 256");
    const auto bytes = unsigned_value(raw.bytes);
    if (!bytes) fail(label + " bytes " + raw.bytes.dump() + " is not a byte count");
    // Written so that it cannot wrap: offset + bytes <= size.
    const std::uint64_t size = sizes_[static_cast<size_t>(*shard)];
    if (*bytes > size || *offset > size - *bytes) {
      fail(label + " ends at " + sum_text(*offset, *bytes) + ", past its shard");
    }
    extents_.push_back({*shard, *offset, *offset + *bytes, label});
    return {*shard, *offset, *bytes};
  }

  void read_sections(TensorEntry& entry, const json& spec) {
    const auto required = section_sizes(entry.format, entry.shape, entry.scale_dtype);
    const std::string tensor = "tensor " + entry.name;
    for (const auto& [key, section] : spec.at("sections").items()) {
      const RawSection raw = raw_section(section);
      const auto need = required.find(key);
      if (need == required.end()) {
        fail(tensor + " has an unknown section " + key + " for " + entry.format);
      }
      if (unsigned_value(raw.bytes) != need->second) {
        fail(tensor + " section " + key + " is " + raw.bytes.dump() + " bytes, " + entry.format +
             " " + shape_text(entry.shape) + " needs " + std::to_string(need->second));
      }
      entry.sections[key] = check_extent(tensor + " section " + key, raw);
    }
    for (const auto& [key, size] : required) {
      if (!entry.sections.contains(key)) fail(tensor + " misses section " + key);
    }
  }

  TensorEntry read_tensor(const std::string& name, const json& spec,
                          const std::vector<std::string>& prepared) {
    TensorEntry entry;
    entry.name = name;
    entry.format = spec.at("format").get<std::string>();
    const Format& format = quant::format(entry.format);
    entry.shape = spec.at("shape").get<std::vector<std::int64_t>>();
    if (spec.contains("source")) {
      entry.source = spec.at("source");
      check_source_view(entry);
    }
    if (version_ == 1) {
      const bool tail = format.family == "integer" && entry.shape.size() == 2 &&
                        entry.shape[1] % group_size() != 0;
      if (spec.contains("source") || tail) {
        fail("tail rows and source views require vorn.weights version 2");
      }
    }
    entry.canonical = spec.value("canonical", true);
    entry.scale_dtype = spec.value("scale_dtype", std::string());
    entry.layout = spec.value("layout", std::string());
    entry.prepared = spec.value("prepared", std::string());
    entry.rows = spec.value("rows", std::string());
    if (!entry.rows.empty() && (entry.rows != "pairs" || format.family != "trellis")) {
      fail("tensor " + name + ": rows " + entry.rows + " is for trellis formats only (\"pairs\")");
    }
    if (spec.contains("role") && spec.at("role").is_string()) {
      entry.role = spec.at("role").get<std::string>();
    }
    if (spec.contains("layer")) entry.layer = int32_value(spec.at("layer")).value_or(-1);
    if (spec.contains("expert")) entry.expert = int32_value(spec.at("expert")).value_or(-1);
    if (spec.contains("transform") && !spec.at("transform").is_null()) {
      const json& transform = spec.at("transform");
      entry.transform = "?";
      if (transform.is_object()) {
        entry.transform = transform.value("kind", std::string("?"));
        entry.signs = transform.value("signs", std::string());
      }
    }
    if (spec.contains("hint") && spec.at("hint").is_object()) {
      entry.exec = spec.at("hint").value("exec", std::string());
      entry.tier = spec.at("hint").value("tier", std::string());
    }
    if (entry.canonical) {
      read_sections(entry, spec);
      return entry;
    }
    const bool listed =
        std::find(prepared.begin(), prepared.end(), entry.prepared) != prepared.end();
    if (entry.prepared.empty() || !listed) {
      fail("tensor " + name + " is not canonical and names no listed prepared cache");
    }
    return entry;
  }

  void check_transform(const TensorEntry& entry, const SectionMap& aux) const {
    const auto signs = aux.find(entry.signs);
    const bool ok = entry.transform == "hadamard128" && signs != aux.end() &&
                    entry.shape.size() == 2 && entry.shape[1] % group_size() == 0 &&
                    entry.shape[1] >= 0 &&
                    signs->second.bytes == static_cast<std::uint64_t>(entry.shape[1] / 8);
    if (!ok) {
      fail("tensor " + entry.name + ": transform " + entry.transform +
           " needs kind hadamard128 and an aux section '" + entry.signs + "' of k/8 bytes");
    }
  }

  void check_overlaps() {
    std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) {
      return std::tie(a.shard, a.offset, a.end, a.label) <
             std::tie(b.shard, b.offset, b.end, b.label);
    });
    for (size_t i = 1; i < extents_.size(); ++i) {
      const Extent& earlier = extents_[i - 1];
      const Extent& later = extents_[i];
      if (earlier.shard == later.shard && later.offset < earlier.end) {
        fail(earlier.label + " overlaps " + later.label);
      }
    }
  }

  void check_prepared(const std::vector<std::string>& prepared) const {
    for (const auto& name : prepared) {
      const fs::path folder = directory_ / "prepared" / name;
      if (!files::is_contained_relative(name) || !resolves_inside(directory_, folder)) {
        fail("prepared " + name + " lies outside the container folder");
      }
      std::error_code error;
      if (!fs::is_regular_file(fs::status(folder / "manifest.json", error))) {
        fail("prepared " + name + " has no manifest.json");
      }
    }
  }

 private:
  fs::path directory_;
  std::string prefix_;
  int version_ = 0;
  std::vector<std::uint64_t> sizes_;
  std::vector<Extent> extents_;
};

}  // namespace

Container::Container(const std::filesystem::path& directory) : directory_(directory) {
  ManifestReader reader(directory);
  manifest_ = reader.read_manifest();
  reader.check_schema(manifest_);
  for (const auto& shard : manifest_.at("shards")) shards_.push_back(shard.at("file").get<std::string>());
  resolved_ = reader.read_shards(manifest_);
  sizes_ = reader.sizes();
  folder_ = files::Fd(::open(fs::weakly_canonical(directory_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& [in_sources, name] : resolved_) {
    if (in_sources && !sources_) {
      sources_ = files::Fd(::open(sources_beside(directory_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
  }
  mapped_.resize(shards_.size());

  std::vector<std::string> prepared;
  if (manifest_.contains("prepared")) {
    prepared = manifest_.at("prepared").get<std::vector<std::string>>();
  }
  for (const auto& [name, spec] : manifest_.at("tensors").items()) {
    tensors_.push_back(reader.read_tensor(name, spec, prepared));
  }
  if (manifest_.contains("aux")) {
    for (const auto& [name, spec] : manifest_.at("aux").items()) {
      aux_[name] = reader.check_extent("aux " + name, raw_section(spec));
    }
  }
  for (const auto& entry : tensors_) {
    if (!entry.transform.empty()) reader.check_transform(entry, aux_);
  }
  reader.check_overlaps();
  reader.check_prepared(prepared);
  if (manifest_.contains("passthrough")) {
    passthrough_ = manifest_.at("passthrough").get<std::vector<std::string>>();
  }
  for (size_t i = 0; i < tensors_.size(); ++i) index_.emplace(tensors_[i].name, i);
}

Container::~Container() = default;

const TensorEntry* Container::find(std::string_view name) const {
  const auto found = index_.find(name);
  return found == index_.end() ? nullptr : &tensors_[found->second];
}

std::span<const std::uint8_t> Container::bytes(const Section& section) const {
  if (section.bytes == 0) return {};
  std::lock_guard guard(lock_);
  if (section.shard < 0 || static_cast<size_t>(section.shard) >= mapped_.size()) {
    throw std::out_of_range(directory_.string() + ": section points to shard " +
                            std::to_string(section.shard));
  }
  auto& slot = mapped_[static_cast<size_t>(section.shard)];
  if (!slot) {
    const auto index = static_cast<size_t>(section.shard);
    slot = std::make_shared<MappedFile>(open_shard(index), directory_ / shards_[index]);
  }
  return {slot->data(section.offset, section.bytes), static_cast<size_t>(section.bytes)};
}

files::Fd Container::open_shard(std::size_t index) const {
  int err = 0;
  const auto& [in_sources, name] = resolved_[index];
  return files::open_beneath(in_sources ? sources_.get() : folder_.get(), name,
                             O_RDONLY | O_NONBLOCK, 0, err);
}

namespace {

// Shards that hold at least one section of a tensor or of the aux table, ascending.
std::set<std::int32_t> shards_in_use(const std::vector<TensorEntry>& tensors,
                                     const SectionMap& aux) {
  std::set<std::int32_t> used;
  for (const auto& entry : tensors) {
    for (const auto& [key, section] : entry.sections) {
      if (section.bytes > 0) used.insert(section.shard);
    }
  }
  for (const auto& [key, section] : aux) {
    if (section.bytes > 0) used.insert(section.shard);
  }
  return used;
}

}  // namespace

std::uint64_t Container::shard_bytes() const {
  std::set<std::pair<bool, std::string>> counted;
  std::uint64_t total = 0;
  for (const std::int32_t shard : shards_in_use(tensors_, aux_)) {
    const auto index = static_cast<std::size_t>(shard);
    if (counted.insert(resolved_[index]).second) total += sizes_[index];
  }
  return total;
}

std::uint64_t Container::copy_shards(std::int32_t readers, bool int4_lanes) {
  std::lock_guard guard(lock_);
  using File = std::pair<bool, std::string>;
  // The 4-bit matrices to hold in lane tiles, by file: their codes and scales.
  std::map<File, std::vector<MappedFile::Int4Lanes>> laid_in;
  std::set<File> fresh;  // the files this call copies
  for (const std::int32_t shard : shards_in_use(tensors_, aux_)) {
    const auto index = static_cast<std::size_t>(shard);
    if (!mapped_[index]) fresh.insert(resolved_[index]);
  }
  std::vector<const TensorEntry*> laid;
  if (int4_lanes) {
    for (const TensorEntry* entry : lane_candidates(fresh)) {
      const Section& codes = entry->sections.at("codes");
      const Section& scales = entry->sections.at("scales");
      const std::int64_t rows = entry->shape[0], cols = entry->shape[1];
      laid_in[resolved_[static_cast<std::size_t>(codes.shard)]].push_back(
          {codes.offset, rows, cols, false});
      laid_in[resolved_[static_cast<std::size_t>(scales.shard)]].push_back(
          {scales.offset, rows, cols, true});
      laid.push_back(entry);
    }
  }
  std::map<File, std::shared_ptr<MappedFile>> copies;
  std::uint64_t copied = 0;
  for (const std::int32_t shard : shards_in_use(tensors_, aux_)) {
    const auto index = static_cast<std::size_t>(shard);
    auto& slot = mapped_[index];
    if (slot) continue;
    auto& copy = copies[resolved_[index]];
    if (!copy) {
      // The copy takes the file's whole size: one that grew after its size was checked (a
      // sparse file may claim any size) would take memory for bytes no section holds.
      files::Fd file = open_shard(index);
      struct stat info {};
      if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
          static_cast<std::uint64_t>(info.st_size) > sizes_[index]) {
        throw std::runtime_error("Invalid mapped file size");
      }
      MappedFile::Copy how{readers};
      if (const auto found = laid_in.find(resolved_[index]); found != laid_in.end()) {
        how.int4_lanes = found->second;
      }
      copy = std::make_shared<MappedFile>(std::move(file), directory_ / shards_[index], how);
      copied += copy->size();
    }
    slot = copy;
  }
  for (const TensorEntry* entry : laid) lanes_.insert(entry->name);
  return copied;
}

bool Container::in_lanes(std::string_view name) const {
  std::lock_guard guard(lock_);
  return lanes_.find(name) != lanes_.end();
}

// 4-bit matrices with bf16 scales per block of 128 columns whose codes and scales lie in
// `files` and share no byte with any other section (laying one out would reorder the other's
// bytes too), in whole sections of the sizes their shape gives.
std::vector<const TensorEntry*> Container::lane_candidates(
    const std::set<std::pair<bool, std::string>>& files) const {
  struct Span {
    std::pair<bool, std::string> file;
    std::uint64_t begin, end;
  };
  std::vector<Span> spans;
  const auto add = [&](const Section& section) {
    if (section.bytes == 0) return;
    spans.push_back({resolved_[static_cast<std::size_t>(section.shard)], section.offset,
                     section.offset + section.bytes});
  };
  for (const auto& entry : tensors_) {
    for (const auto& [key, section] : entry.sections) add(section);
  }
  for (const auto& [key, section] : aux_) add(section);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.file, a.begin, a.end) < std::tie(b.file, b.begin, b.end);
  });
  // Whether exactly one section takes bytes of [begin, end) of the file (the section itself).
  const auto alone = [&](const std::pair<bool, std::string>& file, std::uint64_t begin,
                         std::uint64_t end) {
    const auto first = std::lower_bound(
        spans.begin(), spans.end(), file,
        [](const Span& s, const std::pair<bool, std::string>& f) { return s.file < f; });
    int meeting = 0;
    for (auto s = first; s != spans.end() && s->file == file && s->begin < end; ++s) {
      if (s->end > begin) ++meeting;
    }
    return meeting == 1;
  };
  std::vector<const TensorEntry*> found;
  for (const auto& entry : tensors_) {
    if (!entry.canonical || !entry.transform.empty() || entry.scale_dtype != "bf16" ||
        entry.shape.size() != 2 || group_size() != kInt4LaneBlock) {
      continue;
    }
    const Format& f = format(entry.format);
    if (f.family != "integer" || f.bits != 4 || f.canonical != "row-lsb") continue;
    const std::int64_t rows = entry.shape[0], cols = entry.shape[1];
    // Shapes past 2^31 a side are left alone, so that their byte counts cannot overflow.
    constexpr std::int64_t kLargest = std::int64_t{1} << 31;
    if (rows < kInt4LaneRows || rows > kLargest || cols <= 0 || cols > kLargest ||
        cols % kInt4LaneBlock != 0 ||
        entry.sections.size() != 2 || !entry.sections.count("codes") ||
        !entry.sections.count("scales")) {
      continue;
    }
    const Section& codes = entry.sections.at("codes");
    const Section& scales = entry.sections.at("scales");
    const auto code_bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols / 2);
    const auto scale_bytes =
        static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols / kInt4LaneBlock) * 2;
    const auto& code_file = resolved_[static_cast<std::size_t>(codes.shard)];
    const auto& scale_file = resolved_[static_cast<std::size_t>(scales.shard)];
    if (codes.bytes != code_bytes || scales.bytes != scale_bytes || !files.count(code_file) ||
        !files.count(scale_file) || !alone(code_file, codes.offset, codes.offset + codes.bytes) ||
        !alone(scale_file, scales.offset, scales.offset + scales.bytes)) {
      continue;
    }
    found.push_back(&entry);
  }
  return found;
}

}  // namespace vorn::quant
