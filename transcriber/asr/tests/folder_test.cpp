// The tools' bundle folder reader: sizes and digests of the parts, and part indexes that
// the recogniser's 32-bit records cannot hold.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/blake3/blake3.hpp"
#include "transcriber/asr/tools/folder.hpp"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "asr_folder_XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// A folder of one 8-byte part holding two floats, described with the given byte count
// and the tensor's part index.
void make_folder(const TempFolder& t, const std::string& bytes, const std::string& part) {
  const std::string blob(8, '\0');
  t.write("model.bin", blob);
  const std::vector<std::uint8_t> raw(blob.begin(), blob.end());
  t.write("manifest.json",
          R"({"format": 1, "model": {"repo": "r", "revision": "1", "profile": "p"},
              "parts": [{"file": "model.bin", "bytes": )" +
              bytes + R"(, "blake3": ")" + vorn::blake3::hex_digest(raw) + R"("}],
              "tensors": {"x": {"dtype": "f32", "shape": [2], "part": )" +
              part + R"(, "offset": 0}}})");
}

std::string error_of(const fs::path& p) {
  try {
    vorn::asr::tools::read_folder(p.string());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(Folder, ReadsAWellFormedFolder) {
  TempFolder t;
  make_folder(t, "8", "0");
  const auto f = vorn::asr::tools::read_folder(t.path.string());
  ASSERT_EQ(f.parts.size(), 1u);
  EXPECT_EQ(f.part_records[0].size, 8u);
  ASSERT_EQ(f.tensors.size(), 1u);
  EXPECT_EQ(f.tensors[0].part, 0u);
}

TEST(Folder, RefusesBadPartsAndIndexes) {
  struct Case {
    std::string bytes, part, error;
  } cases[] = {
      // 2^32 would become part 0 if cut to 32 bits.
      {"8", "4294967296", "x: part index 4294967296 does not fit in 32 bits"},
      {"8", "18446744073709551615", "x: part index 18446744073709551615 does not fit in 32 bits"},
      {"9", "0", "format: model.bin: 8 bytes on disk, the manifest says 9"},
      {"7", "0", "format: model.bin: 8 bytes on disk, the manifest says 7"},
  };
  for (const auto& c : cases) {
    TempFolder t;
    make_folder(t, c.bytes, c.part);
    EXPECT_EQ(error_of(t.path), c.error) << c.bytes << " " << c.part;
  }
  // The largest 32-bit index passes the reader; the recogniser refuses it at open.
  TempFolder t;
  make_folder(t, "8", "4294967295");
  EXPECT_EQ(vorn::asr::tools::read_folder(t.path.string()).tensors[0].part, 4294967295u);
}

// The tools read a folder the way the recogniser's bundle reader does: parts are plain
// files in the folder, never links, FIFOs or devices.
TEST(Folder, RefusesLinkedAndSpecialParts) {
  TempFolder t;
  make_folder(t, "8", "0");
  fs::rename(t.path / "model.bin", t.path / "real.bin");
  fs::create_symlink("real.bin", t.path / "model.bin");
  EXPECT_EQ(error_of(t.path), "format: model.bin: not a regular file");
  fs::remove(t.path / "model.bin");
  ASSERT_EQ(::mkfifo((t.path / "model.bin").c_str(), 0600), 0);
  EXPECT_EQ(error_of(t.path), "format: model.bin: not a regular file");
  fs::remove(t.path / "model.bin");
  fs::remove(t.path / "manifest.json");
  fs::create_symlink("/dev/zero", t.path / "manifest.json");
  EXPECT_EQ(error_of(t.path),
            "format: " + (t.path / "manifest.json").string() + ": not a regular file");
}

}  // namespace
