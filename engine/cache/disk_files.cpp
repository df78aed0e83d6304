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

constexpr std::uint64_t kFrame = 12;
constexpr std::uint64_t kHeaderMembers = 16;
// Room for every member of a snapshot header but the chain, with numbers at their longest.
constexpr std::uint64_t kHeaderRest = 1024;

std::system_error system_failure() { return std::system_error(errno, std::generic_category()); }

// Tier headers are flat objects of a few members. Anything else is refused before the JSON
// library builds it, so that a planted header costs no more than its bytes.
void check_flat(std::string_view text) {
  bool quoted = false;
  bool escaped = false;
  int objects = 0;
  std::uint64_t members = 0;
  for (const char c : text) {
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '[' || (c == '{' && ++objects > 1) || (c == ':' && ++members > kHeaderMembers)) {
      throw std::runtime_error("disk header is not a flat object of at most 16 members");
    }
  }
}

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

std::string digest(TokenIds ids, std::string_view space) {
  // The namespace's length comes first: without it a prompt of the empty namespace whose first
  // ids spell a tenant's 16 namespace bytes would take the name of that tenant's prompt.
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(space.size()) >> (8 * i)) & 0xff));
  bytes.append(space);
  bytes.append(key_bytes(ids));
  return hex(cache_digest(bytes, 16));
}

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

std::pair<nlohmann::ordered_json, std::uint64_t> head(const File& file, std::string_view magic,
                                                      std::uint64_t limit) {
  std::vector<std::uint8_t> page(kPage);
  file.plain(0, page);
  const std::uint64_t h = little_u32(page.data() + 8);
  if (magic.size() != 8 || std::memcmp(page.data(), magic.data(), 8) != 0 || h > kMaxHeader)
    throw std::runtime_error("bad disk magic");
  // Checked before the header is read: a planted length must not make us read and parse more
  // than the file could hold.
  if (h > limit) throw std::runtime_error("disk header is longer than its file allows");
  if (h > kPage - kFrame) {
    page.resize(round_page(kFrame + h));
    file.plain(0, page);
  }
  const std::string_view text(reinterpret_cast<const char*>(page.data()) + kFrame, h);
  check_flat(text);
  auto header = parse_json(text);
  const std::int64_t version = header_version(header);
  if (!(version == 2 || (version == 3 && magic == kSnapshotMagic)))
    throw std::runtime_error("unsupported disk format version");
  return {std::move(header), h};
}

std::uint64_t snapshot_header_limit(std::uint64_t size, const Geometry& geometry) {
  const std::uint64_t frame = kFrame + kPage;
  if (size < frame) return 0;
  // The chain has one key per whole block of ids, and the ids lie in the file too.
  const std::uint64_t key_text = 2 * (16 + 8 * geometry.extra);
  const std::uint64_t blocks = geometry.block == 0 ? 0 : size / 8 / geometry.block;
  std::uint64_t limit = kMaxHeader;
  if (blocks < (kMaxHeader - kHeaderRest) / key_text) limit = kHeaderRest + blocks * key_text;
  return std::min(limit, size - frame);
}

namespace {

std::invalid_argument bad_member(std::string_view member, const std::filesystem::path& file,
                                 const char* what) {
  return std::invalid_argument("disk snapshot \"" + file.filename().string() + "\": header member \"" +
                               std::string(member) + "\" " + what);
}

}  // namespace

std::uint64_t header_unsigned(const nlohmann::ordered_json& header, std::string_view member,
                              const std::filesystem::path& file) {
  const auto it = header.find(std::string(member));
  if (it != header.end()) {
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  throw bad_member(member, file, "is not an unsigned integer");
}

std::string header_text(const nlohmann::ordered_json& header, std::string_view member,
                        const std::filesystem::path& file) {
  const auto it = header.find(std::string(member));
  if (it == header.end() || !it->is_string()) throw bad_member(member, file, "is not a string");
  return it->get<std::string>();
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
                                    trailer.sum_read(l.size),
                                    trailer.end_read(l.size)});
  if (first != expected || !trailer.ended() || !trailer.matches({{destination.data(), bytes}}))
    throw std::invalid_argument("disk cache block does not match");
  return direct;
}

}  // namespace vorn::engine::disk
