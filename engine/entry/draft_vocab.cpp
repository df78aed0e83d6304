#include "engine/entry/draft_vocab.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files/files.hpp"
#include "common/files/read.hpp"
#include "engine/text/vorn_text.h"

namespace vorn::engine {
namespace {

// A ranking holds one int32 per vocabulary entry; lists are far smaller.
constexpr std::uint64_t kInputCap = 256ull << 20;

std::vector<std::uint8_t> read(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = files::read_regular(path, kInputCap);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::Missing ||
        e.reason == files::ReadError::Reason::Unreadable) {
      throw std::runtime_error("cannot read " + path.string());
    }
    throw std::runtime_error(e.what());
  }
  return {bytes.begin(), bytes.end()};
}

// Ranking files are little-endian on every host.
std::int32_t load_id(const std::uint8_t* p) {
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 |
                          static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

std::string bytes_of(const std::vector<std::int32_t>& ids) {
  std::string out;
  out.reserve(ids.size() * 4);
  for (const std::int32_t id : ids) {
    const auto v = static_cast<std::uint32_t>(id);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return out;
}

}  // namespace

std::string sha256(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[32];
  if (vorn_sha256(bytes.data(), bytes.size(), digest) != 1) throw std::runtime_error("SHA256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string apply_draft_vocab(const std::filesystem::path& base, const std::filesystem::path& list,
                              const std::filesystem::path& out) {
  const auto list_bytes = read(list);
  const auto plan = nlohmann::json::parse(list_bytes.begin(), list_bytes.end());
  const auto base_bytes = read(base);
  if (sha256(base_bytes) != plan.at("base_sha256").get<std::string>()) {
    throw std::runtime_error(list.string() + " was made for another base ranking than " +
                             base.string());
  }
  if (base_bytes.size() % 4 != 0) throw std::runtime_error(base.string() + ": not a list of int32 ids");

  const std::size_t n = base_bytes.size() / 4;
  std::vector<std::int32_t> ranking(n);
  for (std::size_t i = 0; i < n; ++i) ranking[i] = load_id(base_bytes.data() + 4 * i);
  const std::size_t top =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, plan.at("top").get<std::uint64_t>()));
  const auto promote = plan.at("promote").get<std::vector<std::int32_t>>();
  const auto demote_list = plan.at("demote").get<std::vector<std::int32_t>>();
  const std::unordered_set<std::int32_t> promoted(promote.begin(), promote.end());
  const std::unordered_set<std::int32_t> demoted(demote_list.begin(), demote_list.end());

  std::vector<std::int32_t> result;
  result.reserve(n);
  for (std::size_t i = 0; i < top; ++i) {
    if (!demoted.contains(ranking[i])) result.push_back(ranking[i]);
  }
  result.insert(result.end(), promote.begin(), promote.end());
  for (std::size_t i = top; i < n; ++i) {
    if (!promoted.contains(ranking[i])) result.push_back(ranking[i]);
  }
  for (std::size_t i = 0; i < top; ++i) {
    if (demoted.contains(ranking[i])) result.push_back(ranking[i]);
  }
  const std::unordered_set<std::int32_t> distinct(result.begin(), result.end());
  if (result.size() != n || distinct.size() != n) {
    throw std::runtime_error("the promotion list does not fit this base ranking");
  }

  const std::string bytes = bytes_of(result);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (sha256({raw, bytes.size()}) != plan.at("result_sha256").get<std::string>()) {
    throw std::runtime_error("the result differs from the list's result_sha256");
  }
  // A unique temporary beside OUT, synced with its folder before and after the rename, so
  // that OUT is the old or the complete new ranking even across a crash.
  files::write_atomic(out, bytes);
  return out.string() + ": " + std::to_string(promote.size()) + " ids promoted into the top " +
         std::to_string(top);
}

}  // namespace vorn::engine
