#include "manager/home.hpp"
#include "manager/json_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace vorn::ai;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string templ = (base / "vorn-home-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets an environment variable for one scope and puts the old value back.
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(const char* n, const char* value) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (value)
      ::setenv(n, value, 1);
    else
      ::unsetenv(n);
  }
  ~Env() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(StateFile, DamagedFilesLoadAsEmpty) {
  TempDir home;
  const std::vector<std::pair<std::string, std::string>> table = {
      {"[]", "{\"engines\":{},\"models\":{}}"},
      {"null", "{\"engines\":{},\"models\":{}}"},
      {"{not json", "{\"engines\":{},\"models\":{}}"},
      {"", "{\"engines\":{},\"models\":{}}"},
      {"{\"models\": [], \"x\": 1}", "{\"models\":{},\"x\":1,\"engines\":{}}"},
      {"{\"x\": 1, \"engines\": 5, \"models\": {\"m\": {}}}",
       "{\"x\":1,\"engines\":{},\"models\":{\"m\":{}}}"},
  };
  for (const auto& [file, loaded] : table) {
    spit(home.path / "state.json", file);
    EXPECT_EQ(home::load_state(home.path).dump(), loaded) << file;
  }
  fs::remove(home.path / "state.json");
  EXPECT_EQ(home::load_state(home.path).dump(), "{\"engines\":{},\"models\":{}}");
}

TEST(StateFile, WrittenBytesAreExact) {
  TempDir dir;
  const auto home = dir.path / "new" / "home";  // saving creates the folder
  auto written = home::update_state(home, [](home::HomeState& s) {
    s["models"]["qwen3-8b"] = {{"name", "Qwen3 8B"},
                               {"served_name", "qwen3"},
                               {"backend", "mlx"},
                               {"engine", "vorn-engine-1"},
                               {"parts", json::Ordered::array({"base", "q4"})},
                               {"formats", json::Ordered::object()},
                               {"root", "/data/vorn-models"}};
    s["models"]["qwen3-8b"]["formats"]["standard"] = {
        {"gpus", 1}, {"gpu_gb", 20.5}, {"server_args", json::Ordered::array()}};
    s["models_dir"] = "/data/vorn-models";
    s["service"] = {{"model", "qwen3-8b"},
                    {"port", 8000},
                    {"public", false},
                    {"started", 1718000000.25},
                    {"unit", "caf\xc3\xa9 \"q\"\n"}};
    s["port"] = 8000;
    return true;
  });
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(*written);
  const std::string expected =
      "{\n"
      "  \"engines\": {},\n"
      "  \"models\": {\n"
      "    \"qwen3-8b\": {\n"
      "      \"name\": \"Qwen3 8B\",\n"
      "      \"served_name\": \"qwen3\",\n"
      "      \"backend\": \"mlx\",\n"
      "      \"engine\": \"vorn-engine-1\",\n"
      "      \"parts\": [\n"
      "        \"base\",\n"
      "        \"q4\"\n"
      "      ],\n"
      "      \"formats\": {\n"
      "        \"standard\": {\n"
      "          \"gpus\": 1,\n"
      "          \"gpu_gb\": 20.5,\n"
      "          \"server_args\": []\n"
      "        }\n"
      "      },\n"
      "      \"root\": \"/data/vorn-models\"\n"
      "    }\n"
      "  },\n"
      "  \"models_dir\": \"/data/vorn-models\",\n"
      "  \"service\": {\n"
      "    \"model\": \"qwen3-8b\",\n"
      "    \"port\": 8000,\n"
      "    \"public\": false,\n"
      "    \"started\": 1718000000.25,\n"
      "    \"unit\": \"caf\xc3\xa9 \\\"q\\\"\\n\"\n"
      "  },\n"
      "  \"port\": 8000\n"
      "}";
  EXPECT_EQ(slurp(home / "state.json"), expected);
  EXPECT_EQ(mode_of(home / "state.json"), 0644u);

  // Replacing a value keeps its place; a new key goes last; the state reads back the same.
  ASSERT_TRUE(home::update_state(home, [](home::HomeState& s) {
                s["models_dir"] = "/srv";
                s["public"] = true;
                s.erase("service");
                return true;
              }).ok());
  const auto again = slurp(home / "state.json");
  EXPECT_NE(again.find("\"models_dir\": \"/srv\",\n  \"port\": 8000,\n  \"public\": true\n}"),
            std::string::npos)
      << again;
  EXPECT_EQ(home::state_text(home::load_state(home)), again);
}

TEST(StateFile, UnchangedStateIsNotWritten) {
  TempDir home;
  auto r = home::update_state(home.path, [](home::HomeState&) { return false; });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(home.path / "state.json"));
}

// Two processes make 1,000 changes at once; each adds its own record, so every record lost
// to a save that did not see another process's change would show.
TEST(StateFile, ConcurrentUpdatesLoseNothing) {
  // In memory when the machine has it: the test is about the lock, not the disk's speed.
  const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
  TempDir home(shm ? fs::path("/dev/shm") : fs::temp_directory_path());
  constexpr int kEach = 500;
  auto work = [&](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      auto r = home::update_state(home.path, [&](home::HomeState& s) {
        s["models"][who + "-" + std::to_string(i)] = json::Ordered::object();
        return true;
      });
      if (!r.ok()) return false;
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(work("child") ? 0 : 1);
  const bool parent_ok = work("parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(parent_ok);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto state = home::load_state(home.path);
  EXPECT_EQ(state["models"].size(), 2u * kEach);
  for (const auto& who : {"child", "parent"}) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(state["models"].contains(std::string(who) + "-" + std::to_string(i)));
    }
  }
  // No temporary file is left beside the state.
  for (const auto& e : fs::directory_iterator(home.path)) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "state.json" || name == "state.json.lock") << name;
  }
}

TEST(HomeFolder, Location) {
  Env home("HOME", "/home/ann");
  {
    Env v("VORN_HOME", nullptr);
    EXPECT_EQ(home::dir(), "/home/ann/.vorn-ai");
  }
  {
    Env v("VORN_HOME", "  ~/vorn  ");
    EXPECT_EQ(home::dir(), "/home/ann/vorn");
  }
  {
    Env v("VORN_HOME", " \t ");
    EXPECT_EQ(home::dir(), "/home/ann/.vorn-ai");
  }
  {
    Env v("VORN_HOME", "rel/dir");
    EXPECT_EQ(home::dir(), fs::current_path() / "rel/dir");
  }
  {
    Env v("VORN_HOME", "~");
    EXPECT_EQ(home::dir(), "/home/ann");
  }
  {
    Env v("VORN_HOME", "~ann/x");
    EXPECT_EQ(home::dir(), fs::current_path() / "~ann/x");
  }
  {
    Env v("VORN_HOME", nullptr);
    Env h("HOME", nullptr);
    EXPECT_EQ(home::dir(), "/.vorn-ai");
  }
}

TEST(HomeFolder, ModelsFolderOrder) {
  TempDir dir;
  const auto home = dir.path / "h";
  Env runpod("RUNPOD_POD_ID", nullptr);
  Env hm("HOME", "/home/ann");
  home::HomeState state = home::load_state(home);
  {
    Env v("VORN_MODELS_DIR", nullptr);
    EXPECT_EQ(home::models_dir(home, state), home / "models");
    state["models_dir"] = "~/big";
    EXPECT_EQ(home::models_dir(home, state), "/home/ann/big");
    state["models_dir"] = "";
    EXPECT_EQ(home::models_dir(home, state), home / "models");
    state["models_dir"] = 5;
    EXPECT_EQ(home::models_dir(home, state), home / "models");
  }
  state["models_dir"] = "/stored";
  {
    Env v("VORN_MODELS_DIR", " /env/models ");
    EXPECT_EQ(home::models_dir(home, state), "/env/models");
  }
  {
    Env v("VORN_MODELS_DIR", "  ");
    EXPECT_EQ(home::models_dir(home, state), "/stored");
  }
}

TEST(HomeFolder, ModelFolder) {
  TempDir dir;
  const auto home = dir.path / "h";
  Env v("VORN_MODELS_DIR", "/elsewhere");
  auto state = home::load_state(home);
  state["models"]["old"] = {{"name", "Old"}};
  state["models"]["rooted"] = {{"root", "/data/vorn-models"}};
  state["models"]["blank-root"] = {{"root", ""}};
  state["models"]["not-object"] = 7;
  EXPECT_EQ(*home::model_dir(home, state, "old"), home / "models" / "old");
  EXPECT_EQ(*home::model_dir(home, state, "rooted"), "/data/vorn-models/rooted");
  EXPECT_EQ(*home::model_dir(home, state, "blank-root"), home / "models" / "blank-root");
  EXPECT_EQ(*home::model_dir(home, state, "not-object"), home / "models" / "not-object");
  EXPECT_EQ(*home::model_dir(home, state, "new"), "/elsewhere/new");
  // Names from outside never lead out of the folder they are joined to.
  for (const char* bad : {"", ".", "..", "../etc", "a/b", "a\\b"}) {
    auto r = home::model_dir(home, state, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.failure().code, 1);
  }
  EXPECT_FALSE(home::model_dir(home, state, std::string("a\0b", 3)).ok());
  EXPECT_TRUE(home::join_name("/x", "..a").ok());
}

TEST(HomeFolder, ApiKey) {
  TempDir dir;
  const auto home = dir.path / "h";
  // A leftover temporary file of another writer must not lend the key its mode.
  const auto stale = home / (".api-key." + std::to_string(::getpid()) + ".new");
  spit(stale, "stale");
  ::chmod(stale.c_str(), 0666);
  const mode_t old_umask = ::umask(0);
  auto key = home::api_key(home);
  ::umask(old_umask);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 37u);
  EXPECT_EQ(key->rfind("vorn-", 0), 0u);
  EXPECT_EQ(
      key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
      std::string::npos);
  EXPECT_EQ(slurp(home / "api-key"), *key);
  EXPECT_EQ(mode_of(home / "api-key"), 0600u);
  EXPECT_EQ(*home::api_key(home), *key);

  spit(home / "api-key", "  vorn-kept \n");
  EXPECT_EQ(*home::api_key(home), "vorn-kept");
  spit(home / "api-key", " \n ");
  auto fresh = home::api_key(home);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *key);
  EXPECT_EQ(fresh->size(), 37u);

  // A key file that is not UTF-8 text is replaced, not handed out.
  spit(home / "api-key", "\xff");
  auto replaced = home::api_key(home);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->size(), 37u);
  EXPECT_EQ(slurp(home / "api-key"), *replaced);
}

TEST(HomeFolder, ViewsOfTheState) {
  auto state = home::HomeState::parse(R"({
    "engines": {},
    "models": {
      "a": {"backend": "mlx", "parts": ["p1", 5, "p2"], "formats": {"std": {}, "fast": {}}},
      "b": {"parts": ["x"], "formats": {}},
      "c": {"name": "C", "formats": {"only": {}}},
      "d": 3
    }
  })");
  auto installed = home::installed_models(state);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].first, "a");
  EXPECT_EQ(installed[1].first, "c");
  EXPECT_EQ(installed[1].second["name"], "C");

  auto used = home::parts_in_use(state);
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(used.parts, (std::set<T>{{"a", "mlx", "p1"}, {"a", "mlx", "p2"}, {"b", "", "x"}}));
  using F = std::pair<std::string, std::string>;
  EXPECT_EQ(used.formats, (std::set<F>{{"a", "std"}, {"a", "fast"}, {"c", "only"}}));
  EXPECT_TRUE(home::model_entry(state, "b"));
  EXPECT_FALSE(home::model_entry(state, "zz"));
}

TEST(HomeFolder, SwapRemoveMovesTheLastMember) {
  auto o = json::Ordered::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  json::swap_remove(o, "b");
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4,"c":3})");
  json::swap_remove(o, "c");
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
  json::swap_remove(o, "zz");
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
}

TEST(HomeFolder, ContainerVariablesFallBackToTheMainProcess) {
  {
    Env v("VORN_TEST_OWN", "mine");
    EXPECT_EQ(home::container_env("VORN_TEST_OWN"), "mine");
  }
  EXPECT_EQ(home::container_env("VORN_TEST_NOWHERE_AT_ALL"), std::nullopt);
  // A variable that the container's main process has and this process does not.
  TempDir dir;
  const auto environ = dir.path / "environ";
  spit(environ,
       std::string("PATH=/bin\0RUNPOD_POD_ID=\0VORN_TEST_X=a=b\xff\0VORN_TEST_X=second\0", 61));
  EXPECT_EQ(home::container_env("RUNPOD_POD_ID", environ), "");
  EXPECT_EQ(home::container_env("VORN_TEST_X", environ), "a=b\xef\xbf\xbd");
  EXPECT_EQ(home::container_env("VORN_TEST", environ), std::nullopt);
  EXPECT_EQ(home::container_env("VORN_TEST_NOWHERE", dir.path / "missing"), std::nullopt);
  Env own("VORN_TEST_X", "own");
  EXPECT_EQ(home::container_env("VORN_TEST_X", environ), "own");
}

TEST(HomeFolder, RoomyPlaceForModels) {
  TempDir dir;
  Env h("HOME", dir.path.c_str());
  auto roomy = home::roomy_models_dir(1);
  ASSERT_TRUE(roomy);
  EXPECT_GE(roomy->second, 1u);
  EXPECT_EQ(roomy->first.filename(), "vorn-models");
  EXPECT_FALSE(home::roomy_models_dir(UINT64_MAX));
}

// A state file that is not a plain file, or one too large or too deep, reads as empty at
// once: nothing may hang, grow without bound or overflow the stack.
TEST(StateFile, HostileStateFilesLoadAsEmpty) {
  const std::string empty = "{\"engines\":{},\"models\":{}}";
  {
    TempDir home;
    ASSERT_EQ(::mkfifo((home.path / "state.json").c_str(), 0600), 0);
    EXPECT_EQ(home::load_state(home.path).dump(), empty);
  }
  {
    TempDir home;
    fs::create_symlink("/dev/zero", home.path / "state.json");
    EXPECT_EQ(home::load_state(home.path).dump(), empty);
  }
  {
    TempDir home;
    fs::create_directory(home.path / "state.json");
    EXPECT_EQ(home::load_state(home.path).dump(), empty);
  }
  {
    TempDir home;
    constexpr int kDeep = 150000;
    spit(home.path / "state.json",
         "{\"models\": {\"m\": " + std::string(kDeep, '[') + std::string(kDeep, ']') + "}}");
    EXPECT_EQ(home::load_state(home.path).dump(), empty);
  }
  {
    // The nesting limit leaves ordinary depth alone: 500 levels load.
    TempDir home;
    spit(home.path / "state.json", "{\"x\": " + std::string(500, '[') + std::string(500, ']') + "}");
    EXPECT_TRUE(home::load_state(home.path).contains("x"));
  }
}

// A state with many models loads them all, in file order, with the last of two equal keys
// kept in the first one's place as the JSON library does.
TEST(StateFile, ManyModelsLoadInOrder) {
  TempDir home;
  constexpr int kModels = 200000;
  std::string text = "{\"models\": {";
  for (int i = 0; i < kModels; ++i) {
    if (i) text += ", ";
    text += "\"m" + std::to_string(kModels - i) + "\": {\"name\": \"" + std::to_string(i) + "\"}";
  }
  text += ", \"m7\": {\"name\": \"again\"}}, \"a\": 1, \"a\": 2}";
  spit(home.path / "state.json", text);
  const auto state = home::load_state(home.path);
  const auto& models = state["models"];
  ASSERT_EQ(models.size(), static_cast<std::size_t>(kModels));
  int i = 0;
  for (auto it = models.begin(); it != models.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), "m" + std::to_string(kModels - i));
  }
  EXPECT_EQ(models.at("m7").dump(), "{\"name\":\"again\"}");
  EXPECT_EQ(models.at("m8").dump(), "{\"name\":\"" + std::to_string(kModels - 8) + "\"}");
  const auto text_back = state.dump();
  EXPECT_TRUE(text_back.ends_with("}},\"a\":2,\"engines\":{}}")) << text_back.substr(text_back.size() - 40);
}

// Deciding that nothing changed needs no lock and no folder: an unchanged save succeeds in
// a home that cannot be created (here below a plain file, which even root cannot make).
TEST(StateFile, UnchangedSaveNeedsNoWritableHome) {
  TempDir dir;
  spit(dir.path / "file", "x");
  const auto home = dir.path / "file" / "home";
  auto r = home::update_state(home, [](home::HomeState&) { return false; });
  ASSERT_TRUE(r.ok()) << r.failure().message;
  EXPECT_FALSE(*r);
  auto changed = home::update_state(home, [](home::HomeState& s) {
    s["port"] = 1;
    return true;
  });
  EXPECT_FALSE(changed.ok());
}

// Kept files read in order of first appearance, a repeated key taking its first place with
// its last value; the expected texts are Python's json.loads then json.dumps of the input.
TEST(OrderedReader, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  struct Case {
    const char* input;
    const char* python;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,)"
       R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,"k19":19,)"
       R"("k3":"x","k17":[1,{"k17":2,"z":0,"k17":5}]})",
       R"({"k0":0,"k1":1,"k2":2,"k3":"x","k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,)"
       R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":[1,{"k17":5,"z":0}],)"
       R"("k18":18,"k19":19})"},
  };
  for (const auto& c : cases) {
    const auto parsed = json::parse_ordered(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->dump(), c.python);
  }
  EXPECT_FALSE(json::parse_ordered(std::string(600, '[') + std::string(600, ']')).has_value());
}

namespace {

// The value's kinds and text, so that 1, 1u and 1.0 differ.
std::string shape(const json::Ordered& v) {
  std::string out = std::to_string(static_cast<int>(v.type())) + ":";
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) out += "(" + it.key() + "=" + shape(*it) + ")";
    return out;
  }
  if (v.is_array()) {
    for (const auto& e : v) out += "(" + shape(e) + ")";
    return out;
  }
  return out + v.dump();
}

// The JSON library's own document reader, which knows nothing of ours.
std::optional<std::string> library_shape(std::string_view text) {
  try {
    return shape(json::Ordered::parse(text));
  } catch (const json::Ordered::exception&) {
    return std::nullopt;
  }
}

void expect_same_as_library(std::string_view text) {
  const auto ours = json::parse_ordered(text);
  const auto library = library_shape(text);
  ASSERT_EQ(ours.has_value(), library.has_value()) << testing::PrintToString(std::string(text));
  if (ours) {
    EXPECT_EQ(shape(*ours), *library) << testing::PrintToString(std::string(text));
  }
}

}  // namespace

// Every input reads as the library's own reader reads it: the same kinds, numbers, texts and
// member order, or a refusal where it refuses.
TEST(OrderedReader, AgreesWithTheLibrarysReader) {
  const std::string wide = [] {
    std::string s = "{";
    for (int i = 0; i < 70; ++i) s += "\"k" + std::to_string(i % 50) + "\":" + std::to_string(i) + ",";
    return s + "\"end\":[]}";
  }();
  const std::string cases[] = {
      "0", "-0", "-0.0", "1.5", "1E+2", "1e-2", "0.1", "123456789012345678901234567890",
      "18446744073709551615", "18446744073709551616", "9223372036854775807",
      "-9223372036854775808", "-9223372036854775809", "1e400", "-1e400", "4.9e-324", "1e-400",
      "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "[1,]", "{,}", "{\"a\" 1}", "[1 2]",
      "true", "truex", "nul", "null", " \t\r\n[ ] \n", "{}", "[]", "[[[]]]",
      R"("plain")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\u12")", R"("\x")",
      "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\"\xc0\x80\"", "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf8\x88\x80\x80\x80\"", "\"\xc3\"",
      "\"\xe4\xb8\"", "\"\x80\"", "\"\xff\"", std::string("\"a\x01\""), std::string("\"a\x7f\""),
      std::string("{}\0trailing", 11), std::string("[1]\0", 4), "\xef\xbb\xbf{}", "{} x",
      R"({"a":1,"b":{"a":2},"a":3})", R"({"a":[1,{"b":null}],"a":{"c":false}})", wide,
      std::string(100, '[') + std::string(100, ']'), "[" + std::string(50, '{') + "]",
  };
  for (const auto& text : cases) expect_same_as_library(text);
}

// Damaged copies of a document: each byte change either reads as the library reads it or is
// refused by both.
TEST(OrderedReader, DamagedDocumentsReadAsTheLibraryReadsThem) {
  const std::string base =
      R"({"engines":{"cu":{"backend":"cuda","bytes":123,"env":{"A":"x\u00e9"}}},)"
      R"("models":[{"id":"o/m","about":"caf\u00e9 \"q\"","backends":{"cuda":{"formats":)"
      R"({"s":{"gpu_gb":1.5e1,"gpus":-2,"parts":["p",true,null]}}}}}],"n":[0,-0.25,1e3]})";
  const char bytes[] = {'{', '}', '[', ']', '"', '\\', ',', ':', '0', '-', 'e', '.', ' ',
                        'u', 'a', '\x01', '\x80', '\xc3', '\xe9'};
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  expect_same_as_library(base);
  for (int i = 0; i < 4000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const auto at = next() % text.size();
      const char b = bytes[next() % sizeof bytes];
      switch (next() % 3) {
        case 0:
          text[at] = b;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          text.erase(at, 1);
      }
    }
    expect_same_as_library(text);
    if (HasFailure()) return;
  }
}
