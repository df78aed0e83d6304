#include "engine/cache/disk_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/files/files.hpp"
#include "engine/cache/hex.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::disk {
namespace {

constexpr std::uint64_t kMaxHeader = 64ULL << 20;
constexpr std::uint64_t kFrame = 12;

std::uint64_t round_page(std::uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

std::system_error system_failure() { return std::system_error(errno, std::generic_category()); }

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t exact_unsigned(const nlohmann::ordered_json& header, const char* key) {
  const auto& value = header.at(key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  throw std::invalid_argument("request integers must be exact and in range");
}

std::string frame_start(std::string_view magic, std::string_view header) {
  std::string out(magic);
  const auto h = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  out.append(header);
  return out;
}

// The trailer page's first 12 bytes and its last 8: a sum mark with its CRC, and the end mark.
struct Trailer {
  std::uint8_t sum[12] = {};
  std::uint8_t end[8] = {};
  bool ends() const { return std::memcmp(end, kEndMark.data(), 8) == 0; }
  bool marked() const { return std::memcmp(sum, kSumMark.data(), 8) == 0; }
  std::uint32_t crc() const { return read_u32(sum + 8); }
};

}  // namespace

Layout layout(std::uint64_t header_length, const std::vector<std::uint64_t>& sizes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (header_length > 0xffffffffULL) throw std::invalid_argument("disk header is too large");
  Layout out;
  std::uint64_t start = round_page(kFrame + header_length);
  for (std::uint64_t s : sizes) {
    if (s > kMax - (kPage - 1)) throw std::invalid_argument("disk region is too large");
    const std::uint64_t rounded = round_page(s);
    if (rounded > kMax - start || start + rounded > kMax - kPage)
      throw std::invalid_argument("disk file is too large");
    out.offsets.push_back(start);
    start += rounded;
  }
  out.size = start + kPage;
  return out;
}

std::string digest(TokenIds ids, std::string_view space) { return keys_digest(ids, space); }

std::string name(std::string_view key) { return hex(cache_digest(key, 16)); }

std::string spaced(const nlohmann::ordered_json& json) { return space_json_text(json.dump(-1, ' ', true)); }

std::string fingerprint(std::string_view tag, std::uint64_t block, std::uint64_t row_bytes,
                        std::uint64_t state_bytes, std::uint64_t extra) {
  nlohmann::ordered_json json;
  json["block"] = block;
  json["extra"] = extra;
  json["row_bytes"] = row_bytes;
  json["state_bytes"] = state_bytes;
  json["tag"] = std::string(tag);
  json["version"] = 2;
  return hex(cache_digest(spaced(json), 8));
}

std::string block_header(std::string_view key, std::uint64_t rows, std::uint64_t row_bytes) {
  nlohmann::ordered_json json;
  json["version"] = 2;
  json["key"] = hex(key);
  json["rows"] = rows;
  json["row_bytes"] = row_bytes;
  return spaced(json);
}

std::string snapshot_header(std::uint64_t length, const std::vector<std::string>& chain,
                            std::uint64_t tail_rows, std::uint64_t row_bytes,
                            std::uint64_t state_bytes, double created, std::string_view space) {
  std::string joined;
  for (const std::string& key : chain) joined += key;
  nlohmann::ordered_json json;
  json["version"] = space.empty() ? 2 : 3;
  json["length"] = length;
  json["chain"] = hex(joined);
  json["tail_rows"] = tail_rows;
  json["row_bytes"] = row_bytes;
  json["state_bytes"] = state_bytes;
  json["created"] = created;
  if (!space.empty()) json["space"] = hex(space);
  return spaced(json);
}

std::int64_t header_version(const nlohmann::ordered_json& header) {
  if (!header.is_object()) return 0;
  const auto it = header.find("version");
  // Only an integer counts: a float such as 2.5 or 1e300 names no version (and converting one
  // beyond the integers' range would be undefined).
  return it != header.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::pair<nlohmann::ordered_json, std::uint64_t> head(const File& file, std::string_view magic) {
  std::vector<std::uint8_t> page(kPage);
  file.plain(0, page);
  const std::uint64_t h = read_u32(page.data() + 8);
  if (magic.size() != 8 || std::memcmp(page.data(), magic.data(), 8) != 0 || h > kMaxHeader)
    throw std::runtime_error("bad disk magic");
  if (h > kPage - kFrame) {
    page.resize(round_page(kFrame + h));
    file.plain(0, page);
  }
  // The engine's reader: a header nested without end is refused before anything is built.
  auto header = parse_json(std::string_view(reinterpret_cast<const char*>(page.data()) + kFrame, h));
  const std::int64_t version = header_version(header);
  if (!(version == 2 || (version == 3 && magic == kSnapshotMagic)))
    throw std::runtime_error("unsupported disk format version");
  return {std::move(header), h};
}

double modified(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw system_failure();
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void touch(const std::filesystem::path& path, double seconds) {
  double whole = std::floor(seconds);
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(whole);
  t.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  struct timespec both[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), both, 0) != 0) throw system_failure();
}

void make_private_folders(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::filesystem::filesystem_error("cannot create folder", built,
                                              std::error_code(errno, std::generic_category()));
  }
  // The last folder must be this user's own folder, not a link: one that another user made
  // (or a link that leads elsewhere) would let others read, plant or remove the files kept in
  // it. A folder of ours with wider permissions is narrowed to 0700.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    throw std::filesystem::filesystem_error(
        "not a folder", path,
        std::error_code(errno == ELOOP ? ENOTDIR : errno, std::generic_category()));
  files::Fd folder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw std::filesystem::filesystem_error("cannot inspect folder", path,
                                            std::error_code(errno, std::generic_category()));
  if (st.st_uid != ::geteuid())
    throw std::filesystem::filesystem_error("folder belongs to another user", path,
                                            std::make_error_code(std::errc::operation_not_permitted));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    throw std::filesystem::filesystem_error("cannot make folder private", path,
                                            std::error_code(errno, std::generic_category()));
}

Claim::Claim(const std::filesystem::path& path) {
  for (int i = 0; i < 16; ++i) {
    std::filesystem::path candidate = path;
    if (i > 0) candidate += "." + std::to_string(i);
    make_private_folders(candidate);
    int fd = ::open((candidate / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot open disk cache lock");
    files::Fd lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = std::move(lock);
      folder_ = candidate;
      return;
    }
  }
  throw std::runtime_error("16 runtimes hold the disk cache namespace");
}

std::uint64_t read_block(const std::filesystem::path& folder, const Geometry& geometry,
                         std::string_view key, std::span<std::uint8_t> destination,
                         const std::shared_ptr<Rate>& rate) {
  const std::string header = block_header(key, geometry.block, geometry.row_bytes);
  const std::string expected = frame_start(kBlockMagic, header);
  const std::uint64_t bytes = geometry.block * geometry.row_bytes;
  const Layout l = layout(header.size(), {bytes});
  if (destination.size() < bytes) throw std::invalid_argument("disk cache block buffer is short");
  File file(folder / "blocks" / (name(key) + ".blk"), true, rate);
  if (file.size() != l.size) throw std::invalid_argument("disk cache block is short");
  std::string first(expected.size(), '\0');
  Trailer trailer;
  std::uint64_t direct = file.read({{0, first.data(), first.size()},
                                    {l.offsets[0], destination.data(), bytes},
                                    {l.size - kPage, trailer.sum, sizeof trailer.sum},
                                    {l.size - 8, trailer.end, sizeof trailer.end}});
  bool fits = first == expected && trailer.ends();
  if (fits && trailer.marked()) fits = trailer.crc() == regions_crc({{destination.data(), bytes}});
  if (!fits) throw std::invalid_argument("disk cache block does not match");
  return direct;
}

SnapshotFile read_snapshot(const std::filesystem::path& path, const Geometry& geometry,
                           const std::shared_ptr<Rate>& rate) {
  File file(path, true, rate);
  auto [header, h] = head(file, kSnapshotMagic);
  if (exact_unsigned(header, "row_bytes") != geometry.row_bytes ||
      exact_unsigned(header, "state_bytes") != geometry.state_bytes)
    throw std::invalid_argument("other disk cache geometry");
  SnapshotFile out;
  const std::int64_t version = header_version(header);
  if (version == 3) out.space = unhex(header.at("space").get<std::string>());
  if (!((version == 3 && out.space.size() == 16) || (version == 2 && !header.contains("space"))))
    throw std::invalid_argument("unknown disk snapshot version or namespace");
  const std::uint64_t length = exact_unsigned(header, "length");
  const std::uint64_t tail_rows = exact_unsigned(header, "tail_rows");
  const std::string chain = unhex(header.at("chain").get<std::string>());
  const std::uint64_t k = 16 + 8 * geometry.extra;
  const std::uint64_t m = chain.size() / k;
  const std::uint64_t want_m =
      (geometry.block == 0 || length <= geometry.extra) ? 0 : (length - geometry.extra) / geometry.block;
  const std::uint64_t size = file.size();
  if (chain.size() % k != 0 || m != want_m || tail_rows != length - geometry.block * m ||
      size / 8 < length)
    throw std::invalid_argument("bad disk snapshot header");
  const Layout l = layout(h, {length * 8, tail_rows * geometry.row_bytes, geometry.state_bytes});
  if (size != l.size) throw std::invalid_argument("bad disk snapshot size");
  std::vector<std::uint8_t> keys(length * 8);
  out.tail.resize(tail_rows * geometry.row_bytes);
  out.state.resize(geometry.state_bytes);
  Trailer trailer;
  file.read({{l.offsets[0], keys.data(), keys.size()},
             {l.offsets[1], out.tail.data(), out.tail.size()},
             {l.offsets[2], out.state.data(), out.state.size()},
             {l.size - kPage, trailer.sum, sizeof trailer.sum},
             {l.size - 8, trailer.end, sizeof trailer.end}});
  if (!trailer.ends()) throw std::invalid_argument("no disk snapshot trailer");
  if (trailer.marked() &&
      trailer.crc() != regions_crc({{keys.data(), keys.size()},
                                    {out.tail.data(), out.tail.size()},
                                    {out.state.data(), out.state.size()}}))
    throw std::invalid_argument("disk cache snapshot does not match");
  out.ids.resize(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(keys[i * 8 + static_cast<std::uint64_t>(b)]) << (8 * b);
    out.ids[i] = static_cast<std::int64_t>(v);
  }
  if (digest(out.ids, out.space) != path.stem().string())
    throw std::invalid_argument("disk snapshot keys do not match its digest");
  for (std::uint64_t i = 0; i < m; ++i) out.chain.push_back(chain.substr(i * k, k));
  return out;
}

}  // namespace vorn::engine::disk
