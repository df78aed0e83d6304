#include "manager/update.hpp"

#include "common/files/files.hpp"
#include "manager/text.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

namespace vorn::ai::update {

std::optional<Version> parse_version(std::string_view s) {
  const auto dash = s.find('-');
  const auto core = s.substr(0, dash);
  Version v;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = core.substr(start, last ? std::string_view::npos : dot - start);
    auto n = text::parse_unsigned(part);
    if (!n) return std::nullopt;
    *fields[i] = *n;
    start = dot + 1;
  }
  if (dash == std::string_view::npos) return v;
  v.release = false;
  auto pre = s.substr(dash + 1);
  size_t p = 0;
  for (;;) {
    const auto dot = pre.find('.', p);
    const auto id = pre.substr(p, dot == std::string_view::npos ? std::string_view::npos : dot - p);
    if (id.empty()) return std::nullopt;
    const bool digits = id.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      auto n = text::parse_unsigned(id);
      if (n) {
        v.pre.emplace_back(*n);
      } else {
        v.pre.emplace_back(std::string(id));  // too large for 64 bits: a text
      }
    } else {
      for (char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return std::nullopt;
      }
      v.pre.emplace_back(std::string(id));
    }
    if (dot == std::string_view::npos) break;
    p = dot + 1;
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = a.release <=> b.release; c != 0) return c;
  const size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    if (x.index() != y.index()) {
      return x.index() == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (x.index() == 0) {
      if (auto c = std::get<0>(x) <=> std::get<0>(y); c != 0) return c;
    } else {
      if (auto c = std::get<1>(x).compare(std::get<1>(y)); c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      }
    }
  }
  return a.pre.size() <=> b.pre.size();
}

Result<std::filesystem::path> current_exe() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Failure::from_io(vorn::files::os_error_text(errno));
  const std::string path(buf, static_cast<size_t>(n));
  struct stat st {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (::stat(path.c_str(), &st) != 0 && text::valid_utf8(path) && path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    const std::string plain = path.substr(0, path.size() - kDeleted.size());
    if (::stat(plain.c_str(), &st) == 0) return std::filesystem::path(plain);
  }
  return std::filesystem::path(path);
}

Failure replace_error(const std::filesystem::path& path, const std::string& error) {
  return Failure{"cannot replace " + path.string() + ": " + error, 1};
}

}  // namespace vorn::ai::update
