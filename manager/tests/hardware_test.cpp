// Machine detection over fixture trees of real-looking machines, and the parsers and texts
// of the machine record, checked against values worked out by hand from the fixtures.

#include "manager/failure.hpp"
#include "manager/hardware.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::ai::hardware {
namespace {

namespace fs = std::filesystem;

const fs::path kMachines = fs::path(VORN_MANAGER_FIXTURES) / "machines";
constexpr uint64_t kMib = 1048576;

System fixture(const std::string& name, const std::string& release = "5.15.0-105-generic") {
  System s;
  s.root = kMachines / name;
  s.path = (kMachines / name / "bin").string();
  s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.uname = [release]() -> std::optional<KernelNames> { return KernelNames{"x86_64", release}; };
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Detect, UbuntuWithTwoH100) {
  const auto log = fs::temp_directory_path() / ("smi-" + std::to_string(::getpid()) + ".log");
  fs::remove(log);
  ::setenv("FAKE_SMI_LOG", log.c_str(), 1);
  const auto m = detect("/", fixture("ubuntu-h100"));
  ::unsetenv("FAKE_SMI_LOG");

  EXPECT_EQ(m.os, "linux");
  EXPECT_EQ(m.arch, "x86_64");
  EXPECT_EQ(m.kernel, "5.15.0-105-generic");
  EXPECT_EQ(m.name, "Ubuntu 22.04.4 LTS");
  EXPECT_EQ(m.distro, "ubuntu");
  EXPECT_EQ(m.distro_version, "22.04");
  EXPECT_EQ(m.cpu, "Intel(R) Xeon(R) Platinum 8480+");
  EXPECT_EQ(m.cpu_flags, (std::set<std::string>{"fpu", "vme", "sse", "sse2", "avx", "avx2", "fma",
                                                 "avx512f", "amx_tile"}));
  EXPECT_EQ(m.memory, 2113249280ull * 1024);
  EXPECT_EQ(m.glibc, "2.35");
  EXPECT_TRUE(m.apt_get);
  EXPECT_FALSE(m.dnf);
  EXPECT_TRUE(m.nvidia_on_pci);
  EXPECT_FALSE(m.container);
  ASSERT_EQ(m.gpus.size(), 2u);
  EXPECT_EQ(m.gpus[0], (Gpu{0, "NVIDIA H100 80GB HBM3", "GPU-3f1c2a8e-5b9d-4c1e-9a2f-0d6e7b8c9a01",
                            81559 * kMib, 1024 * kMib, 90}));
  EXPECT_EQ(m.gpus[1], (Gpu{1, "NVIDIA H100 80GB HBM3", "GPU-7a2b3c4d-1e2f-4a5b-8c9d-0e1f2a3b4c5d",
                            81559 * kMib, 3072 * kMib, 90}));
  EXPECT_EQ(m.driver, "550.90.07");
  EXPECT_EQ(m.cuda, "12.4");
  // The argument words nvidia-smi was given, one run a line (printf's "%s|" prints one "|"
  // for a run without arguments).
  EXPECT_EQ(read_all(log),
            "--query-gpu=index,name,memory.total,memory.used,compute_cap,driver_version,uuid|"
            "--format=csv,noheader,nounits|\n|\n");
  fs::remove(log);

  EXPECT_EQ(describe(m), (std::vector<std::string>{
                             "Ubuntu 22.04.4 LTS · x86_64",
                             "Intel(R) Xeon(R) Platinum 8480+ · 2015 GB RAM",
                             "GPU 0: NVIDIA H100 80GB HBM3 · 80 GB · compute capability 9.0",
                             "GPU 1: NVIDIA H100 80GB HBM3 · 80 GB · compute capability 9.0 "
                             "(3.0 GB in use)",
                             "NVIDIA driver 550.90.07 · CUDA 12.4",
                         }));
}

TEST(Detect, RockyWithAnL40sOnTheBusAndNoDriver) {
  const auto m = detect("/", fixture("rocky-l40s", "5.14.0-427.13.1.el9_4.x86_64"));
  EXPECT_EQ(m.name, "Rocky Linux 9.4 (Blue Onyx)");
  EXPECT_EQ(m.distro, "rocky");
  EXPECT_EQ(m.distro_version, "9.4");
  EXPECT_EQ(m.glibc, "2.34");
  EXPECT_TRUE(m.dnf);
  EXPECT_FALSE(m.apt_get);
  EXPECT_TRUE(m.nvidia_on_pci);
  EXPECT_TRUE(m.gpus.empty());
  EXPECT_EQ(m.driver, "");
  EXPECT_EQ(m.memory, 395881060ull * 1024);
  EXPECT_EQ(describe(m), (std::vector<std::string>{
                             "Rocky Linux 9.4 (Blue Onyx) · x86_64",
                             "AMD EPYC 9354 32-Core Processor · 378 GB RAM",
                             "NVIDIA GPU on the PCI bus, but no working driver",
                         }));
}

TEST(Detect, AlpineContainer) {
  const auto m = detect("/", fixture("alpine-container"));
  EXPECT_EQ(m.name, "Alpine Linux v3.20");
  EXPECT_EQ(m.distro, "alpine");
  EXPECT_EQ(m.distro_version, "");
  EXPECT_EQ(m.glibc, "");  // getconf fails and ldd speaks on standard error only
  EXPECT_EQ(m.memory, 0u);
  EXPECT_TRUE(m.container);
  EXPECT_FALSE(m.nvidia_on_pci);
  EXPECT_TRUE(m.gpus.empty());  // a message, not a table
  EXPECT_EQ(m.driver, "");
  EXPECT_EQ(m.cuda, "");
  EXPECT_EQ(m.cpu_flags, (std::set<std::string>{"fpu", "sse", "avx2", "fma"}));
  EXPECT_EQ(describe(m), (std::vector<std::string>{
                             "Alpine Linux v3.20 · x86_64",
                             "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz · 0 MB RAM",
                             "In a container (the NVIDIA driver is the host's)",
                         }));
}

TEST(Detect, Debian12) {
  const auto m = detect("/", fixture("debian12", "6.1.0-28-amd64"));
  EXPECT_EQ(m.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(m.distro, "debian");
  EXPECT_EQ(m.distro_version, "12");
  EXPECT_EQ(m.glibc, "2.36");
  EXPECT_TRUE(m.apt_get);
  EXPECT_FALSE(m.nvidia_on_pci);
  EXPECT_FALSE(m.container);
  EXPECT_TRUE(m.cpu_flags.count("avx2"));
  EXPECT_EQ(m.cpu, "AMD EPYC");
}

TEST(Detect, UnameFailureFallsBackToTheBuild) {
  auto s = fixture("debian12");
  s.uname = []() -> std::optional<KernelNames> { return std::nullopt; };
  const auto m = detect("/", s);
  EXPECT_EQ(m.arch, build_arch());
  EXPECT_EQ(m.kernel, "");
}

TEST(Detect, EmptyRootLeavesEveryFactEmpty) {
  const auto empty = fs::temp_directory_path() / ("empty-root-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  System s;
  s.root = empty;
  s.path = empty.string();
  s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.uname = []() -> std::optional<KernelNames> { return KernelNames{"x86_64", "6.0"}; };
  const auto m = detect("/", s);
  EXPECT_EQ(m.name, "Linux");
  EXPECT_EQ(m.distro, "");
  EXPECT_EQ(m.cpu, "");
  EXPECT_EQ(m.memory, 0u);
  EXPECT_EQ(m.glibc, "");
  EXPECT_FALSE(m.nvidia_on_pci);
  EXPECT_FALSE(m.container);
  EXPECT_FALSE(m.apt_get);
  EXPECT_EQ(describe(m), (std::vector<std::string>{"Linux · x86_64", "CPU · 0 MB RAM"}));
  fs::remove_all(empty);
}

TEST(Detect, HangingNvidiaSmiLeavesTheGpusOut) {
  const auto root = fs::temp_directory_path() / ("hang-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "nvidia-smi") << "#!/bin/sh\nexec /bin/sleep 1000\n";
  fs::permissions(root / "bin" / "nvidia-smi", fs::perms::owner_all);
  System s;
  s.root = root;
  s.path = (root / "bin").string();
  s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.smi_seconds = 1;
  Machine m;
  m.driver = "kept";
  m.cuda = "11.0";
  query_gpus(m, s);
  EXPECT_TRUE(m.gpus.empty());
  EXPECT_EQ(m.driver, "kept");  // no GPU read: the driver stays as it was
  EXPECT_EQ(m.cuda, "");        // the CUDA version is stored even when empty
  fs::remove_all(root);
}

TEST(Parsers, OsRelease) {
  const auto v = parse_os_release(
      "ID=Ubuntu\r\nPRETTY_NAME='Quoted Name'\n  VERSION_ID=  \nnot a pair\nID=\"\"debian\"\"\n"
      "X=a=b\n");
  std::map<std::string, std::string> m(v.begin(), v.end());
  EXPECT_EQ(m["ID"], "debian");  // a later line replaces, every quote stripped
  EXPECT_EQ(m["PRETTY_NAME"], "Quoted Name");
  EXPECT_EQ(m["VERSION_ID"], "");
  EXPECT_EQ(m["X"], "a=b");
  EXPECT_EQ(m.count("not a pair"), 0u);
}

TEST(Parsers, Glibc) {
  struct Case {
    const char* getconf;
    const char* ldd;
    const char* want;
  };
  const Case cases[] = {
      {"glibc 2.39\n", "", "2.39"},
      {"  glibc 2.35  \n", "", "2.35"},
      {"GLIBC 2.35", "ldd (Ubuntu GLIBC 2.35-0ubuntu3.8) 2.35\nmore", "2.35"},
      {"", "ldd (GNU libc) 2.35-0ubuntu3\n", "2.35-0ubuntu3"},
      {"", "ldd (Debian GLIBC 2.36-9) stable\n", ""},  // last word without a digit
      {"", "musl libc (x86_64)\n", ""},
      {"", "", ""},
      {"glibc", "ldd (GNU libc) 2.31\n", "2.31"},  // "glibc" alone is not the getconf form
  };
  for (const auto& c : cases) EXPECT_EQ(glibc_from(c.getconf, c.ldd), c.want) << c.ldd;
}

TEST(Parsers, GpuTable) {
  const auto t = parse_gpu_table(
      "0, NVIDIA L40S, [N/A], [N/A], 8.9, 575.57.08, GPU-aa\r\n"
      "x, skipped, 1, 1, 1.0, 1.0, GPU-bb\n"
      "+3, A100, 40960.9, 12.2, 8, 575.57.08, \n"
      "short, line\n"
      "4, B, 1, 1, 12.x, d, u\n");
  ASSERT_EQ(t.gpus.size(), 3u);
  EXPECT_EQ(t.gpus[0].memory_total, 0u);
  EXPECT_EQ(t.gpus[0].cc, 89u);
  EXPECT_EQ(t.gpus[1].index, 3u);
  EXPECT_EQ(t.gpus[1].memory_total, 40960 * kMib);
  EXPECT_EQ(t.gpus[1].memory_used, 12 * kMib);
  EXPECT_EQ(t.gpus[1].cc, 80u);  // no "." gives a minor of 0
  EXPECT_EQ(t.gpus[1].uuid, "");
  EXPECT_EQ(t.gpus[2].cc, 120u);  // a minor that is not a number counts as 0
  EXPECT_EQ(t.driver, "575.57.08");

  const auto message = parse_gpu_table("No devices were found\n");
  EXPECT_TRUE(message.gpus.empty());
  EXPECT_FALSE(message.driver.has_value());

  EXPECT_EQ(mib_field("12.0"), 12 * kMib);
  EXPECT_EQ(mib_field("-5"), 0u);
  EXPECT_EQ(mib_field("0x10"), 0u);
  EXPECT_EQ(mib_field("1e3"), 1000 * kMib);
  EXPECT_EQ(mib_field("nan"), 0u);
}

TEST(Parsers, CudaVersion) {
  EXPECT_EQ(parse_cuda_version("| NVIDIA-SMI 535.104.05   Driver Version: 535.104.05   "
                               "CUDA Version: 12.2     |\n"),
            "12.2");
  EXPECT_EQ(parse_cuda_version("CUDA Version: 12.2|\n"), "12.2");
  EXPECT_EQ(parse_cuda_version("CUDA Version:   \n"), "");
  EXPECT_EQ(parse_cuda_version("no marker"), "");
}

TEST(Versions, OrderAndNumbers) {
  EXPECT_EQ(parse_version("535.104.05"), (std::vector<uint64_t>{535, 104, 5}));
  EXPECT_EQ(parse_version("macOS 14.5"), (std::vector<uint64_t>{14, 5}));
  EXPECT_EQ(parse_version("1.2.3.4"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(parse_version("v99999999999999999999999.1"),
            (std::vector<uint64_t>{UINT64_MAX, 1}));
  EXPECT_TRUE(parse_version("none").empty());
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"2.35", "2.35.0", true}, {"2.35.0", "2.36", true}, {"580", "580.65", true},
      {"575.57.08", "580", true}, {"580.65", "580", false}, {"", "0", true},
      {"", "", false},          {"12.10", "12.9", false}, {"2.35", "2.35", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_TRUE(version_at_least("580", "580"));
}

TEST(Texts, GlibcHintAndGenerations) {
  EXPECT_EQ(glibc_hint("2.35"),
            "This engine needs glibc 2.35 or newer: Ubuntu 22.04, Debian 12, RHEL 10 or later.");
  EXPECT_EQ(glibc_hint("2.34"),
            "This engine needs glibc 2.34 or newer: Ubuntu 22.04, Debian 12, RHEL 9 or later.");
  EXPECT_EQ(glibc_hint("2.40"), "This engine needs glibc 2.40 or newer: Debian 13 or later.");
  EXPECT_EQ(glibc_hint("2.42"), "This engine needs glibc 2.42 or newer.");
  EXPECT_EQ(generations_text({120, 90, 90, 80, 75}),
            "compute capability 7.5, Ampere (A100), Hopper (H100, H200), "
            "Blackwell RTX PRO 6000");
  EXPECT_EQ(generations_text({}), "none");
  EXPECT_EQ(generation_name(89), "Ada (L40S, RTX 40xx)");
  EXPECT_EQ(generation_name(103), "Blackwell B300");
}

TEST(Texts, DescribeMacAndUsedMemory) {
  Machine m;
  m.os = "darwin";
  m.arch = "arm64";
  m.name = "macOS 14.5";
  m.cpu = "Apple M2 Max";
  m.memory = 64ull << 30;
  EXPECT_EQ(describe(m), (std::vector<std::string>{"macOS 14.5 · arm64",
                                                   "Apple M2 Max · 64 GB unified memory"}));
  Machine l;
  l.os = "linux";
  l.arch = "x86_64";
  l.name = "Linux";
  l.gpus = {Gpu{0, "L40S", "", 46068 * kMib, 512 * kMib, 89},
            Gpu{1, "L40S", "", 46068 * kMib, 2048 * kMib, 89}};
  l.driver = "575.57.08";
  const auto lines = describe(l);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "GPU 0: L40S · 45 GB · compute capability 8.9");
  EXPECT_EQ(lines[3], "GPU 1: L40S · 45 GB · compute capability 8.9 (2.0 GB in use)");
  EXPECT_EQ(lines[4], "NVIDIA driver 575.57.08");
}

TEST(Texts, HostName) {
  EXPECT_EQ(clean_host_name("gpu-box\x01\x7f"), "gpu-box");
  EXPECT_EQ(clean_host_name("caf\xc3\xa9\xc2\x85x"), "caf\xc3\xa9x");  // U+0085 is dropped
  EXPECT_EQ(clean_host_name(""), "vorn-ai");
  EXPECT_EQ(clean_host_name("  \t"), "vorn-ai");
  EXPECT_EQ(clean_host_name(" spaced "), " spaced ");
  EXPECT_EQ(clean_host_name(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_FALSE(host_name().empty());
}

TEST(Container, EachSign) {
  const auto base = fs::temp_directory_path() / ("container-" + std::to_string(::getpid()));
  struct Case {
    const char* file;
    std::string content;
    bool want;
  };
  const Case cases[] = {
      {"/.dockerenv", "", true},
      {"/run/.containerenv", "", true},
      {"/proc/1/cgroup", "0::/kubepods/burstable/pod1\n", true},
      {"/proc/1/cgroup", "0::/system.slice/libpod-abc.scope\n", true},
      {"/proc/1/cgroup", "0::/init.scope\n", false},
      {"/proc/1/environ", std::string("A=1\0RUNPOD_POD_ID=x\0", 20), true},
      {"/proc/1/environ", std::string("A=RUNPOD_POD_ID=x\0", 18), false},
  };
  for (const auto& c : cases) {
    fs::remove_all(base);
    const auto file = fs::path(base.string() + c.file);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << c.content;
    System s;
    s.root = base;
    s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(in_container(s), c.want) << c.file << " " << c.content;
  }
  fs::remove_all(base);
  fs::create_directories(base);
  System k;
  k.root = base;
  k.env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "KUBERNETES_SERVICE_HOST") return std::string();
    return std::nullopt;
  };
  EXPECT_TRUE(in_container(k));
  fs::remove_all(base);
}

TEST(Places, OnePerFileSystemAndMoreThanAsked) {
  const auto base = fs::temp_directory_path() / ("places-" + std::to_string(::getpid()));
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  const auto free_here = free_space(base.string());
  ASSERT_GT(free_here, 0u);
  // Two folders of one file system: only the first is offered.
  auto places = roomy_places_among({(base / "a").string(), (base / "b").string()}, 0);
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0].folder, base / "a");
  // A candidate too small still claims its file system, so a later one there is not offered.
  places = roomy_places_among({(base / "a").string(), "/no/such/place", (base / "b").string()},
                              UINT64_MAX);
  EXPECT_TRUE(places.empty());
  // /dev/shm (tmpfs) is another file system and comes first when it has more room.
  if (fs::exists("/dev/shm") && ::access("/dev/shm", W_OK | X_OK) == 0) {
    places = roomy_places_among({(base / "a").string(), "/dev/shm"}, 0);
    ASSERT_EQ(places.size(), 2u);
    EXPECT_GE(places[0].free, places[1].free);
  }
  fs::remove_all(base);
}

TEST(FailureText, FromJson) {
  const auto positioned =
      Failure::from_json(jsonl::JsonError(jsonl::ErrorCode::ExpectedSomeValue, "expected value", 1, 3));
  EXPECT_EQ(positioned.message, "expected value at line 1 column 3");
  EXPECT_EQ(positioned.code, 1);
  const auto custom =
      Failure::from_json(jsonl::JsonError(jsonl::ErrorCode::Custom, "missing field `rc`", 0, 0));
  EXPECT_EQ(custom.message, "missing field `rc`");
}

TEST(Places, FreeSpaceOfAFolderNotYetMade) {
  EXPECT_EQ(existing_ancestor("/no/such/folder/below"), fs::path("/"));
  const auto tmp = fs::temp_directory_path();
  EXPECT_EQ(existing_ancestor((tmp / "not-yet" / "deeper").string()), tmp);
  EXPECT_EQ(absolute_path("/x/../y"), fs::path("/x/../y"));
}

Machine gpu_server(const std::string& driver, std::vector<Gpu> gpus, const std::string& glibc) {
  Machine m;
  m.os = "linux";
  m.arch = "x86_64";
  m.name = "Ubuntu 24.04.1 LTS";
  m.cpu = "AMD EPYC 9354";
  m.cpu_flags = {"avx2", "sse4_2"};
  m.glibc = glibc;
  m.driver = driver;
  m.gpus = std::move(gpus);
  m.nvidia_on_pci = true;
  return m;
}

EngineNeeds cuda_engine(std::vector<uint32_t> cc, std::optional<std::string> min_driver = {},
                        std::optional<std::string> glibc = {},
                        std::vector<std::string> flags = {}) {
  EngineNeeds e;
  e.name = "cuda-" + std::to_string(cc.empty() ? 0 : cc.front());
  e.os = "linux";
  e.arch = {"x86_64", "amd64"};
  e.cc = std::move(cc);
  e.min_driver = std::move(min_driver);
  e.glibc = std::move(glibc);
  e.cpu_flags = std::move(flags);
  return e;
}

Requirement req(std::string need, std::string found, bool ok, std::string hint = "",
                bool driver_row = false) {
  return Requirement{std::move(need), std::move(found), std::move(hint), ok, driver_row};
}

TEST(Requirements, LinuxRows) {
  const Gpu h100{0, "NVIDIA H100", "", 80 * 1024 * kMib, 0, 90};
  const Gpu l40s{1, "NVIDIA L40S", "", 46068 * kMib, 0, 89};
  const std::vector<EngineNeeds> engines = {
      cuda_engine({90, 100}, "580.65", "2.35", {"avx2", "fma"}), cuda_engine({120})};

  // No NVIDIA device at all: one row, whatever else is wrong.
  auto none = gpu_server("", {}, "");
  none.nvidia_on_pci = false;
  EXPECT_EQ(requirements(none, engines, std::nullopt),
            (std::vector<Requirement>{req("NVIDIA GPU", "none found", false,
                                          "vorn-ai needs an NVIDIA GPU: Hopper (H100, H200), "
                                          "Blackwell B200, Blackwell RTX PRO 6000.")}));

  // A driver older than the engine's minimum (the shorter list is older), a missing CPU flag.
  const auto rows = requirements(gpu_server("580", {h100, h100}, "2.39"), engines, std::nullopt);
  EXPECT_EQ(rows, (std::vector<Requirement>{
                      req("NVIDIA driver", "580 (needs 580.65 or newer)", false, "", true),
                      req("Supported GPU", "NVIDIA H100 (cc 9.0)", true),
                      req("glibc 2.35 or newer", "2.39", true),
                      req("CPU with AVX2, FMA", "AMD EPYC 9354", false,
                          "This engine runs part of the model on the CPU and needs these "
                          "instructions."),
                  }));
  // The same driver with a working forward-compatibility package.
  EXPECT_EQ(requirements(gpu_server("575.57.08", {h100}, "2.39"), engines, "13.0")[0],
            req("NVIDIA driver", "575.57.08 with CUDA 13.0 forward compatibility", true, "", true));

  // No engine for an L40S; GPUs sorted by their text; an old C library has no engine row.
  const auto l = requirements(gpu_server("590.1", {l40s, h100}, "2.31"),
                              {cuda_engine({89}, std::nullopt, "2.35")}, std::nullopt);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], req("NVIDIA driver", "590.1", true, "", true));
  EXPECT_EQ(l[1].found, "NVIDIA H100 (cc 9.0), NVIDIA L40S (cc 8.9)");
  EXPECT_TRUE(l[1].ok);
  EXPECT_EQ(l[2], req("glibc 2.35 or newer", "2.31", false, glibc_hint("2.35")));
  const auto unsupported =
      requirements(gpu_server("590.1", {l40s}, "2.39"), engines, std::nullopt);
  EXPECT_EQ(unsupported[1],
            req("Supported GPU", "NVIDIA L40S (cc 8.9)", false,
                "No engine for this GPU yet; this site has engines for Hopper (H100, H200), "
                "Blackwell B200, Blackwell RTX PRO 6000."));
}

TEST(Requirements, CardWithoutDriver) {
  // 580 when the catalog's engine names no minimum; a glibc row only when the C library is
  // older than every engine's (dedicated ones included).
  auto dedicated = cuda_engine({90}, std::nullopt, "2.28");
  dedicated.dedicated = true;
  const std::vector<EngineNeeds> engines = {cuda_engine({90}, std::nullopt, "2.35"), dedicated};
  auto m = gpu_server("", {}, "2.31");
  EXPECT_EQ(requirements(m, engines, std::nullopt),
            (std::vector<Requirement>{
                req("NVIDIA driver", "not installed (needs 580 or newer)", false, "", true)}));
  m.glibc = "";
  EXPECT_EQ(requirements(m, engines, std::nullopt),
            (std::vector<Requirement>{
                req("glibc 2.28 or newer", "none (not a glibc system)", false, glibc_hint("2.28")),
                req("NVIDIA driver", "not installed (needs 580 or newer)", false, "", true)}));
  EXPECT_EQ(min_driver_for(m, engines), "580");
}

TEST(Requirements, MacAndOtherPlatforms) {
  Machine mac;
  mac.os = "darwin";
  mac.arch = "arm64";
  mac.name = "macOS 12.7";
  mac.cpu = "Apple M1";
  EngineNeeds metal;
  metal.name = "vorn-metal";
  metal.os = "darwin";
  EXPECT_EQ(requirements(mac, {metal}, std::nullopt),
            (std::vector<Requirement>{
                req("Apple Silicon", "Apple M1", true),
                req("macOS 13 or newer", "macOS 12.7", false,
                    "Update macOS in System Settings, then run vorn-ai again.")}));
  mac.name = "macOS 14.5";
  EXPECT_EQ(requirements(mac, {metal}, std::nullopt).back(),
            req("Engine for this Mac", "vorn-metal", true));
  EXPECT_EQ(requirements(mac, {}, std::nullopt).back(),
            req("Engine for this Mac", "none", false, "This site has no engine for Macs yet."));
  Machine intel = mac;
  intel.arch = "x86_64";
  intel.cpu = "";
  const auto rows = requirements(intel, {metal}, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], req("Apple Silicon", "x86_64", false,
                         "vorn-ai runs on Macs with Apple Silicon (M1 or newer)."));
  Machine arm = gpu_server("", {}, "2.39");
  arm.arch = "aarch64";
  EXPECT_EQ(requirements(arm, {}, std::nullopt),
            (std::vector<Requirement>{req("Linux on x86-64 or a Mac", "Ubuntu 24.04.1 LTS aarch64",
                                          false,
                                          "vorn-ai runs on Linux x86-64 with an NVIDIA GPU, or on "
                                          "a Mac with Apple Silicon.")}));
}

}  // namespace
}  // namespace vorn::ai::hardware
