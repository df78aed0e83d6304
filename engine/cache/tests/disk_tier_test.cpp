#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/cache/disk_tier.hpp"
#include "engine/cache/hex.hpp"
#include "engine/cache/tests/temp_folder.hpp"

namespace vorn::engine::disk {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

constexpr Geometry kGeometry{256, 16, 8, 0};

using engine::testing::TempFolder;

Settings settings(const fs::path& root, std::uint64_t capacity = 1ULL << 30) {
  Settings s;
  s.root = root.string();
  s.tag = "test";
  s.capacity = capacity;
  s.clock = [] { return 1765700000.0; };
  s.writer = write_file;
  return s;
}

Ids tokens(std::size_t n, std::int64_t seed) {
  Ids ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = seed * 100000 + static_cast<std::int64_t>(i);
  return ids;
}

HostBuffer host(std::size_t bytes) {
  auto memory = std::make_shared<unsigned char[]>(bytes);
  return HostBuffer(memory, memory.get());
}

HostBuffer filled(std::size_t bytes, std::uint8_t seed) {
  HostBuffer b = host(bytes);
  for (std::size_t i = 0; i < bytes; ++i) b.get()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Reserves and queues a snapshot of the ids; answers its chain.
std::vector<std::string> write(Tier& tier, const Ids& ids, std::uint64_t id) {
  const std::size_t m = ids.size() / 256;
  Write w;
  w.id = id;
  w.tokens = ids;
  w.chain = block_keys(ids, m, 256, 0, "");
  w.tail_rows = ids.size() - 256 * m;
  auto missing = tier.reserve(digest(ids, ""), w.chain);
  EXPECT_TRUE(missing.has_value());
  w.missing = missing.value_or(std::vector<std::size_t>{});
  for (std::size_t i = 0; i < m; ++i)
    w.blocks.push_back(filled(256 * 16, static_cast<std::uint8_t>(ids[256 * i] % 200)));
  w.tail_data = filled(w.tail_rows * 16, 3);
  w.state_data = filled(8, 9);
  std::vector<std::string> chain = w.chain;
  tier.put(std::move(w));
  return chain;
}

std::vector<std::pair<std::uint64_t, bool>> wait_done(Tier& tier, std::size_t n) {
  std::vector<std::pair<std::uint64_t, bool>> done;
  for (int i = 0; i < 2000 && done.size() < n; ++i) {
    auto more = tier.completed();
    done.insert(done.end(), more.begin(), more.end());
    if (done.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done;
}

TEST(DiskTier, WritesFindsReadsAndLoadsAgain) {
  TempFolder tmp;
  Ids a = tokens(600, 1);
  Ids b = a;
  b.resize(520);  // shares both blocks of a
  {
    Tier tier(settings(tmp.path), kGeometry);
    auto chain = write(tier, a, 1);
    write(tier, b, 2);
    auto done = wait_done(tier, 2);
    ASSERT_EQ(done.size(), 2U);
    EXPECT_TRUE(done[0].second && done[1].second);
    auto stats = tier.statistics();
    EXPECT_EQ(stats["disk_written"], 2U);
    EXPECT_FALSE(tier.reserve(digest(a, ""), chain).has_value());
    Ids prompt = a;
    prompt.push_back(5);
    auto found = tier.longest(prompt, "", 0, prompt.size() - 1, block_keys(prompt, 2, 256, 0, ""));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->length, 600U);
    EXPECT_EQ(tier.keys(found), a);
    HostBuffer rows = host(256 * 16);
    tier.read_block(chain[1], rows);
    EXPECT_EQ(std::memcmp(rows.get(), filled(256 * 16, static_cast<std::uint8_t>(a[256] % 200)).get(), 256 * 16), 0);
    EXPECT_EQ(tier.related(chain, "", 0, 5).size(), 2U);
    EXPECT_TRUE(tier.related(chain, "", 0, 0).empty());
    EXPECT_EQ(tier.longest(prompt, "", 600, prompt.size() - 1, chain), nullptr);
    for (const auto& entry : fs::directory_iterator(tier.folder() / "snapshots"))
      EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
  }
  Tier again(settings(tmp.path), kGeometry);
  EXPECT_EQ(again.statistics()["disk_loaded"], 2U);
  EXPECT_EQ(again.statistics()["disk_dropped_files"], 0U);
}

TEST(DiskTier, StartUpDropsBadFilesAndSurvivesOnesItCannotRemove) {
  TempFolder tmp;
  fs::path folder;
  std::vector<std::string> chain;
  {
    Tier tier(settings(tmp.path), kGeometry);
    folder = tier.folder();
    chain = write(tier, tokens(600, 2), 1);
    write(tier, tokens(300, 3), 2);
    ASSERT_EQ(wait_done(tier, 2).size(), 2U);
  }
  // A missing block drops its snapshot, and then the snapshot's other block as unused.
  fs::remove(folder / "blocks" / (name(chain[1]) + ".blk"));
  // A leftover of an unfinished write, and an entry that cannot be removed.
  std::ofstream(folder / "snapshots" / "abc.1234.tmp") << "x";
  fs::create_directories(folder / "snapshots" / "x.snap" / "inside");
  Tier tier(settings(tmp.path), kGeometry);
  auto stats = tier.statistics();
  EXPECT_EQ(stats["disk_loaded"], 1U);
  EXPECT_EQ(stats["disk_dropped_files"], 2U);  // the snapshot and its first block
  EXPECT_EQ(stats["disk_errors"], 1U);         // the folder named like a snapshot
  EXPECT_FALSE(fs::exists(folder / "snapshots" / "abc.1234.tmp"));
  EXPECT_TRUE(fs::exists(folder / "snapshots" / "x.snap"));
}

TEST(DiskTier, ZeroedPagesInsideABlockAreFound) {
  TempFolder tmp;
  Tier tier(settings(tmp.path), kGeometry);
  auto chain = write(tier, tokens(300, 4), 1);
  ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  fs::path file = tier.folder() / "blocks" / (name(chain[0]) + ".blk");
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    std::string zeros(4096, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  HostBuffer rows = host(256 * 16);
  try {
    tier.read_block(chain[0], rows);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "disk cache block does not match");
  }
}

TEST(DiskTier, RefusedWritesLeaveNothingBehind) {
  TempFolder tmp;
  Tier tier(settings(tmp.path, 10000), kGeometry);  // smaller than one block file
  Ids a = tokens(600, 5);
  Ids b = a;
  b.resize(530);
  write(tier, a, 1);
  write(tier, b, 2);  // needs the blocks the first was to write
  auto done = wait_done(tier, 2);
  ASSERT_EQ(done.size(), 2U);
  EXPECT_FALSE(done[0].second);
  EXPECT_FALSE(done[1].second);
  auto stats = tier.statistics();
  EXPECT_EQ(stats["disk_full"], 2U);
  EXPECT_EQ(tier.total(), 0U);
  EXPECT_TRUE(fs::is_empty(tier.folder() / "blocks"));
}

TEST(DiskTier, QueuedWritesFinishBeforeTheTierEnds) {
  TempFolder tmp;
  fs::path folder;
  {
    Tier tier(settings(tmp.path), kGeometry);
    folder = tier.folder();
    for (std::uint64_t i = 0; i < 4; ++i) write(tier, tokens(300, 10 + static_cast<std::int64_t>(i)), i);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "snapshots")) ++files;
  EXPECT_EQ(files, 4U);
}

// The files the tier writes for one snapshot with a fixed clock, byte for byte as committed.
// VORN_GOLDEN_OUT=<folder> writes them there instead, to renew the committed copies.
Ids golden_ids() {
  Ids ids(600);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i * 7919 % 150000);
  return ids;
}

std::uint8_t golden_byte(std::size_t region, std::size_t i) {
  return static_cast<std::uint8_t>(region * 31 + i * 7 + 1);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DiskTier, WritesTheCommittedGoldenFiles) {
  const std::string space = "0123456789abcdef";
  const Ids ids = golden_ids();
  TempFolder tmp;
  fs::path written;
  {
    Tier tier(settings(tmp.path), kGeometry);
    written = tier.folder();
    Write w;
    w.id = 1;
    w.tokens = ids;
    w.space = space;
    w.chain = block_keys(ids, 2, 256, 0, space);
    w.tail_rows = ids.size() - 512;
    w.missing = tier.reserve(digest(ids, space), w.chain).value();
    auto region = [](std::size_t index, std::size_t bytes) {
      HostBuffer b = host(bytes);
      for (std::size_t i = 0; i < bytes; ++i) b.get()[i] = golden_byte(index, i);
      return b;
    };
    w.blocks = {region(0, 256 * 16), region(1, 256 * 16)};
    w.tail_data = region(2, w.tail_rows * 16);
    w.state_data = region(3, 8);
    tier.put(std::move(w));
    ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  }
  const fs::path golden = fs::path(VORN_SOURCE_DIR) / "engine/cache/tests/fixtures/golden";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(written))
    if (e.is_regular_file() && e.path().filename() != "lock") files.push_back(fs::relative(e.path(), written));
  ASSERT_EQ(files.size(), 3U);  // two blocks and the snapshot
  if (const char* out = std::getenv("VORN_GOLDEN_OUT")) {
    for (const auto& f : files) {
      fs::create_directories((fs::path(out) / f).parent_path());
      fs::copy_file(written / f, fs::path(out) / f, fs::copy_options::overwrite_existing);
    }
    GTEST_SKIP() << "golden files written to " << out;
  }
  std::size_t committed = 0;
  for (const auto& e : fs::recursive_directory_iterator(golden))
    if (e.is_regular_file()) ++committed;
  EXPECT_EQ(committed, files.size());
  for (const auto& f : files) {
    ASSERT_TRUE(fs::exists(golden / f)) << f;
    EXPECT_TRUE(file_bytes(written / f) == file_bytes(golden / f)) << f;
  }
  // The committed folder loads as a tier of its own and serves the snapshot.
  TempFolder copy;
  const fs::path folder = copy.path / written.filename();
  fs::copy(golden, folder, fs::copy_options::recursive);
  Tier tier(settings(copy.path), kGeometry);
  ASSERT_EQ(tier.folder(), folder);
  EXPECT_EQ(tier.statistics()["disk_loaded"], 1U);
  Ids prompt = ids;
  prompt.push_back(1);
  auto found = tier.longest(prompt, space, 0, prompt.size() - 1, block_keys(prompt, 2, 256, 0, space));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(tier.keys(found), ids);
  HostBuffer rows = host(256 * 16);
  tier.read_block(found->chain[1], rows);
  for (std::size_t i = 0; i < 256 * 16; ++i) ASSERT_EQ(rows.get()[i], golden_byte(1, i)) << i;
}

TEST(DiskReaders, StopRunsQueuedTasks) {
  std::atomic<int> ran{0};
  std::vector<std::future<void>> results;
  {
    Readers readers(0);
    for (int i = 0; i < 20; ++i) results.push_back(readers.post([&ran] { ran += 1; }));
    readers.stop();
  }
  EXPECT_EQ(ran.load(), 20);
  for (auto& r : results) EXPECT_NO_THROW(r.get());
}

TEST(DiskRate, PacesChunksOnTheSharedClock) {
  auto rate = std::make_shared<Rate>(1.0);  // 10^9 bytes per second
  std::int64_t now = 1000;
  std::vector<std::int64_t> sleeps;
  rate->now_ns = [&] { return now; };
  rate->sleep_ns = [&](std::int64_t ns) { sleeps.push_back(ns); };
  TempFolder tmp;
  fs::path file = tmp.path / "f";
  std::ofstream(file) << std::string(3 << 20, 'x');
  File f(file, true, rate);
  std::vector<std::uint8_t> out(3 << 20);
  f.plain(0, out);
  f.plain(0, out);
  ASSERT_EQ(sleeps.size(), 1U);
  EXPECT_EQ(sleeps[0], static_cast<std::int64_t>(3 << 20));  // the first read's reservation
  EXPECT_EQ(f.plain(0, std::span<std::uint8_t>()), 0U);
  std::vector<std::uint8_t> more((3 << 20) + 1);
  EXPECT_THROW(f.plain(0, more), std::runtime_error);
}



std::string framed(const std::string& header) {
  std::string bytes(kSnapshotMagic);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return bytes + header;
}

// Files planted in the cache folder: FIFOs, links to devices, a header that claims more than
// its file holds and one nested four million deep. Loading answers at once and drops each;
// a block that is not a regular file reads as an error, never a hang.
TEST(DiskTier, HostileFilesInTheFolderNeitherHangNorGrow) {
  TempFolder tmp;
  fs::path folder;
  std::vector<std::string> chain;
  {
    Tier tier(settings(tmp.path), kGeometry);
    folder = tier.folder();
    chain = write(tier, tokens(600, 4), 1);
    ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  }
  const fs::path snaps = folder / "snapshots";
  const fs::path blocks = folder / "blocks";
  ASSERT_EQ(::mkfifo((snaps / "fifo.snap").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", snaps / "zero.snap");
  const fs::path fifo_block = blocks / (name(chain[1]) + ".blk");
  fs::remove(fifo_block);
  ASSERT_EQ(::mkfifo(fifo_block.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", blocks / "00.blk");
  {
    std::string claim = framed("{}");
    claim[8] = 0;
    claim[9] = 0;
    claim[10] = static_cast<char>(0xF0);  // about 15 MiB of header in a 14-byte file
    std::ofstream(snaps / "claim.snap", std::ios::binary) << claim;
  }
  std::string deep = framed(std::string(4 << 20, '['));
  deep.resize((deep.size() + 4095) / 4096 * 4096, ' ');
  std::ofstream(snaps / "deep.snap", std::ios::binary) << deep;

  Tier tier(settings(tmp.path), kGeometry);
  auto stats = tier.statistics();
  EXPECT_EQ(stats["disk_loaded"], 0U);  // its second block is a FIFO now
  for (const char* planted : {"fifo.snap", "zero.snap", "claim.snap", "deep.snap"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(snaps / planted))) << planted;
  HostBuffer rows = host(256 * 16);
  EXPECT_ANY_THROW(tier.read_block(chain[1], rows));
}


// A prompt of the empty namespace whose first two ids spell a tenant's 16 namespace bytes has
// the same key bytes as that tenant's prompt of the remaining ids. Both must be stored, under
// names of their own, and each must give back its own ids.
TEST(DiskTier, ANamespaceAndIdsThatSpellItGetNamesOfTheirOwn) {
  const std::string space = "0123456789abcdef";
  const Ids tenant = tokens(300, 31);
  Ids spelled(2);
  std::memcpy(spelled.data(), space.data(), 16);
  spelled.insert(spelled.end(), tenant.begin(), tenant.end());
  EXPECT_NE(digest(tenant, space), digest(spelled, ""));
  TempFolder tmp;
  Tier tier(settings(tmp.path), kGeometry);
  std::uint64_t id = 0;
  for (const auto& [ids, ns] : {std::pair{tenant, space}, std::pair{spelled, std::string()}}) {
    Write w;
    w.id = id++;
    w.tokens = ids;
    w.space = ns;
    w.chain = block_keys(ids, 1, 256, 0, ns);
    w.tail_rows = ids.size() - 256;
    auto missing = tier.reserve(digest(ids, ns), w.chain);
    ASSERT_TRUE(missing.has_value()) << "the second prompt's name is taken";
    w.missing = *missing;
    w.blocks = {filled(256 * 16, static_cast<std::uint8_t>(id))};
    w.tail_data = filled(w.tail_rows * 16, 3);
    w.state_data = filled(8, 9);
    tier.put(std::move(w));
  }
  auto done = wait_done(tier, 2);
  ASSERT_EQ(done.size(), 2U);
  EXPECT_TRUE(done[0].second && done[1].second);
  for (const auto& [ids, ns] : {std::pair{tenant, space}, std::pair{spelled, std::string()}}) {
    auto found = tier.longest(ids, ns, 0, ids.size(), block_keys(ids, 1, 256, 0, ns));
    ASSERT_NE(found, nullptr) << ns.size();
    EXPECT_EQ(tier.keys(found), ids) << ns.size();
  }
}

std::uint64_t peak_rss_bytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// Planted headers within the 64 MiB frame limit: three million members in a file large
// enough to hold them, a long string and a long array in files too small for such a chain.
// Each is refused before the JSON library builds it: loading stays far below the time and
// memory that parsing them costs.
TEST(DiskTier, PlantedHeadersAreBoundedByTheirFile) {
  TempFolder tmp;
  const Settings big = settings(tmp.path, 8ULL << 30);
  fs::path folder;
  {
    Tier tier(big, kGeometry);
    folder = tier.folder();
  }
  const fs::path snaps = folder / "snapshots";
  auto plant = [&](const char* file, const std::string& header, std::uint64_t size) {
    {
      std::ofstream out(snaps / file, std::ios::binary);
      out << framed(header);
    }
    fs::resize_file(snaps / file, size);  // sparse: only the header takes room
  };
  std::string members = "{\"version\": 2";
  for (int i = 0; i < 3000000; ++i) members += ",\"" + std::to_string(i % 10) + "\":0";
  members += "}";
  std::string array = "[" + std::string(3000000, '0');
  for (std::size_t i = 2; i < array.size(); i += 2) array[i] = ',';
  array += "]";
  plant("members.snap", members, 2ULL << 30);
  plant("string.snap", "{\"version\": 2, \"chain\": \"" + std::string(20 << 20, 'a') + "\"}", 24ULL << 20);
  plant("array.snap", array, 24ULL << 20);
  const std::uint64_t before = peak_rss_bytes();
  const auto start = std::chrono::steady_clock::now();
  Tier tier(big, kGeometry);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(tier.statistics()["disk_dropped_files"], 3U);
  EXPECT_LT(peak_rss_bytes() - before, 48ULL << 20);
  EXPECT_LT(seconds, 5.0);  // a hang guard: loading takes milliseconds
}

// A cache folder that someone else prepared under a shared root: a world-writable folder
// whose "blocks" leads to another folder. Taking it would remove that folder's ".tmp" and
// ".blk" files and put prompts where others reach them.
TEST(DiskTier, RefusesAPreparedFolderAndNarrowsItsOwn) {
  TempFolder tmp;
  fs::path folder;
  {
    Tier tier(settings(tmp.path), kGeometry);
    folder = tier.folder();
  }
  fs::remove_all(folder);
  const fs::path elsewhere = tmp.path / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.blk") << "kept";
  std::ofstream(elsewhere / "keep.tmp") << "kept";
  struct Case {
    const char* what;
    fs::path link;  // the entry made a link to `elsewhere`
  };
  for (const Case& c : {Case{"cache folder", folder}, Case{"blocks", folder / "blocks"},
                        Case{"snapshots", folder / "snapshots"}}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    if (c.link != folder) fs::create_directories(folder / (c.link == folder / "blocks" ? "snapshots" : "blocks"));
    fs::remove(c.link);
    fs::create_directory_symlink(elsewhere, c.link);
    EXPECT_THROW(Tier(settings(tmp.path), kGeometry), fs::filesystem_error) << c.what;
    EXPECT_TRUE(fs::exists(elsewhere / "keep.blk")) << c.what;
    EXPECT_TRUE(fs::exists(elsewhere / "keep.tmp")) << c.what;
  }
  // Our own folders with wider permissions are narrowed.
  fs::remove_all(folder);
  fs::create_directories(folder / "blocks");
  ::chmod(folder.c_str(), 0777);
  ::chmod((folder / "blocks").c_str(), 0755);
  {
    Tier tier(settings(tmp.path), kGeometry);
    EXPECT_EQ(tier.folder(), folder);
  }
  for (const fs::path& p : {folder, folder / "blocks", folder / "snapshots"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U) << p;
  }
  // A folder of another user is refused (only root can make one here).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_THROW(Tier(settings(tmp.path), kGeometry), fs::filesystem_error);
  }
}

// Only an integer version names a format: 2.5 is no version 2, and 1e300 is no integer at all.
TEST(DiskHead, VersionsMustBeIntegers) {
  TempFolder tmp;
  struct Case {
    const char* version;
    bool read;
  };
  for (const Case& c : {Case{"2", true}, Case{"3", true}, Case{"2.5", false}, Case{"2.0", false},
                        Case{"1e300", false}, Case{"-1e300", false}, Case{"\"2\"", false},
                        Case{"18446744073709551615", false}, Case{"null", false}}) {
    std::string bytes = framed(std::string("{\"version\": ") + c.version + "}");
    bytes.resize(4096, ' ');
    const fs::path path = tmp.path / "v.snap";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    File file(path, true, nullptr);
    if (c.read) {
      EXPECT_EQ(head(file, kSnapshotMagic).second, bytes.find('}') - 11) << c.version;
    } else {
      try {
        head(file, kSnapshotMagic);
        ADD_FAILURE() << c.version;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unsupported disk format version") << c.version;
      }
    }
  }
}

// A writer can fail after its file is in place (the folder sync after the rename). The write
// counts as failed, so its files must go: none may stay on disk outside the budget.
TEST(DiskTier, AWriterThatFailsAfterTheRenameLeavesNoFile) {
  for (const char* failing : {".blk", ".snap"}) {
    TempFolder tmp;
    Settings s = settings(tmp.path);
    s.writer = [failing](const fs::path& path, std::string_view magic, std::string_view header,
                         const std::vector<Region>& regions) {
      write_file(path, magic, header, regions);
      if (path.extension() == failing) throw std::runtime_error("cannot sync the folder");
    };
    Tier tier(s, kGeometry);
    write(tier, tokens(600, 21), 1);
    auto done = wait_done(tier, 1);
    ASSERT_EQ(done.size(), 1U);
    EXPECT_FALSE(done[0].second) << failing;
    EXPECT_EQ(tier.statistics()["disk_errors"], 1U) << failing;
    EXPECT_EQ(tier.total(), 0U) << failing;
    EXPECT_TRUE(fs::is_empty(tier.folder() / "blocks")) << failing;
    EXPECT_TRUE(fs::is_empty(tier.folder() / "snapshots")) << failing;
  }
}

}  // namespace
}  // namespace vorn::engine::disk

namespace vorn::engine::disk {
namespace {

// A tier whose clock the test moves.
struct Clocked {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
  Settings with(Settings s) const {
    s.clock = [now = now] { return now->load(); };
    return s;
  }
};

std::shared_ptr<Snapshot> found(Tier& tier, const Ids& ids) {
  return tier.longest(ids, "", 0, ids.size(), block_keys(ids, ids.size() / 256, 256, 0, ""));
}

std::uint64_t snapshot_files(const Tier& tier) {
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(tier.folder() / "snapshots"))
    if (e.path().extension() == ".snap") ++n;
  return n;
}

// Snapshots unused for longer than `max_age` expire when the writer next looks (here before
// a write); pinned ones stay, and 0 never expires anything.
TEST(DiskTier, SnapshotsExpireAfterMaxAgeUnlessPinned) {
  for (const double max_age : {100.0, 0.0}) {
    TempFolder tmp;
    Clocked clock;
    Settings s = clock.with(settings(tmp.path));
    s.max_age = max_age;
    Tier tier(s, kGeometry);
    const Ids a = tokens(300, 51);
    const Ids b = tokens(300, 52);
    const Ids c = tokens(300, 53);
    write(tier, a, 1);
    ASSERT_EQ(wait_done(tier, 1).size(), 1U);
    *clock.now = 1050;
    write(tier, b, 2);
    ASSERT_EQ(wait_done(tier, 1).size(), 1U);
    auto pinned = found(tier, b);
    ASSERT_TRUE(pinned && tier.acquire(pinned));
    *clock.now = 1100;  // a is 100 seconds old: not yet older than max_age
    write(tier, c, 3);
    ASSERT_EQ(wait_done(tier, 1).size(), 1U);
    EXPECT_NE(found(tier, a), nullptr) << max_age;
    *clock.now = 1200.5;  // a and b are past max_age, b is pinned
    write(tier, tokens(300, 54), 4);
    ASSERT_EQ(wait_done(tier, 1).size(), 1U);
    const bool expiring = max_age > 0;
    EXPECT_EQ(found(tier, a) == nullptr, expiring) << max_age;
    EXPECT_NE(found(tier, b), nullptr) << max_age;
    EXPECT_EQ(found(tier, c) == nullptr, expiring) << max_age;
    EXPECT_EQ(tier.statistics()["disk_expired"], expiring ? 2U : 0U) << max_age;
    EXPECT_EQ(snapshot_files(tier), expiring ? 2U : 4U) << max_age;
    tier.release(pinned, false);
  }
}

// Without writes the writer thread still expires snapshots, once per idle interval.
TEST(DiskTier, TheIdleWriterExpiresOnItsOwn) {
  TempFolder tmp;
  Clocked clock;
  Settings s = clock.with(settings(tmp.path));
  s.max_age = 100;
  Tier tier(s, kGeometry, std::chrono::milliseconds(1));
  write(tier, tokens(300, 55), 1);
  ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  *clock.now = 2000;
  std::uint64_t expired = 0;
  for (int i = 0; i < 5000 && expired == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    expired = tier.statistics()["disk_expired"];
  }
  EXPECT_EQ(expired, 1U);
  EXPECT_EQ(snapshot_files(tier), 0U);
}

// The budget evicts the least recently used snapshot first (a release marks use), skips
// pinned ones, and refuses the write when only pinned ones are left.
TEST(DiskTier, FitEvictsOldestFirstAndSkipsPinned) {
  TempFolder tmp;
  Clocked clock;
  // One 300-token snapshot takes a 4096-byte block file... and the snapshot file; room for two.
  Tier probe(clock.with(settings(tmp.path / "probe")), kGeometry);
  write(probe, tokens(300, 60), 1);
  ASSERT_EQ(wait_done(probe, 1).size(), 1U);
  const std::uint64_t one = probe.total();
  Tier tier(clock.with(settings(tmp.path, 2 * one)), kGeometry);
  const Ids a = tokens(300, 61);
  const Ids b = tokens(300, 62);
  write(tier, a, 1);
  ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  *clock.now = 1001;
  write(tier, b, 2);
  ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  auto sa = found(tier, a);
  ASSERT_TRUE(sa && tier.acquire(sa));
  *clock.now = 1002;
  tier.release(sa, true);  // a is now the more recently used
  const Ids c = tokens(300, 63);
  write(tier, c, 3);
  ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  EXPECT_NE(found(tier, a), nullptr);
  EXPECT_EQ(found(tier, b), nullptr);  // the oldest went
  EXPECT_EQ(tier.statistics()["disk_evicted"], 1U);
  // Both left pinned: nothing can make room.
  auto pa = found(tier, a);
  auto pc = found(tier, c);
  ASSERT_TRUE(pa && pc && tier.acquire(pa) && tier.acquire(pc));
  write(tier, tokens(300, 64), 4);
  auto done = wait_done(tier, 1);
  ASSERT_EQ(done.size(), 1U);
  EXPECT_FALSE(done[0].second);
  EXPECT_EQ(tier.statistics()["disk_full"], 1U);
  EXPECT_EQ(tier.statistics()["disk_evicted"], 1U);
  EXPECT_EQ(snapshot_files(tier), 2U);
  tier.release(pa, false);
  tier.release(pc, false);
}

// A file replaced behind the tier by one with another header is refused when read.
TEST(DiskTier, AReplacedFileIsADiskSnapshotChanged) {
  TempFolder tmp;
  Tier tier(settings(tmp.path), kGeometry);
  const Ids a = tokens(300, 65);
  const Ids b = tokens(301, 65);
  write(tier, a, 1);
  write(tier, b, 2);
  ASSERT_EQ(wait_done(tier, 2).size(), 2U);
  auto sa = found(tier, a);
  auto sb = found(tier, b);
  ASSERT_TRUE(sa && sb);
  fs::copy_file(sb->path, sa->path, fs::copy_options::overwrite_existing);
  try {
    tier.keys(sa);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "disk snapshot changed");
  }
}

// Related snapshots come most shared blocks first, then most recently used, then in the
// order the tier came to know them.
TEST(DiskTier, RelatedSortsBySharedBlocksThenUseThenAge) {
  TempFolder tmp;
  Clocked clock;
  Tier tier(clock.with(settings(tmp.path)), kGeometry);
  const Ids prompt = tokens(1100, 70);  // four blocks
  auto head = [&](std::size_t n, std::int64_t seed) {
    Ids ids(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(n));
    Ids more = tokens(300, seed);
    ids.insert(ids.end(), more.begin(), more.end());
    return ids;
  };
  // shared blocks: one, three, two, two (used later), two (written later, same use)
  const std::vector<Ids> written = {head(256, 71), head(768, 72), head(512, 73), head(512, 74),
                                    head(512, 75)};
  for (std::size_t i = 0; i < written.size(); ++i) {
    *clock.now = i == 3 ? 1500 : 1000;
    write(tier, written[i], i);
    ASSERT_EQ(wait_done(tier, 1).size(), 1U);
  }
  const auto chain = block_keys(prompt, 4, 256, 0, "");
  auto related = tier.related(chain, "", 0, 10);
  ASSERT_EQ(related.size(), 5U);
  const std::vector<std::size_t> order = {1, 3, 2, 4, 0};
  for (std::size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(related[i]->length, written[order[i]].size()) << i;
  for (std::size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(related[i]->name, digest(written[order[i]], "")) << i;
  EXPECT_EQ(tier.related(chain, "", 0, 2).size(), 2U);
}

}  // namespace
}  // namespace vorn::engine::disk
