// Damaged disk files: a snapshot is written through the disk bridge, then each of its files is
// damaged (every byte its readers read flipped, every page zeroed, cut at many lengths, and
// the sum mark lost together with a flipped byte) and a fresh engine serves a prompt that
// begins with it. Whatever the damage, the engine reuses nothing or restores the right rows,
// as the fake backend's checker recomputes them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "engine/cache/disk_bridge.hpp"
#include "engine/cache/tests/disk_rig.hpp"
#include "engine/cache/tests/store_rig.hpp"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using testing::disk_settings;
using testing::FakeGeometry;
using testing::TempFolder;
using testing::Ids;
using testing::Rig;
using testing::tokens;

constexpr std::uint64_t kLots = 1ULL << 30;
const std::string kSpace = "0123456789abcdef";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])) << (8 * i);
  return v;
}

// The byte ranges a reader of the file reads: the frame and header, each region, and the
// trailer's sum and end mark. Everything else is filler that nothing reads.
std::vector<std::pair<std::size_t, std::size_t>> read_ranges(const std::string& bytes,
                                                             const std::vector<std::uint64_t>& sizes) {
  const std::uint64_t h = u32_at(bytes, 8);
  const disk::Layout l = disk::layout(h, sizes);
  std::vector<std::pair<std::size_t, std::size_t>> out = {{0, 12 + h}};
  for (std::size_t i = 0; i < sizes.size(); ++i) out.emplace_back(l.offsets[i], l.offsets[i] + sizes[i]);
  out.emplace_back(l.size - disk::kPage, l.size - disk::kPage + disk::kSumBytes);
  out.emplace_back(l.size - 8, l.size);
  return out;
}

class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = disk_settings(tmp_.path, "always");
    Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
    serve(rig, prompt_);
    for (int i = 0; i < 2000 && !rig.store->disk->writes.empty(); ++i) {
      rig.store->poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(rig.store->counters["disk_written"], 1U);
    folder_ = rig.store->disk->tier->folder();
    for (const auto& e : fs::recursive_directory_iterator(folder_))
      if (e.is_regular_file() && e.path().filename() != "lock") pristine_[e.path()] = read_all(e.path());
  }

  // Places the prompt on slot 0; answers the rows reused, after checking them.
  static std::uint64_t serve(Rig& rig, const Ids& prompt) {
    PrefixCache& view = *rig.views[0];
    const std::uint64_t reused = view.resume(prompt, kSpace, false);
    EXPECT_TRUE(rig.backend.check(0, Ids(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(reused))))
        << "restored rows that are not the prompt's";
    rig.backend.compute(0, prompt);
    view.extend(prompt, std::nullopt);
    view.checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt);
    rig.backend.pass();
    return reused;
  }

  // Puts every file back as written, applies the damage, and serves a longer prompt from a
  // fresh engine. Answers the rows reused: all of the snapshot's or none.
  std::uint64_t attempt(const std::function<void()>& damage, const std::string& what) {
    for (const char* sub : {"blocks", "snapshots"})
      for (const auto& e : fs::directory_iterator(folder_ / sub))
        if (pristine_.count(e.path()) == 0) fs::remove(e.path());
    for (const auto& [path, bytes] : pristine_) write_all(path, bytes);
    damage();
    auto settings = disk_settings(tmp_.path, "evict");
    Rig rig(kLots, "lru", FakeGeometry{}, false, {}, &settings);
    Ids longer = prompt_;
    for (int i = 0; i < 10; ++i) longer.push_back(7 + i);
    const std::uint64_t reused = serve(rig, longer);
    EXPECT_TRUE(reused == 0 || reused == prompt_.size()) << what << ": reused " << reused;
    (reused == 0 ? nothing_ : restored_) += 1;
    return reused;
  }

  fs::path file(const char* extension) const {
    for (const auto& [path, bytes] : pristine_)
      if (path.extension() == extension) return path;
    return {};
  }

  // The region sizes of the fake geometry's files: the snapshot's ids, tail rows and state, a
  // block's rows.
  std::vector<std::uint64_t> sizes_of(const fs::path& path) const {
    if (path.extension() == ".blk") return {256 * 16};
    return {prompt_.size() * 8, (prompt_.size() - 256) * 16, 8};
  }

  TempFolder tmp_;
  Ids prompt_ = tokens(300, 41);
  fs::path folder_;
  std::map<fs::path, std::string> pristine_;
  std::uint64_t nothing_ = 0;
  std::uint64_t restored_ = 0;
};

void flip(const fs::path& path, std::string bytes, std::size_t at, std::uint8_t mask) {
  bytes[at] = static_cast<char>(static_cast<std::uint8_t>(bytes[at]) ^ mask);
  write_all(path, bytes);
}

TEST_F(DamagedFiles, EveryReadByteFlippedReusesNothingOrTheRightRows) {
  ASSERT_EQ(pristine_.size(), 2U);  // one block and the snapshot
  EXPECT_EQ(attempt([] {}, "undamaged"), prompt_.size());
  for (const auto& [path, bytes] : pristine_) {
    // A byte of filler is never read.
    EXPECT_EQ(attempt([&, p = path, b = bytes] { flip(p, b, b.size() - disk::kPage + 100, 1); }, "filler"),
              prompt_.size());
    for (const auto& [from, to] : read_ranges(bytes, sizes_of(path)))
      for (std::size_t at = from; at < to; ++at)
        attempt([&, p = path, b = bytes, at] { flip(p, b, at, static_cast<std::uint8_t>(1U << (at % 8))); },
                path.filename().string() + " byte " + std::to_string(at));
  }
  EXPECT_GT(nothing_, 0U);
  std::printf("byte flips: %llu restored, %llu reused nothing\n", static_cast<unsigned long long>(restored_),
              static_cast<unsigned long long>(nothing_));
}

TEST_F(DamagedFiles, ZeroedPagesAndCutFilesReuseNothingOrTheRightRows) {
  for (const auto& [path, bytes] : pristine_) {
    for (std::size_t page = 0; page < bytes.size(); page += disk::kPage)
      attempt([&, p = path, b = bytes, page] {
                std::string z = b;
                std::fill(z.begin() + static_cast<std::ptrdiff_t>(page),
                          z.begin() + static_cast<std::ptrdiff_t>(page + disk::kPage), '\0');
                write_all(p, z);
              },
              path.filename().string() + " page " + std::to_string(page));
    for (std::size_t cut = 0; cut < bytes.size(); cut += (cut < 64 || bytes.size() - cut < 64) ? 1 : 509)
      attempt([&, p = path, b = bytes, cut] { write_all(p, b.substr(0, cut)); },
              path.filename().string() + " cut at " + std::to_string(cut));
  }
  EXPECT_GT(nothing_, 0U);
}

// The sum mark lost, and one more byte flipped in what only the sum vouches for: the tail
// rows, the state, the block's rows. Without the mark such a file must not be read at all.
TEST_F(DamagedFiles, ALostSumMarkWithAFlippedByteReusesNothing) {
  for (const auto& [path, bytes] : pristine_) {
    const auto ranges = read_ranges(bytes, sizes_of(path));
    const std::size_t mark = bytes.size() - disk::kPage;
    for (std::size_t r = 1; r + 2 < ranges.size(); ++r) {
      const auto [from, to] = ranges[r];
      for (std::size_t at = from; at < to; at += 1 + (to - from) / 24) {
        const std::uint64_t reused = attempt(
            [&, p = path, b = bytes, at] {
              std::string d = b;
              d[mark] = 'X';
              flip(p, d, at, 0x10);
            },
            path.filename().string() + " mark lost, byte " + std::to_string(at));
        EXPECT_EQ(reused, 0U) << path.filename() << " byte " << at;
      }
    }
    // The mark alone lost: nothing checks the content, so nothing is read.
    EXPECT_EQ(attempt([&, p = path, b = bytes, mark] { flip(p, b, mark, 0x10); }, "mark lost"), 0U);
  }
}

}  // namespace
}  // namespace vorn::engine
