// The forward-compatibility package: our ar reader on hand-made archives, data members in
// each compression, the flat unpack against hostile entries, the probe's answer and its
// verdict, the recorded outcome, and whole installs with a stand-in engine.

#include "manager/compat.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::ai::compat {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// One ar member: a 60-byte header, the data, a padding byte after odd data.
std::string ar_member(const std::string& name, const std::string& data,
                      const std::string& size_field = "") {
  std::string h = pad(name, 16) + pad("0", 12) + pad("0", 6) + pad("0", 6) + pad("100644", 8) +
                  pad(size_field.empty() ? std::to_string(data.size()) : size_field, 10) + "`\n";
  std::string out = h + data;
  if (data.size() % 2 == 1) out += '\n';
  return out;
}

struct Entry {
  std::string path;
  char kind;  // 'f' file, 'l' symbolic link, 'd' folder, 'h' hard link
  std::string data;  // content, or the link's target
};

// A tar (compressed with "xz", "gzip" or nothing) holding the entries, made by libarchive.
std::string make_tar(const std::vector<Entry>& entries, const std::string& filter = "") {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (filter == "xz") {
    archive_write_add_filter_xz(a);
    archive_write_set_filter_option(a, "xz", "compression-level", "0");
  }
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, 0644);
    if (e.kind == 'f') {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    } else if (e.kind == 'l') {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
    } else if (e.kind == 'h') {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.data.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    }
    archive_write_header(a, en);
    if (e.kind == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string make_deb(const std::string& data_name, const std::string& data) {
  return "!<arch>\n" + ar_member("debian-binary", "2.0\n") +
         ar_member("control.tar.gz", make_tar({{"./control", 'f', "Package: x\n"}}, "gzip")) +
         ar_member(data_name, data);
}

class Tmp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("compat-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using ArTest = Tmp;

TEST_F(ArTest, EdgeCases) {
  const auto deb = dir_ / "x.deb";
  struct Case {
    std::string bytes;
    std::string error;  // empty: read fine
    size_t members;
  };
  const std::string magic = "!<arch>\n";
  const Case cases[] = {
      {magic + std::string(59, 'x'), "", 0},                    // 67 bytes: no members
      {magic + ar_member("data.tar.xz/", "abcd"), "", 1},       // a trailing slash goes
      {magic + ar_member("a", "abc") + ar_member("b", "de"), "", 2},  // odd size pads one byte
      {magic + ar_member("a", std::string(12, 'x'), "+12"), "", 1},
      {magic + ar_member("a", std::string(12, 'x'), "-12"), "a damaged .deb", 0},
      {magic + ar_member("a", std::string(12, 'x'), "12a"), "a damaged .deb", 0},
      {magic + ar_member("a", std::string(12, 'x'), "+"), "a damaged .deb", 0},
      {magic + ar_member("a", std::string(12, 'x'), " "), "a damaged .deb", 0},
      {magic + ar_member("a", std::string(12, 'x'), "99999999999999999999"), "a damaged .deb", 0},
      // A size that would wrap the next offset round to the start of the file.
      {magic + ar_member("a", std::string(12, 'x'), "18446744073709551556"), "a damaged .deb", 0},
      {magic + ar_member("a", std::string(12, 'x'), "13"), "a damaged .deb", 0},  // past the end
      {"!<arch>x" + std::string(80, ' '), "not a .deb (ar) archive", 0},
  };
  for (const auto& c : cases) {
    write_file(deb, c.bytes);
    const auto r = read_ar(deb);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.failure().message;
      EXPECT_EQ(r->size(), c.members);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().message, c.error);
    }
  }
  write_file(deb, magic + ar_member("data.tar.xz/", "abcd"));
  EXPECT_EQ((*read_ar(deb))[0].name, "data.tar.xz");
  write_file(deb, magic + ar_member("a", "abc") + ar_member("b", "de"));
  const auto two = *read_ar(deb);
  EXPECT_EQ(two[1].offset, 8u + 60 + 3 + 1 + 60);
  EXPECT_EQ(two[1].size, 2u);
  write_file(deb, "!<ar");
  EXPECT_FALSE(read_ar(deb).ok());
}

using DataTest = Tmp;

TEST_F(DataTest, EachCompressionGivesTheSameTar) {
  const auto tar = make_tar({{"./compat/libcuda.so.1", 'f', std::string(100000, 'q')}});
  for (const char* kind : {"xz", "gzip", ""}) {
    const std::string name = std::string("data.tar") + (kind[0] == 'x' ? ".xz" : kind[0] == 'g' ? ".gz" : "");
    write_file(dir_ / "p.deb", make_deb(name, make_tar({{"./compat/libcuda.so.1", 'f',
                                                         std::string(100000, 'q')}},
                                                       kind)));
    const auto members = *read_ar(dir_ / "p.deb");
    ASSERT_EQ(members.size(), 3u);
    ASSERT_TRUE(extract_data(dir_ / "p.deb", members[2], dir_ / "out.tar").ok()) << name;
    EXPECT_EQ(read_all(dir_ / "out.tar"), tar) << name;
  }
  write_file(dir_ / "z.deb", make_deb("data.tar.zst", "(zstd bytes)"));
  write_file(dir_ / "out.tar", "left over");
  const auto z = extract_data(dir_ / "z.deb", (*read_ar(dir_ / "z.deb"))[2], dir_ / "out.tar");
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.failure().message,
            "the .deb's data.tar.zst has a compression this installer does not read");
  EXPECT_FALSE(fs::exists(dir_ / "out.tar"));
  // Damaged xz data.
  write_file(dir_ / "bad.deb", make_deb("data.tar.xz", "\xfd" "7zXZ broken"));
  const auto bad = extract_data(dir_ / "bad.deb", (*read_ar(dir_ / "bad.deb"))[2], dir_ / "out.tar");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.failure().message.rfind("data.tar.xz: ", 0), 0u);
  // A gzip member cut short.
  auto gz = make_tar({{"./compat/f", 'f', std::string(50000, 'r')}}, "gzip");
  write_file(dir_ / "cut.deb", make_deb("data.tar.gz", gz.substr(0, gz.size() / 2)));
  EXPECT_FALSE(extract_data(dir_ / "cut.deb", (*read_ar(dir_ / "cut.deb"))[2], dir_ / "out.tar").ok());
}

using UnpackTest = Tmp;

TEST_F(UnpackTest, FlatAndOnlyUnderCompat) {
  write_file(dir_ / "t.tar",
             make_tar({{"./usr/local/cuda-13.0/compat/", 'd', ""},
                       {"./usr/local/cuda-13.0/compat/libcuda.so.1.580", 'f', "LIB"},
                       {"./usr/local/cuda-13.0/compat/libcuda.so.1", 'l', "libcuda.so.1.580"},
                       {"./usr/local/cuda-13.0/compat/lib/libextra.so", 'f', "EXTRA"},
                       {"./usr/share/doc/readme", 'f', "DOC"},
                       {"./usr/local/cuda-13.0/compat/hard", 'h', "usr/share/doc/readme"},
                       {"./usr/local/cuda-13.0/compat/..", 'f', "dots"}}));
  const auto files = unpack(dir_ / "t.tar", dir_ / "out");
  ASSERT_TRUE(files.ok()) << files.failure().message;
  EXPECT_EQ(*files, 2u);
  EXPECT_EQ(read_all(dir_ / "out" / "libcuda.so.1"), "LIB");
  EXPECT_EQ(fs::read_symlink(dir_ / "out" / "libcuda.so.1"), "libcuda.so.1.580");
  EXPECT_EQ(read_all(dir_ / "out" / "libextra.so"), "EXTRA");
  EXPECT_FALSE(fs::exists(dir_ / "out" / "readme"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "hard"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out" / "libextra.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UnpackTest, HostileLinksNeverLeadOut) {
  const auto victim = dir_ / "victim";
  write_file(victim, "precious");
  fs::create_directories(dir_ / "a" / "b");
  const auto out = dir_ / "a" / "b" / "out";
  write_file(dir_ / "t.tar",
             make_tar({{"compat/libx.so", 'l', "../../../victim"},
                       {"compat/sub/libx.so", 'f', "overwritten?"},
                       {"compat/abs.so", 'l', "/etc/passwd"},
                       {"compat/c.so", 'f', "C"},
                       {"compat/b.so", 'l', "c.so"},
                       {"compat/again/b.so", 'f', "B"}}));
  const auto files = unpack(dir_ / "t.tar", out);
  ASSERT_TRUE(files.ok()) << files.failure().message;
  EXPECT_EQ(read_all(victim), "precious");
  EXPECT_EQ(read_all(out / "libx.so"), "overwritten?");
  EXPECT_FALSE(fs::is_symlink(out / "libx.so"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "abs.so")));
  // The later file replaced the link instead of writing through it to c.so.
  EXPECT_FALSE(fs::is_symlink(out / "b.so"));
  EXPECT_EQ(read_all(out / "b.so"), "B");
  EXPECT_EQ(read_all(out / "c.so"), "C");
}

TEST(Probe, Answers) {
  const fs::path engine = "/opt/engine/vorn-engine";
  struct Case {
    system_tools::Captured run;
    std::string want;  // compact JSON
  };
  auto ran = [](std::string out, std::string err, int status) {
    system_tools::Captured c;
    c.started = true;
    c.out = std::move(out);
    c.err = std::move(err);
    c.wait_status = status;
    return c;
  };
  system_tools::Captured not_started;
  not_started.start_error = ENOENT;
  system_tools::Captured late;
  late.started = true;
  late.timed_out = true;
  // 299 ASCII bytes then "é": the 300-byte cut lands inside the "é" and moves past it.
  const std::string long_err = "é" + std::string(299, 'e');
  const Case cases[] = {
      {not_started, R"j({"error":"/opt/engine/vorn-engine: No such file or directory (os error 2)"})j"},
      {late, R"({"error":"cuda-probe did not finish in 120 s"})"},
      {ran("noise\n{\"rc\":0,\"version\":13000,\"library\":\"/x\"}\r\n", "", 0),
       R"({"rc":0,"version":13000,"library":"/x"})"},
      {ran("null\n", "ignored", 0), "{}"},
      {ran("{\"rc\":1}\n[1,2]\n", "  boom \n", 256), R"({"error":"boom"})"},
      {ran("\"text\"", "", 256), R"({"error":"exit exit status: 1"})"},
      {ran("", "", 9), R"j({"error":"exit signal: 9 (SIGKILL)"})j"},
      {ran("not json", long_err, 256), "{\"error\":\"" + std::string(299, 'e') + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_answer(c.run, engine).dump(), c.want);
}

using JudgeTest = Tmp;

TEST_F(JudgeTest, Verdicts) {
  const auto folder = dir_ / "13.0";
  fs::create_directories(folder);
  write_file(folder / "libcuda.so.1", "x");
  write_file(dir_ / "system-libcuda.so.1", "x");
  const std::string inside = (folder / "libcuda.so.1").string();
  const std::string outside = (dir_ / "system-libcuda.so.1").string();
  struct Case {
    std::string answer;
    const char* message;  // nullptr: works
  };
  const Case cases[] = {
      {R"({"rc":0,"version":13000,"library":")" + inside + "\"}", nullptr},
      {R"({"rc":0,"version":12080,"library":")" + inside + "\"}",
       "the libraries did not load from their folder"},
      {R"({"rc":0,"version":13000,"library":")" + outside + "\"}",
       "the libraries did not load from their folder"},
      {R"({"rc":0,"version":13000.0,"library":")" + inside + "\"}",
       "the libraries did not load from their folder"},
      {R"({"rc":803})", "the kernel driver is not one cuda-compat supports "
                        "(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH)"},
      {R"({"rc":804})", "forward compatibility is not supported on this GPU "
                        "(CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE)"},
      {R"({"rc":-3})", "cuInit returned -3"},
      {R"({})", "cuInit returned -1"},
      {R"({"rc":9223372036854775808})", "cuInit returned -1"},
      {R"({"rc":"0"})", "cuInit returned -1"},
      {R"({"rc":100,"error":""})", ""},
      {R"({"rc":0,"version":13000,"library":")" + inside + R"(","error":"ignored"})", nullptr},
  };
  for (const auto& c : cases) {
    const auto outcome = judge(json::Ordered::parse(c.answer), folder);
    if (c.message == nullptr) {
      EXPECT_TRUE(std::holds_alternative<Works>(outcome)) << c.answer;
    } else {
      ASSERT_TRUE(std::holds_alternative<Fails>(outcome)) << c.answer;
      EXPECT_EQ(std::get<Fails>(outcome).message, c.message);
    }
  }
}

class InstallTest : public Tmp {
 protected:
  void SetUp() override {
    Tmp::SetUp();
    home_ = dir_ / "home";
    fs::create_directories(home_);
    // A stand-in engine: answers like cuda-probe, loading "libcuda" from the first folder of
    // LD_LIBRARY_PATH; FAKE_PROBE picks the answer.
    engine_ = dir_ / "engine";
    write_file(engine_,
               "#!/bin/sh\n[ \"$1\" = cuda-probe ] || exit 64\n"
               "lib=\"${LD_LIBRARY_PATH%%:*}/libcuda.so.1\"\n"
               "case \"$FAKE_PROBE\" in\n"
               "  old) printf '{\"rc\":0,\"version\":12080,\"library\":\"%s\"}\\n' \"$lib\" ;;\n"
               "  silent) exit 1 ;;\n"
               "  *) printf 'probing\\n{\"rc\":0,\"version\":13000,\"library\":\"%s\",\"ld\":\"%s\"}\\n' "
               "\"$lib\" \"$LD_LIBRARY_PATH\" ;;\n"
               "esac\n");
    fs::permissions(engine_, fs::perms::owner_all);
  }
  Fetch copy_of(const std::string& deb_bytes) {
    return [this, deb_bytes](const CompatSpec&, const fs::path& target) -> Status {
      fetched_ = target;
      write_file(target, deb_bytes);
      return done();
    };
  }
  CompatSpec spec(const std::string& cuda = "13.0") {
    return CompatSpec{"https://example.invalid/cuda-compat.deb", std::string(64, 'a'), 1234, cuda};
  }
  std::string good_deb() {
    static const std::string kDeb = make_deb("data.tar.xz",
                    make_tar({{"./usr/local/cuda-13.0/compat/libcuda.so.1.580.65", 'f', "ELF"},
                              {"./usr/local/cuda-13.0/compat/libcuda.so.1", 'l',
                               "libcuda.so.1.580.65"}},
                             "xz"));
    return kDeb;
  }
  fs::path home_;
  fs::path engine_;
  fs::path fetched_;
};

TEST_F(InstallTest, WorksAndIsRecorded) {
  testing::internal::CaptureStdout();
  const auto r = install(home_, spec(), engine_, "/opt/engine/lib", copy_of(good_deb()));
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.failure().message;
  EXPECT_TRUE(std::holds_alternative<Works>(*r));
  const auto folder = home_ / "compat" / "13.0";
  EXPECT_EQ(fetched_, home_ / "compat" / "cuda-compat-13.0.deb");
  EXPECT_FALSE(fs::exists(fetched_));
  EXPECT_FALSE(fs::exists(home_ / "compat" / ".13.0.new"));
  EXPECT_FALSE(fs::exists(home_ / "compat" / ".13.0.data.tar"));
  const std::string lib = (folder / "libcuda.so.1").string();
  EXPECT_EQ(read_all(folder / "ok.json"),
            "{\"rc\":0,\"version\":13000,\"library\":\"" + lib + "\",\"ld\":\"" +
                folder.string() + ":/opt/engine/lib\",\"sha256\":\"" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(out, "• Downloading NVIDIA's CUDA 13.0 forward compatibility libraries (0 MB)\n"
                 "✓ CUDA 13.0 runs with this driver through " + folder.string() + "\n");
  EXPECT_TRUE(std::holds_alternative<Works>(*recorded_result(home_, spec())));
  auto other = spec();
  other.sha256 = std::string(64, 'b');
  EXPECT_FALSE(recorded_result(home_, other).has_value());
}

TEST_F(InstallTest, FailsAndIsRecorded) {
  ::setenv("FAKE_PROBE", "old", 1);
  testing::internal::CaptureStdout();
  const auto r = install(home_, spec(), engine_, "", copy_of(good_deb()));
  testing::internal::GetCapturedStdout();
  ::setenv("FAKE_PROBE", "silent", 1);
  testing::internal::CaptureStdout();
  const auto silent = install(home_, spec("12.9"), engine_, "", copy_of(good_deb()));
  testing::internal::GetCapturedStdout();
  ::unsetenv("FAKE_PROBE");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<Fails>(*r).message, "the libraries did not load from their folder");
  const auto folder = home_ / "compat" / "13.0";
  EXPECT_FALSE(fs::exists(folder / "ok.json"));
  EXPECT_EQ(read_all(folder / "failed.json"),
            "{\"rc\":0,\"version\":12080,\"library\":\"" + (folder / "libcuda.so.1").string() +
                "\",\"sha256\":\"" + std::string(64, 'a') +
                "\",\"error\":\"the libraries did not load from their folder\"}");
  const auto recorded = recorded_result(home_, spec());
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(std::get<Fails>(*recorded).message, "the libraries did not load from their folder");
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(std::get<Fails>(*silent).message, "exit exit status: 1");
}

TEST_F(InstallTest, RefusedPackages) {
  struct Case {
    std::string deb;
    std::string message;
  };
  const Case cases[] = {
      {"!<arch>\n" + std::string(59, ' '), "the .deb has no data.tar"},
      {make_deb("data.tar.zst", "zz"),
       "the .deb's data.tar.zst has a compression this installer does not read"},
      // A member name is shown without its terminal controls.
      {make_deb("data.tar\x1b[2J\x07", "zz"),
       "the .deb's data.tar\xEF\xBF\xBD[2J\xEF\xBF\xBD has a compression this installer does not read"},
      {make_deb("data.tar.xz", make_tar({{"./compat/libcuda.so.1", 'l', "elsewhere"}}, "xz")),
       "the package holds no compat/libcuda.so.1"},
      {make_deb("data.tar", make_tar({{"./compat/libother.so", 'f', "x"}})),
       "the package holds no compat/libcuda.so.1"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const auto r = install(home_, spec(), engine_, "", copy_of(c.deb));
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().message, c.message);
    EXPECT_FALSE(fs::exists(home_ / "compat" / ".13.0.data.tar"));
  }
}

TEST_F(InstallTest, CudaNameThatLeadsOutIsRefused) {
  write_file(dir_ / "keep", "kept");
  for (const char* cuda : {"../x", "..", "a/b", "../../keep"}) {
    testing::internal::CaptureStdout();
    const auto r = install(home_, spec(cuda), engine_, "", copy_of(good_deb()));
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().message,
              std::string("a bad CUDA version in the catalog: \"") + cuda + "\"");
    EXPECT_FALSE(recorded_result(home_, spec(cuda)).has_value());
  }
  EXPECT_EQ(read_all(dir_ / "keep"), "kept");
  EXPECT_FALSE(fs::exists(home_ / "compat"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_EQ(*package_folder(home_, spec("")), home_ / "compat" / "cuda");
}

}  // namespace
}  // namespace vorn::ai::compat
