#include "manager/account.hpp"
#include "manager/catalog.hpp"
#include "manager/heap_reserve.hpp"
#include "manager/http.hpp"
#include "manager/json_read.hpp"
#include "manager/origins.hpp"
#include "manager/text.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

using namespace vorn::ai;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope (nullptr: unset) and puts the old value back.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vorn-catalog-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string failure_of(std::string_view doc) {
  auto r = catalog::parse(doc);
  return r ? std::string("(ok)") : r.failure().message;
}

TEST(Catalog, BadRecordsFailWithTheirKindAndKey) {
  const std::string engine_ok = R"("file": "e.tgz", "sha256": "ab", "backend": "cuda")";
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"{", "catalog.json: "},
      {R"({"engines": []})", "catalog: engine is not an object"},
      {R"({"engines": {"a": {"backend": "cuda", "sha256": "x"}}})",
       "catalog: engine a: missing field `file`"},
      {R"({"engines": {"a": {)" + engine_ok + R"(, "bytes": -1}}})",
       "catalog: engine a: invalid value: integer `-1`, expected u64"},
      {R"({"engines": {"a": {)" + engine_ok + R"(, "bytes": 1.5}}})",
       "catalog: engine a: invalid type: floating point `1.5`, expected u64"},
      {R"({"engines": {"a": {)" + engine_ok + R"(, "bytes": null}}})",
       "catalog: engine a: invalid type: null, expected u64"},
      {R"({"engines": {"a": {)" + engine_ok + R"(, "file": 3}}})",
       "catalog: engine a: invalid type: integer `3`, expected a string"},
      {R"({"cuda_compat": {"url": "u"}})", "missing field `sha256`"},
      {R"({"gated": ["org"]})", "catalog: gated is not a list of prefixes ending in /"},
      {R"({"gated": [""]})", "catalog: gated is not a list of prefixes ending in /"},
      {R"({"gated": null})", "catalog: gated is not a list of prefixes ending in /"},
      {R"({"models": [{"id": 5}]})", "catalog: a model without an id"},
      {R"({"models": [7]})", "catalog: a model without an id"},
      {R"({"models": [{"id": "m", "backends": {"cuda": {"formats": []}}}]})",
       "catalog: format is not an object"},
      {R"({"models": [{"id": "m", "backends": {"cuda": {"formats": {"f": {"gpus": 4294967296}}}}}]})",
       "catalog: format f: invalid value: integer `4294967296`, expected u32"},
      {R"({"models": [{"id": "m", "backends": {"cuda": {"parts": 1}}}]})",
       "catalog: part is not an object"},
      {R"({"models": [{"id": "m", "backends": {"cuda": {"parts": {"p": {"download_sha256": 1}}}}}]})",
       "catalog: part p: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto got = failure_of(c.doc);
    if (c.message == "catalog.json: ") {
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.doc;
    }
  }
}

TEST(Catalog, LenientPartsTakeTheirDefaults) {
  for (const char* doc : {"{}", "[]", "5", "null"}) {
    auto c = catalog::parse(doc);
    ASSERT_TRUE(c) << doc;
    EXPECT_TRUE(c->engines.empty() && c->models.empty() && c->gated.empty() && !c->cuda_compat);
  }
  auto c = catalog::parse(R"({
    "engines": {"b": {"backend": "cuda", "file": "x/b.tgz", "sha256": "s", "min_driver": null},
                "a": {"backend": "metal", "file": "a.tar.gz", "sha256": "t",
                      "match": {"os": "darwin", "cc": null}, "env": {"K": 1}}},
    "cuda_compat": {"sha256": "ignored"},
    "gated": ["org/"],
    "models": [
      {"id": "m"},
      {"id": "n", "name": 3, "backends": {
        "cuda": {"engines": [1, "A"], "engine": "B", "default_format": "small",
                 "formats": {"z": {}, "standard": {"gpu_gb": 24, "parts": ["p"],
                             "settings": [], "extra": true}},
                 "parts": {"p": {"bytes": 10, "download_sha256": "d"}}},
        "metal": {"engines": [], "engine": "A"},
        "cpu": {"engines": "x", "engine": "B"},
        "odd": 4}},
      {"id": "m"}]})");
  ASSERT_TRUE(c) << c.failure().message;
  ASSERT_EQ(c->engines.size(), 2u);
  EXPECT_EQ(c->engines[0].first, "b");  // document order
  EXPECT_FALSE(c->engines[0].second.min_driver);
  EXPECT_FALSE(c->engines[0].second.match.cc);
  EXPECT_EQ(c->engines[1].second.match.os, "darwin");
  EXPECT_EQ(c->engines[1].second.env.dump(), R"({"K":1})");
  EXPECT_FALSE(c->cuda_compat);
  ASSERT_EQ(c->models.size(), 3u);
  const auto& m = c->models[0];
  EXPECT_EQ(std::tie(m.name, m.served_name, m.about, m.default_format),
            std::make_tuple(std::string("m"), std::string("m"), std::string(), std::string("standard")));
  const auto& n = c->models[1];
  EXPECT_EQ(n.name, "n");
  ASSERT_EQ(n.backends.size(), 4u);
  EXPECT_EQ(n.backends[0].engines, std::vector<std::string>{"A"});
  EXPECT_TRUE(n.backends[1].engines.empty());
  EXPECT_EQ(n.backends[2].engines, std::vector<std::string>{"B"});
  EXPECT_EQ(n.backends[3].name, "odd");
  EXPECT_EQ(n.backends[0].default_format, "small");
  const auto& formats = n.backends[0].formats;
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].first, "z");
  EXPECT_EQ(std::tie(formats[0].second.gpus, formats[0].second.max_gpus), std::make_tuple(1u, 0u));
  EXPECT_EQ(formats[1].second.gpu_gb, 24.0);
  EXPECT_EQ(formats[1].second.raw_object().dump(),
            R"({"gpu_gb":24,"parts":["p"],"settings":[],"extra":true})");
  EXPECT_EQ(n.backends[0].parts[0].second.bytes, 10u);
}

TEST(Catalog, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto got = failure_of(deep);
  EXPECT_EQ(got, "catalog.json: nested deeper than 127 levels");
  const auto ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(catalog::parse(ok));
  // The same inside a model's format (seven levels down), where models are read as the
  // document is read.
  const auto in_model = [](const std::string& value) {
    return R"({"models": [{"id": "m", "backends": {"cuda": {"formats": {"f": {"x": )" + value +
           "}}}}}]}";
  };
  EXPECT_EQ(failure_of(in_model(deep)), "catalog.json: nested deeper than 127 levels");
  EXPECT_EQ(failure_of(in_model(std::string(120, '[') + std::string(120, ']'))), "(ok)");
  EXPECT_EQ(failure_of(in_model(std::string(121, '[') + std::string(121, ']'))),
            "catalog.json: nested deeper than 127 levels");
}

TEST(Catalog, AKeptCopyThatIsAFifoOrADeviceGivesTheFetchError) {
  TempDir home;
  const auto kept = home.path / "catalog.json";
  const std::string missing = "file://" + (home.path / "site").string();
  ASSERT_EQ(::mkfifo(kept.c_str(), 0644), 0);
  auto r = catalog::load(missing, home.path, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message, missing + "/catalog.json is not on the site (404)");
  fs::remove(kept);
  fs::create_symlink("/dev/zero", kept);
  r = catalog::load(missing, home.path, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message, missing + "/catalog.json is not on the site (404)");
}

TEST(Catalog, TheKeptCopyStandsInOnlyWhereAllowedAndIsNeverRewrittenFromItself) {
  TempDir home;
  const std::string site = "file://" + (home.path / "site").string();
  std::ofstream(home.path / "catalog.json") << R"({"gated": ["x/"]})";
  EXPECT_FALSE(catalog::load(site, home.path, false));
  auto kept = catalog::load(site, home.path, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->catalog.gated, std::vector<std::string>{"x/"});
  EXPECT_EQ(kept->kept_note, site + "/catalog.json is not on the site (404)");
  fs::create_directories(home.path / "site");
  std::ofstream(home.path / "site" / "catalog.json") << R"({"gated": ["y/"]})";
  auto fresh = catalog::load(site, home.path, false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->kept_note);
  ASSERT_TRUE(catalog::keep_copy(home.path, *kept));  // does nothing
  auto again = catalog::load("file:///nonexistent", home.path, true);
  EXPECT_EQ(again->raw, R"({"gated": ["x/"]})");
  ASSERT_TRUE(catalog::keep_copy(home.path, *fresh));
  struct stat st {};
  ASSERT_EQ(::stat((home.path / "catalog.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  again = catalog::load("file:///nonexistent", home.path, true);
  EXPECT_EQ(again->raw, R"({"gated": ["y/"]})");
}

TEST(Catalog, TheSiteMustBeHttpsOrOnThisMachine) {
  struct Case {
    const char* value;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {nullptr, "https://vorn.ai"},
      {"   ", "https://vorn.ai"},
      {" https://example.org// ", "https://example.org"},
      {"https://example.org/sub/", "https://example.org/sub"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"file:///srv/site", "file:///srv/site"},
      {"http://10.1.2.3", std::nullopt},
      {"http://localhost.evil.org", std::nullopt},
      {"http://localhost@evil.org", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    Env env("VORN_SITE", c.value);
    auto got = catalog::site_origin();
    if (c.origin) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, *c.origin);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.failure().code, 2);
      EXPECT_EQ(got.failure().message, std::string("VORN_SITE ") + c.value +
                                           ": an https origin (http only on this machine)");
    }
  }
}

// The mirror stands in for the site's downloads (the catalog among them): the same rule.
TEST(Catalog, TheMirrorMustBeHttpsOrOnThisMachine) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {nullptr, true},
      {"  ", true},
      {" - ", true},
      {" https://mirror.example.org// ", true},
      {"http://127.0.0.1:9/", true},
      {"file:///srv/mirror", true},
      {"http://10.1.2.3", false},
      {" http://mirror.example.org/ ", false},
      {"http://localhost@evil.org", false},
      {"ftp://mirror.example.org", false},
      {"/", false},
  };
  Env site("VORN_SITE", nullptr);
  for (const auto& c : cases) {
    Env env("VORN_MIRROR", c.value);
    auto got = catalog::site_origin();
    if (c.accepted) {
      EXPECT_TRUE(got) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.failure().code, 2);
      EXPECT_EQ(got.failure().message, std::string("VORN_MIRROR ") + c.value +
                                           ": an https origin (http only on this machine)");
    }
  }
}

TEST(Catalog, BundleStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x/e/NAME.tar.gz", "NAME"}, {"a/NAME.tgz", "NAME"}, {"a/NAME.zip", "NAME.zip"},
      {"a/.tgz", ""}, {"plain.tgz", "plain"}, {"a/b.tgz.tar.gz", "b.tgz"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(catalog::bundle_stem(in), out) << in;
}

// A buffer of fresh pages, mapped on its own so that what is resident can be asked.
class FreshPages {
 public:
  explicit FreshPages(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~FreshPages() {
    if (data_) ::munmap(data_, size_);
  }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;
  char* data() const { return data_; }
  // Whether any page of [from, to) is resident, as the kernel tells it.
  bool any_resident(std::size_t from, std::size_t to) const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((to - from + page - 1) / page);
    if (::mincore(data_ + from, to - from, pages.data()) != 0) return true;
    for (auto p : pages) {
      if (p & 1) return true;
    }
    return false;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_;
};

// The mapper ahead of a writer leaves every written byte as written, ends at once when the
// writer stops early, and maps nothing past its limit beyond what the writer reached.
TEST(MapperAhead, KeepsTheWrittenBytesAndStaysWithinItsReach) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 32 * kMiB;
  struct Case {
    std::size_t ahead;       // 0: the whole buffer
    std::size_t written;     // where the writer stops
  };
  for (const auto& c : {Case{0, kSize}, Case{4 * kMiB, kSize}, Case{4 * kMiB, 3 * kMiB + 5},
                        Case{0, 100}}) {
    FreshPages buffer(kSize);
    ASSERT_NE(buffer.data(), nullptr);
    {
      vorn::ai::MapperAhead mapper(buffer.data(), kSize, c.ahead);
      for (std::size_t at = 0; at < c.written; at += 16384) {
        const auto n = std::min<std::size_t>(16384, c.written - at);
        for (std::size_t i = 0; i < n; ++i) buffer.data()[at + i] = static_cast<char>((at + i) % 251);
        mapper.wrote(at + n);
      }
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.written; ++i) {
      wrong += buffer.data()[i] != static_cast<char>(i % 251);
    }
    EXPECT_EQ(wrong, 0u) << c.ahead << " " << c.written;
    if (c.ahead != 0) {
      // The writer's last large page, then at most `ahead` more (whole large pages).
      const auto reach = (c.written / (2 * kMiB) + 1) * (2 * kMiB) + c.ahead + 2 * kMiB;
      if (reach < kSize) {
        EXPECT_FALSE(buffer.any_resident(reach, kSize)) << c.written;
      }
    }
  }
}

TEST(Http, SplitScheme) {
  EXPECT_EQ(http::split_scheme("a://b://c"), std::make_pair(std::string("a"), std::string("b://c")));
  EXPECT_FALSE(http::split_scheme("abc"));
  EXPECT_EQ(http::split_scheme("://x")->first, "");
}

TEST(Http, ProxyChoiceFollowsTheVariablesAndNoProxy) {
  struct Case {
    const char* url;
    const char* no_proxy;
    const char* https_upper;
    const char* https_lower;
    const char* http_proxy;
    const char* all_proxy;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"https://a.example.com/x", nullptr, "http://p:1", nullptr, nullptr, nullptr, "http://p:1"},
      {"https://a.example.com/x", nullptr, "  ", "http://q:2", nullptr, nullptr, "http://q:2"},
      {"https://a.example.com/x", nullptr, nullptr, nullptr, "http://h:3", nullptr, std::nullopt},
      {"http://a.example.com/x", nullptr, "http://p:1", nullptr, "http://h:3", nullptr, "http://h:3"},
      {"https://a.example.com/x", nullptr, nullptr, nullptr, nullptr, "socks5://s:4", "socks5://s:4"},
      {"https://a.EXAMPLE.com/x", " *.Example.COM:443 ", "http://p:1", nullptr, nullptr, nullptr,
       std::nullopt},
      {"https://example.com/x", "*.example.com", "http://p:1", nullptr, nullptr, nullptr, std::nullopt},
      {"https://badexample.com/x", "*.example.com", "http://p:1", nullptr, nullptr, nullptr,
       "http://p:1"},
      {"https://any.where/x", "*", "http://p:1", nullptr, nullptr, nullptr, std::nullopt},
      {"https://localhost:8/x", nullptr, "http://p:1", nullptr, nullptr, nullptr, std::nullopt},
      {"https://[::1]:8/x", nullptr, "http://p:1", nullptr, nullptr, nullptr, std::nullopt},
      {"https://127.9.9.9/x", nullptr, "http://p:1", nullptr, nullptr, nullptr, std::nullopt},
      {"https://user@127.0.0.1/x", nullptr, "http://p:1", nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Env a("NO_PROXY", c.no_proxy), b("no_proxy", nullptr), d("HTTPS_PROXY", c.https_upper),
        e("https_proxy", c.https_lower), f("HTTP_PROXY", c.http_proxy), g("http_proxy", nullptr),
        h("ALL_PROXY", c.all_proxy), i("all_proxy", nullptr);
    EXPECT_EQ(http::proxy_for(c.url), c.proxy) << c.url << " " << (c.no_proxy ? c.no_proxy : "");
  }
}

TEST(Http, ProxyValuesParseOrSayWhyNot) {
  struct Case {
    const char* value;
    std::string url;  // empty: unusable
  };
  const Case cases[] = {
      {"proxy.lan", "http://proxy.lan:80"},
      {"http://u:pw@proxy.lan:3128/", "http://proxy.lan:3128"},
      {"socks5://10.0.0.2", "socks5://10.0.0.2:1080"},
      {"socks://10.0.0.2:9", "socks5://10.0.0.2:9"},
      {"socks4a://h:7", "socks4a://h:7"},
      {"https://proxy.lan", ""},
      {"http://proxy.lan:99999", ""},
      {"http://:8", ""},
  };
  for (const auto& c : cases) {
    auto parsed = http::parse_proxy(c.value);
    if (c.url.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << c.value;
    } else {
      ASSERT_TRUE(std::holds_alternative<http::ProxySpec>(parsed)) << c.value;
      EXPECT_EQ(std::get<http::ProxySpec>(parsed).url, c.url);
    }
  }
  EXPECT_EQ(std::get<http::ProxySpec>(http::parse_proxy("http://u:pw@p:1")).password, "pw");
  EXPECT_EQ(http::proxy_shown("http://user:secret@p:1"), "http://user:***@p:1");
  EXPECT_EQ(http::proxy_shown("user:secret@p:1"), "user:***@p:1");
  EXPECT_EQ(http::proxy_shown("http://user@p:1"), "http://user@p:1");
  EXPECT_EQ(http::proxy_shown("http://p:1"), "http://p:1");
}

TEST(Http, MirrorOriginAndUrls) {
  {
    Env m("VORN_MIRROR", " - ");
    EXPECT_FALSE(http::mirror_origin());
    EXPECT_FALSE(http::mirror_url("https://vorn.ai/x"));
    EXPECT_EQ(http::read_timeout("https://vorn.ai/x").count(), 60);
  }
  {
    Env m("VORN_MIRROR", " https://m.example// ");
    EXPECT_EQ(http::mirror_origin(), "https://m.example");
    EXPECT_EQ(http::mirror_url("https://dl.vorn.ai/a/b?c=1"), "https://m.example/a/b?c=1");
    EXPECT_FALSE(http::mirror_url("https://dl.vorn.ai"));
    EXPECT_FALSE(http::mirror_url("https://vorn.ai.evil/x"));
    EXPECT_EQ(http::read_timeout("https://vorn.ai/catalog.json").count(), 20);
  }
  Env m("VORN_MIRROR", "  ");
  EXPECT_EQ(http::mirror_origin(), "https://mirror.vorn.ai");
}

TEST(Http, FileRangeLengthsNeverWrap) {
  const uint64_t all_ones = UINT64_MAX;
  struct Case {
    uint64_t size, start;
    std::optional<uint64_t> end;
    uint64_t want;
  };
  const Case cases[] = {{100, 10, std::nullopt, 90}, {0, 0, std::nullopt, 0},
                        {0, 0, all_ones, 0},            {100, 100, std::nullopt, 0},
                        {100, 150, 10, 0},          {100, 50, 40, 0},
                        {100, 20, all_ones, 80},        {100, 0, 0, 1},
                        {100, 99, 99, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(http::file_range_length(c.size, c.start, c.end), c.want) << c.size << " " << c.start;
  }
}

TEST(Http, ErrorTexts) {
  EXPECT_EQ(http::HttpError::refused(404, "u").text(), "u is not on the site (404)");
  EXPECT_EQ(http::HttpError::refused(403, "u").text(), "the site refused u (403)");
  auto own = http::HttpError::own(Failure{"x", 4}).into_failure();
  EXPECT_EQ(std::tie(own.message, own.code), std::make_tuple(std::string("x"), 4));
  EXPECT_EQ(http::HttpError::failed("t").into_failure().code, 1);
}

TEST(Account, OriginCheck) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"HTTPS://Account.EXAMPLE.org/", "https://account.example.org"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://192.168.1.5", std::nullopt},
      {"https://a.org/path", std::nullopt},
      {"https://a.org//", std::nullopt},
      {"https://u@a.org", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"a.org", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(account::check_origin(in), out) << in;

  Env blank(origins::kAccountVariable, "  ");
  EXPECT_EQ(*account::api_origin(), "https://account.vorn.ai");
  Env lan(origins::kAccountVariable, "http://10.0.0.1");
  auto refused = account::api_origin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, 2);
  EXPECT_EQ(refused.failure().message,
            "VORN_ACCOUNT http://10.0.0.1: an https origin (http only on this machine)");
}

TEST(Account, ErrorAnswers) {
  using Ordered = json::Ordered;
  struct Case {
    uint16_t status;
    Ordered body;
    http::HttpError::Kind kind;
    std::string text;
  };
  const std::string s = "https://acc.example";
  const Case cases[] = {
      {401, Ordered(), http::HttpError::Kind::Own,
       "the Vorn AI session has ended: sign in again with `vorn-ai login` (`vorn-ai install` signs "
       "in by itself)"},
      {403, Ordered{{"error", "verify_email"}}, http::HttpError::Kind::Own,
       "verify your email first (the link in the mail; https://app.vorn.ai), then run the same "
       "command again"},
      {429, Ordered(), http::HttpError::Kind::Failed, s + ": the server answered 429"},
      {502, Ordered{{"error", "x"}}, http::HttpError::Kind::Failed, s + ": the server answered 502"},
      {400, Ordered{{"error", "bad_request"}}, http::HttpError::Kind::Own, s + " refused (400: bad_request)"},
      {400, Ordered{{"error", "bad-code"}}, http::HttpError::Kind::Own, s + " refused (400)"},
      {403, Ordered{{"error", 5}}, http::HttpError::Kind::Own, s + " refused (403)"},
  };
  for (const auto& c : cases) {
    const auto e = account::api_error(s, c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(Account, CodesFilesAndGrants) {
  EXPECT_EQ(account::shown_code("ABCD1234"), "ABCD-1234");
  EXPECT_EQ(account::shown_code("ABC-1234"), "ABC--1234");
  EXPECT_EQ(account::shown_code("ABCD12345"), "ABCD12345");
  EXPECT_EQ(account::account_text({"https://a", "e@x", "tok"}),
            "{\n  \"server\": \"https://a\",\n  \"email\": \"e@x\",\n  \"session\": \"tok\"\n}");

  TempDir home;
  const auto file = home.path / "account.json";
  ASSERT_TRUE(account::save(home.path, {"https://a", "e@x", "tok"}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*account::load(home.path, "https://a"))->session, "tok");
  EXPECT_FALSE(*account::load(home.path, "https://b"));
  const char* unreadable[] = {
      R"({"server": "https://a", "email": "", "session": "t", "session": "u"})",
      R"({"server": "https://a", "email": "", "session": "t"} x)",
      R"({"server": "https://a", "session": "t"})",
      R"({"server": "https://a", "email": "", "session": ""})",
  };
  for (const char* text : unreadable) {
    std::ofstream(file) << text;
    EXPECT_FALSE(*account::load(home.path, "https://a")) << text;
  }
  std::ofstream(file) << R"({"server": "https://a", "email": "", "session": "t", "more": 1})";
  EXPECT_TRUE(*account::load(home.path, "https://a"));

  // Without a grant nothing carries a token; an ungated path needs no account.
  EXPECT_FALSE(account::grant_token_for("https://a/x"));
  auto url = account::download_url(home.path, "https://pub", {"org/"}, "models/m/f");
  EXPECT_EQ(*url, "https://pub/models/m/f");
}

constexpr uint64_t kGiB = 1ull << 30;

catalog::MachineFacts linux_box(std::vector<std::pair<uint64_t, uint32_t>> gpus = {},
                                uint64_t memory = 64 * kGiB) {
  catalog::MachineFacts m;
  m.os = "linux";
  m.arch = "x86_64";
  m.glibc = "2.36";
  m.cpu_flags = {"avx2", "fma"};
  m.memory = memory;
  for (auto [mem, cc] : gpus) m.gpus.push_back({mem * kGiB, cc});
  return m;
}

catalog::Catalog must_parse(const std::string& doc) {
  auto c = catalog::parse(doc);
  EXPECT_TRUE(c) << (c ? "" : c.failure().message);
  return c ? std::move(*c) : catalog::Catalog{};
}

TEST(Fit, EngineProblemsInTheirOrder) {
  auto mac = linux_box();
  mac.os = "darwin";
  mac.arch = "arm64";
  mac.os_version = "14.4.1";
  mac.glibc = "";
  mac.cpu_flags = {};
  struct Case {
    const char* engine;
    catalog::MachineFacts machine;
    std::string problem;
  };
  const Case cases[] = {
      {R"({"match": {"cc": [90]}, "needs": "H100 GPUs"})", linux_box(), "runs on H100 GPUs only"},
      {R"({"match": {"cc": []}})", linux_box({{80, 90}}), "runs on other GPUs only"},
      {R"({"match": {"cc": [90]}})", linux_box({{80, 90}}), ""},
      {R"({"match": {"os": "linux", "arch": ["aarch64"]}})", linux_box(), "runs on other GPUs only"},
      {R"({"macos": "15"})", linux_box(), ""},
      {R"({"macos": "14.4"})", mac, ""},
      {R"({"macos": "14.5"})", mac, "needs macOS 14.5 or newer, this Mac has 14.4.1"},
      {R"({"glibc": "2.17"})", mac, "needs glibc 2.17 or newer, this machine has none"},
      {R"({"cpu_flags": ["avx512f", "avx2", "amx"]})", linux_box(), "needs a CPU with avx512f, amx"},
      {R"({"glibc": "2.36.1"})", linux_box(), "needs glibc 2.36.1 or newer, this machine has 2.36"},
      {R"({"glibc": "2.35"})", linux_box(), ""},
  };
  for (const auto& c : cases) {
    auto cat = must_parse(std::string(R"({"engines": {"e": {"backend": "cuda", "file": "f",
        "sha256": "s", )") + std::string(c.engine).substr(1) + "}}");
    EXPECT_EQ(catalog::engine_problem(c.machine, cat.engines[0]), c.problem) << c.engine;
  }
  auto mac13 = mac;
  mac13.os_version = "15";
  auto cat = must_parse(R"({"engines": {"e": {"backend": "metal", "file": "f", "sha256": "s", "macos": "15.0"}}})");
  EXPECT_EQ(catalog::engine_problem(mac13, cat.engines[0]), "needs macOS 15.0 or newer, this Mac has 15");
}

TEST(Fit, PickingAnEngine) {
  auto cat = must_parse(R"({"engines": {
      "A": {"backend": "cuda", "file": "f", "sha256": "s", "match": {"cc": [90]}},
      "B": {"backend": "cuda", "file": "f", "sha256": "s"}}})");
  const auto box = linux_box();
  auto pick = catalog::pick_engine({"A", "B"}, cat.engines, box);
  EXPECT_EQ(pick.found->first, "B");
  pick = catalog::pick_engine({"A"}, cat.engines, box);
  EXPECT_EQ(pick.found->first, "A");
  pick = catalog::pick_engine({"Z", "A"}, cat.engines, box);
  EXPECT_EQ(pick.kind, catalog::EnginePick::Kind::Unknown);
  EXPECT_EQ(pick.unknown, "Z");
  EXPECT_EQ(catalog::pick_engine({}, cat.engines, box).kind, catalog::EnginePick::Kind::None);
}

std::string reasons(const catalog::ModelRating& r) {
  std::string out;
  for (const auto& f : r.formats) {
    out += f.format_name + (f.is_default ? "*" : "") + "=" + (f.fits ? "ok" : f.reason) + ";";
  }
  return out;
}

TEST(Fit, RatingOrdersFormatsAndSaysWhyOneDoesNotFit) {
  auto cat = must_parse(R"({
    "engines": {"cu": {"backend": "cuda", "file": "f", "sha256": "s"},
                "other": {"backend": "cuda", "file": "f", "sha256": "s", "dedicated": true}},
    "models": [
      {"id": "m", "name": "Model", "default_format": "exact", "backends": {"cuda": {"engines": ["cu"],
        "parts": {"p": {"bytes": 1073741824}},
        "formats": {
          "zeta": {"parts": ["p"]},
          "exact": {"gpu_gb": 100, "parts": ["p"]},
          "standard": {"gpus": 2, "gpu_gb": 40},
          "compact": {"gpu_gb": 40, "engines": ["other"]},
          "small": {"ram_gb": 65},
          "native": {"max_gpus": 1, "gpu_gb": 10},
          "throughput": {"gpu_gb": 24}}}}},
      {"id": "gone", "backends": {"metal": {}}},
      {"id": "u", "backends": {"cuda": {"engines": ["nope"], "formats": {"x": {}}}}}]})");
  const auto box = linux_box({{80, 90}, {80, 90}});
  const auto* def = catalog::default_engine(cat, box);
  ASSERT_EQ(def->first, "cu");
  auto rated = catalog::rate_formats(cat, box, def, {}, {});
  ASSERT_EQ(rated.size(), 3u);
  EXPECT_EQ(reasons(rated[0]),
            "exact=needs a GPU with 100 GB, the largest here has 80 GB;standard*=ok;"
            "compact=not available for this GPU yet;small=needs 65 GB of RAM, this machine has 64 GB;"
            "throughput=ok;zeta=ok;");
  EXPECT_TRUE(rated[1].formats.empty());
  EXPECT_EQ(catalog::unavailable_reason(rated[1].formats), "not available for this machine");
  EXPECT_EQ(reasons(rated[2]), "x=its engine nope is not in the catalog;");
  EXPECT_EQ(catalog::format_description(rated[0].formats[1]), "BF16 quality, about 2.2x smaller");
  EXPECT_EQ(catalog::format_description(rated[0].formats[5]), "");
  EXPECT_EQ(catalog::format_label(rated[0].formats[0]), "Model · exact");

  // One GPU: the two-GPU format leaves the list, the one-GPU-only format comes back.
  const auto one = linux_box({{80, 90}});
  rated = catalog::rate_formats(cat, one, def, {}, {});
  EXPECT_EQ(reasons(rated[0]),
            "exact=needs a GPU with 100 GB, the largest here has 80 GB;"
            "compact=not available for this GPU yet;small=needs 65 GB of RAM, this machine has 64 GB;"
            "throughput*=ok;native=ok;zeta=ok;");
  catalog::HomeUsage usage;
  usage.formats.insert({"m", "standard"});
  rated = catalog::rate_formats(cat, one, def, usage, {});
  EXPECT_EQ(rated[0].formats[1].format_name, "standard");
  EXPECT_EQ(rated[0].formats[1].reason, "needs 2 GPUs with 40 GB each, this machine has 1");
  EXPECT_TRUE(catalog::rate_formats(cat, box, nullptr, {}, {})[0].formats.empty());
}

TEST(Fit, DiskRoomCountsWhatIsStillToFetch) {
  auto cat = must_parse(R"({"engines": {"cu": {"backend": "cuda", "file": "f", "sha256": "s"}},
    "models": [{"id": "m", "backends": {"cuda": {"parts": {"p": {"bytes": 10737418240}, "q": {"bytes": 5}},
      "formats": {"standard": {"parts": ["p", "q"]}, "exact": {"parts": ["q"]}}}}}]})");
  const auto box = linux_box();
  const auto* def = catalog::default_engine(cat, box);
  catalog::HomeUsage usage;
  usage.bytes_present[{"m", "cuda", "p"}] = 4 * kGiB;
  struct Case {
    uint64_t here, best;
    std::string reason;
  };
  const uint64_t fetch = 6 * kGiB + 5 + 2 * kGiB;
  const Case cases[] = {
      {fetch, 0, ""},
      {fetch - 1, 12 * kGiB + 5, ""},
      {fetch - 1, 3 * kGiB, "needs 8.0 GB of disk where its files are (8.0 GB free), or 12 GB elsewhere (3.0 GB free)"},
  };
  for (const auto& c : cases) {
    auto rated = catalog::rate_formats(cat, box, def, usage, {true, c.here, c.best});
    EXPECT_EQ(rated[0].formats[1].reason, c.reason);
    EXPECT_EQ(rated[0].formats[1].fetch_bytes, 6 * kGiB + 5);
    EXPECT_EQ(rated[0].formats[1].total_bytes, 10 * kGiB + 5);
  }
  usage.parts.insert({"m", "cuda", "q"});
  auto rated = catalog::rate_formats(cat, box, def, usage, {true, 0, 1});
  EXPECT_EQ(rated[0].formats[0].reason, "needs 2.0 GB of disk, 0 MB free");
}

TEST(Fit, GibBytes) {
  EXPECT_EQ(catalog::gib_bytes(24), 24 * kGiB);
  EXPECT_EQ(catalog::gib_bytes(-3), 0u);
  EXPECT_EQ(catalog::gib_bytes(std::nan("")), 0u);
  EXPECT_EQ(catalog::gib_bytes(1e300), UINT64_MAX);
  EXPECT_EQ(catalog::gib_bytes(0.5), kGiB / 2);
}

TEST(Fit, UnavailableReasonPrefersARealShortcomingThenTheSmallerDownload) {
  auto cat = must_parse(R"({"engines": {"cu": {"backend": "cuda", "file": "f", "sha256": "s"}},
    "models": [{"id": "m", "backends": {"cuda": {"parts": {"s": {"bytes": 1}, "b": {"bytes": 9}},
      "formats": {"exact": {"parts": ["s"], "engines": ["zz"]}, "standard": {"parts": ["b"], "gpu_gb": 10},
                  "compact": {"parts": ["s"], "gpu_gb": 10}, "small": {"parts": ["s"], "gpu_gb": 20}}}}}]})");
  const auto box = linux_box();
  auto rated = catalog::rate_formats(cat, box, catalog::default_engine(cat, box), {}, {});
  EXPECT_EQ(catalog::unavailable_reason(rated[0].formats),
            "needs a GPU with 10 GB, the largest here has 0 MB");
}

// A format's size sums its parts' sizes; sums past 2^64 - 1 stay at the top, never wrap.
TEST(Fit, FormatSizeSaturates) {
  auto cat = must_parse(R"({"engines": {"e": {"backend": "cpu", "file": "f", "sha256": "s"}},
    "models": [{"id": "m", "backends": {"cpu": {"parts": {"a": {"bytes": 9223372036854775808},
      "b": {"bytes": 9223372036854775808}, "c": {"bytes": 5}},
      "formats": {"exact": {"parts": ["a", "b"]}, "standard": {"parts": ["c", "zz"]}}}}}]})");
  const auto& backend = cat.models[0].backends[0];
  const std::pair<const char*, uint64_t> cases[] = {{"exact", UINT64_MAX}, {"standard", 5}};
  for (const auto& [name, bytes] : cases) {
    catalog::RatedFormat r;
    r.model = &cat.models[0];
    r.backend = &backend;
    for (const auto& f : backend.formats) {
      if (f.first == name) r.format = &f.second;
    }
    ASSERT_NE(r.format, nullptr);
    EXPECT_EQ(catalog::format_bytes(r), bytes) << name;
  }
}

TEST(Text, RemoteTextShowsItsControlsAsReplacements) {
  // U+FFFD for each control: C0, DEL, C1, and the bidirectional marks, embeddings, overrides
  // and isolates; a tab is a space; invalid UTF-8 is U+FFFD too.
  const std::string r = "\ufffd";
  struct Case {
    std::string given;
    std::string line;   // printable
    std::string lines;  // printable_lines
  };
  const Case cases[] = {
      {"Model\x1b]0;owned\x07 name\xc2\x9b" "2J\x7f end\n", "Model" + r + "]0;owned" + r + " name" + r + "2J" + r +
       " end" + r, "Model" + r + "]0;owned" + r + " name" + r + "2J" + r + " end\n"},
      {"a\u200eb\u200fc\u061cd", "a" + r + "b" + r + "c" + r + "d", "a" + r + "b" + r + "c" + r + "d"},
      {"\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069", r + r + r + r + r + "|" + r + r + r + r,
       r + r + r + r + r + "|" + r + r + r + r},
      // Neighbours of the set stay: U+2029, U+202F, U+2065, U+206A, U+200D, U+061B.
      {"\u2029\u202f\u2065\u206a\u200d\u061b", "\u2029\u202f\u2065\u206a\u200d\u061b",
       "\u2029\u202f\u2065\u206a\u200d\u061b"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok\tx\r\n", "caf\xc3\xa9 \xe2\x80\x94 ok x" + r + r,
       "caf\xc3\xa9 \xe2\x80\x94 ok x" + r + "\n"},
      {"bad\x9b", "bad" + r, "bad" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::printable(c.given), c.line) << c.given;
    EXPECT_EQ(text::printable_lines(c.given), c.lines) << c.given;
    EXPECT_EQ(text::printable(c.line), c.line) << "twice";
  }
}

}  // namespace

namespace {

// The detected machine as the rating reads it: a Mac's version from its name, the GPUs'
// total memory and capability; and the catalog's engines as the requirement checks read them.
TEST(Fit, DetectedMachineAndEngineNeeds) {
  hardware::Machine mac;
  mac.os = "darwin";
  mac.arch = "arm64";
  mac.name = "macOS 14.4.1";
  mac.memory = 32 * kGiB;
  auto facts = catalog::machine_facts(mac);
  EXPECT_EQ(facts.os_version, "14.4.1");
  EXPECT_EQ(facts.memory, 32 * kGiB);
  mac.name = "macOS ";  // no sw_vers
  EXPECT_EQ(catalog::machine_facts(mac).os_version, "");
  auto cat = must_parse(R"({"engines": {"m": {"backend": "metal", "file": "f", "sha256": "s",
      "macos": "14.5", "match": {"os": "darwin"}}}})");
  mac.name = "macOS 14.4.1";
  EXPECT_EQ(catalog::engine_problem(catalog::machine_facts(mac), cat.engines[0]),
            "needs macOS 14.5 or newer, this Mac has 14.4.1");

  hardware::Machine box;
  box.os = "linux";
  box.name = "Ubuntu 22.04.4 LTS";
  box.glibc = "2.35";
  box.cpu_flags = {"avx2"};
  box.gpus = {{0, "NVIDIA H100", "GPU-a", 80 * kGiB, 1 * kGiB, 90},
              {1, "NVIDIA L40S", "", 45 * kGiB, 0, 89}};
  facts = catalog::machine_facts(box);
  EXPECT_EQ(facts.os_version, "");  // only a Mac has one
  ASSERT_EQ(facts.gpus.size(), 2u);
  EXPECT_EQ(facts.gpus[0].memory, 80 * kGiB);
  EXPECT_EQ(facts.gpus[1].cc, 89u);
  EXPECT_EQ(facts.glibc, "2.35");
  EXPECT_EQ(facts.cpu_flags, box.cpu_flags);

  cat = must_parse(R"({"engines": {
      "x": {"backend": "cuda", "file": "f", "sha256": "s", "dedicated": true},
      "y": {"backend": "cuda", "file": "f", "sha256": "s", "min_driver": "550", "glibc": "2.31",
            "cpu_flags": ["avx2"], "match": {"os": "linux", "arch": ["x86_64"], "cc": [90, 100]}}}})");
  const auto needs = catalog::engine_needs(cat);
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(needs[0].name, "x");
  EXPECT_TRUE(needs[0].dedicated);
  EXPECT_FALSE(needs[0].cc.has_value());
  EXPECT_EQ(needs[1].name, "y");
  EXPECT_EQ(needs[1].os, std::optional<std::string>("linux"));
  EXPECT_EQ(needs[1].arch, std::vector<std::string>{"x86_64"});
  EXPECT_EQ(needs[1].cc, (std::optional<std::vector<uint32_t>>{{90, 100}}));
  EXPECT_EQ(needs[1].min_driver, std::optional<std::string>("550"));
  EXPECT_EQ(needs[1].glibc, std::optional<std::string>("2.31"));
  EXPECT_EQ(needs[1].cpu_flags, std::vector<std::string>{"avx2"});
  // The engine the checks pick is the one the rating picks.
  box.arch = "x86_64";
  EXPECT_EQ(hardware::engine_for(box, needs), &needs[1]);
  EXPECT_EQ(catalog::default_engine(cat, catalog::machine_facts(box)), &cat.engines[1]);
}

}  // namespace

// The models are read as the document is read; what is told must still be what reading the
// whole document first tells: JSON errors before record errors, the sections in their
// order, and a repeated "models" member replacing the earlier one (as Python's json.loads
// reads it).
TEST(Catalog, ModelsReadOnTheWayTellWhatTheWholeDocumentTells) {
  struct Case {
    std::string doc;
    std::string expected;  // the failure, or the model ids joined by ","
  };
  const std::string good = R"({"id":"a/one"},{"id":"a/two"})";
  const Case cases[] = {
      {R"({"models":[)" + good + "]}", "a/one,a/two"},
      {R"({"models":[{"id":"a/one"},{"name":"no id"}],"x":[1,})", "catalog.json: "},
      {R"({"models":[{"name":"no id"}],"engines":[]})", "catalog: engine is not an object"},
      {R"({"models":[{"name":"no id"}],"gated":["x"]})",
       "catalog: gated is not a list of prefixes ending in /"},
      {R"({"models":[{"name":"no id"}]})", "catalog: a model without an id"},
      {R"({"models":[{"id":"a/old"}],"models":[)" + good + "]}", "a/one,a/two"},
      {R"({"models":[)" + good + R"(],"models":{}})", ""},
      {R"({"models":[)" + good + R"(],"models":[{"id":"b/\u0041"}]})", "b/A"},
      {R"({"models":7,"models":[)" + good + "]}", "a/one,a/two"},
      {R"({"x":{"models":[{"name":"no id"}]},"models":[{"id":"c/\u00e9"}]})", "c/\xc3\xa9"},
      {R"([{"models":[{"id":"a/one"}]}])", ""},
  };
  for (const auto& c : cases) {
    auto r = catalog::parse(c.doc);
    std::string got;
    if (!r) {
      got = r.failure().message;
      if (c.expected == "catalog.json: ") got = got.substr(0, c.expected.size());
    } else {
      for (const auto& m : r->models) got += (got.empty() ? "" : ",") + m.id;
    }
    EXPECT_EQ(got, c.expected) << c.doc;
  }
}

// A failure quotes the site's keys and bytes; printed, it must not carry the site's control
// sequences (ESC ] 0 ; ... BEL sets a terminal's title; U+009B is an 8-bit CSI).
TEST(Catalog, FailuresCarryNoControlCharactersOfTheSite) {
  struct Case {
    std::string doc;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"engines":{"\u001b]0;pwned\u0007\u009b":{}}})",
       "catalog: engine \ufffd]0;pwned\ufffd\ufffd: missing field `backend`"},
      {R"({"models":[{"id":"a/b","backends":{"cuda":{"formats":{"\u001bx\u007f":{"gpus":-1}}}}}]})",
       "catalog: format \ufffdx\ufffd: invalid value: integer `-1`, expected u32"},
      {"{\"models\":[{\"id\":\"a/\x9b\x1b\"}]}", ""},
  };
  for (const auto& c : cases) {
    const auto got = failure_of(c.doc);
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
    }
    for (const unsigned char ch : got) {
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << testing::PrintToString(got);
    }
    EXPECT_EQ(got.find("\xc2\x9b"), std::string::npos) << got;
  }
}

// Catalogs without escapes are read in place, others through the JSON library; both must make
// the same records. Each format is read both ways: alone, and in a document whose escaped
// member sends it through the library. The expected texts are the compact JSON of the value
// (numbers in their shortest form, a repeated key's later value in the first one's place).
TEST(Catalog, FormatsReadInPlaceMatchTheLibraryReading) {
  struct Case {
    std::string format;
    std::string expected;  // the kept text, or the failure
  };
  const Case cases[] = {
      {R"({ "parts" : [ "a" , "b" ] , "gpu_gb" : 24 })", R"({"parts":["a","b"],"gpu_gb":24})"},
      {R"({"gpu_gb": 1e2, "ram_gb": 1.5E+3, "memory_gb": 1e-7, "x": 0.1, "y": 1e300})",
       R"({"gpu_gb":100.0,"ram_gb":1500.0,"memory_gb":1e-07,"x":0.1,"y":1e+300})"},
      {R"({"a": -0, "b": -0.0, "c": 18446744073709551615, "d": -9223372036854775808})",
       R"({"a":0,"b":-0.0,"c":18446744073709551615,"d":-9223372036854775808})"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
      // Written longer than given: the kept text outgrows the format's own.
      {R"({"x":[1e2,2e2,3e2,4e2,5e2],"y":1E1})", R"({"x":[100.0,200.0,300.0,400.0,500.0],"y":10.0})"},
      {R"({"about": "caf\u00e9", "n": null, "t": true, "f": false, "o": {}, "l": [[]]})",
       R"({"about":"café","n":null,"t":true,"f":false,"o":{},"l":[[]]})"},
      {"{\"about\": \"caf\xc3\xa9 \xe2\x82\xac\"}", "{\"about\":\"caf\xc3\xa9 \xe2\x82\xac\"}"},
      {R"({"gpus": -1})", "catalog: format f: invalid value: integer `-1`, expected u32"},
      {R"({"gpus": 2.5})", "catalog: format f: invalid type: floating point `2.5`, expected u32"},
      {R"({"gpus": 1e2})", "catalog: format f: invalid type: floating point `100.0`, expected u32"},
      {R"({"gpu_gb": "24"})", R"(catalog: format f: invalid type: string "24", expected f64)"},
      {R"({"parts": ["a", 7]})", "catalog: format f: invalid type: integer `7`, expected a string"},
      {R"({"parts": "a"})", "catalog: format f: invalid type: string \"a\", expected a sequence"},
      {R"({"about": false})", "catalog: format f: invalid type: boolean `false`, expected a string"},
      {R"({"gpus": 1, "gpus": {}})", "catalog: format f: invalid type: map, expected u32"},
      {"[]", "catalog: format f: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    const std::string models =
        R"("models": [{"id": "m", "backends": {"cuda": {"formats": {"f": )" + c.format + "}}}}]";
    for (const auto& doc : {"{" + models + "}", "{" + models + R"(, "z": "\u0041"})"}) {
      auto r = catalog::parse(doc);
      const auto got = r ? r->models.at(0).backends.at(0).formats.at(0).second.raw
                         : r.failure().message;
      EXPECT_EQ(got, c.expected) << doc;
    }
  }
}

// Settings lists that repeat are read once; a list that differs, even by a byte, is read anew.
TEST(Catalog, RepeatedSettingsListsKeepTheirOwnValues) {
  const auto spec = [](const std::string& max) {
    return R"([{"id": "ctx", "kind": "number", "env": "CTX", "max": )" + max + "}]";
  };
  const std::string formats = R"({"a": {"settings": )" + spec("8") + R"(}, "b": {"settings": )" +
                              spec("8") + R"(}, "c": {"settings": )" + spec("9") +
                              R"(}, "d": {}, "e": {"settings": )" + spec("8 ") +
                              R"(}, "f": {"settings": 5}})";
  for (const std::string tail : {"", R"(, "z": "\u0041")"}) {
    auto r = catalog::parse(R"({"models": [{"id": "m", "backends": {"cuda": {"formats": )" +
                            formats + "}}}]" + tail + "}");
    ASSERT_TRUE(r) << r.failure().message;
    std::string got;
    for (const auto& [name, f] : r->models[0].backends[0].formats) {
      got += name + ":";
      for (const auto& s : f.settings) got += s.id + "<=" + std::to_string(s.max);
      got += " ";
    }
    EXPECT_EQ(got, "a:ctx<=8 b:ctx<=8 c:ctx<=9 d: e:ctx<=8 f: ") << tail;
  }
}

// Formats whose settings texts are equal share one list, also when other lists come between
// them and across models; a text that differs has its own.
// A catalog of several MiB (its records span many stretches of the heap, put in large pages
// beside the reading) is read as the JSON library reads it, and rated whole.
TEST(Catalog, ALargeCatalogReadsAsTheLibraryReadsIt) {
  std::string doc = R"({"engines": {"cu": {"backend": "cuda", "file": "e/cu.tgz", "sha256": "ab"}},
                        "models": [)";
  for (int i = 0; doc.size() < (6u << 20); ++i) {
    const auto n = std::to_string(i);
    doc += std::string(i ? "," : "") + R"({"id": "org/m)" + n + R"(", "name": "Model )" + n +
           R"(", "backends": {"cuda": {"parts": {"p": {"bytes": )" + std::to_string(i * 1000) +
           R"(}}, "formats": {)";
    for (int f = 0; f < 6; ++f) {
      doc += std::string(f ? "," : "") + "\"f" + std::to_string(f) + R"(": {"parts": ["p"],
             "gpu_gb": )" + std::to_string(i % 13) + "." + std::to_string(f) + R"(, "gpus": )" +
             std::to_string(1 + i % 3) + R"(, "about": "format )" + std::to_string(f) + " of " + n +
             "\"}";
    }
    doc += "}}}}";
  }
  doc += "]}";
  auto r = catalog::parse(doc);
  ASSERT_TRUE(r) << r.failure().message;
  const auto lib = json::Ordered::parse(doc);
  const auto& models = lib["models"];
  ASSERT_EQ(r->models.size(), models.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& m = r->models[i];
    const auto& formats = models[i]["backends"]["cuda"]["formats"];
    wrong += m.id != models[i]["id"].get<std::string>() || m.name != models[i]["name"].get<std::string>();
    wrong += m.backends.size() != 1 || m.backends[0].formats.size() != formats.size() ||
             m.backends[0].parts.at(0).second.bytes != models[i]["backends"]["cuda"]["parts"]["p"]["bytes"];
    for (const auto& [name, format] : m.backends[0].formats) {
      const auto& given = formats[name];
      wrong += format.raw != given.dump() || format.gpu_gb != given["gpu_gb"].get<double>() ||
               format.gpus != given["gpus"].get<uint32_t>() || format.about != given["about"].get<std::string>();
    }
  }
  EXPECT_EQ(wrong, 0u);
  catalog::MachineFacts machine;
  machine.os = "linux";
  machine.memory = 64ull << 30;
  machine.gpus = {{8ull << 30, 90}};
  const auto rated = catalog::rate_formats(*r, machine, catalog::default_engine(*r, machine), {}, {});
  ASSERT_EQ(rated.size(), models.size());
  std::size_t fits = 0;
  for (const auto& model : rated) {
    for (const auto& f : model.formats) fits += f.fits;
  }
  // Independently: formats that need at most 8 GiB on one GPU.
  std::size_t expected = 0;
  for (const auto& m : models) {
    for (const auto& [name, f] : m["backends"]["cuda"]["formats"].items()) {
      expected += f["gpus"].get<int>() == 1 && f["gpu_gb"].get<double>() <= 8.0;
    }
  }
  EXPECT_EQ(fits, expected);
}

// Long texts are scanned eight bytes at a time: a quote, a backslash, a control byte or a
// byte that is not ASCII at any place in them reads as the JSON library reads it, in a
// catalog's kept format text and in a value read whole.
TEST(Catalog, LongTextsWithAnyByteAnywhereReadAsTheLibraryReadsThem) {
  const std::string specials[] = {"",         "\\\"",      "\\\\",         "\\u0041", "\x01",
                                  "\x1f",     "\x7f",      "\xc3\xa9",     "\x80",    "\xff",
                                  "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\"",  " "};
  std::size_t checked = 0;
  for (std::size_t at = 0; at < 20; ++at) {
    for (const auto& special : specials) {
      const auto text = std::string(at, 'a') + special + std::string(17, 'b');
      const auto doc = R"({"models": [{"id": "m", "backends": {"cuda": {"formats": {")" + text +
                       R"(": {"about": ")" + text + R"("}}}}}]})";
      std::optional<json::Ordered> library;
      try {
        library = json::Ordered::parse(doc);
      } catch (const std::exception&) {
      }
      const auto ours = json::parse_ordered(doc);
      ASSERT_EQ(ours.has_value(), library.has_value()) << testing::PrintToString(doc);
      if (!ours) continue;
      EXPECT_EQ(ours->dump(), library->dump()) << testing::PrintToString(doc);
      auto r = catalog::parse(doc);
      ASSERT_TRUE(r) << r.failure().message;
      const auto& [name, format] = r->models.at(0).backends.at(0).formats.at(0);
      const auto& given = (*library)["models"][0]["backends"]["cuda"]["formats"];
      EXPECT_EQ(name, given.begin().key()) << testing::PrintToString(doc);
      EXPECT_EQ(format.raw, given.begin().value().dump()) << testing::PrintToString(doc);
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u * 8);
}

TEST(Catalog, EqualSettingsTextsShareOneList) {
  const auto format = [](const std::string& max) {
    return R"({"settings": [{"id": "ctx", "kind": "number", "env": "CTX", "max": )" + max + "}]}";
  };
  const auto model = [&](const std::string& id) {
    return R"({"id": ")" + id + R"(", "backends": {"cuda": {"formats": {"a": )" + format("8") +
           R"(, "b": )" + format("9") + R"(, "c": )" + format("8") + R"(, "d": )" +
           format("80") + "}}}}";
  };
  auto r = catalog::parse(R"({"models": [)" + model("m") + "," + model("n") + "]}");
  ASSERT_TRUE(r) << r.failure().message;
  const auto& m = r->models.at(0).backends.at(0).formats;
  const auto& n = r->models.at(1).backends.at(0).formats;
  const auto* eight = &m.at(0).second.settings.list();
  EXPECT_EQ(&m.at(2).second.settings.list(), eight);
  EXPECT_EQ(&n.at(0).second.settings.list(), eight);
  EXPECT_NE(&m.at(1).second.settings.list(), eight);
  EXPECT_NE(&m.at(3).second.settings.list(), eight);
  EXPECT_NE(&m.at(1).second.settings.list(), &m.at(3).second.settings.list());
  EXPECT_EQ(m.at(3).second.settings.list().at(0).max, 80);
  EXPECT_EQ(n.at(2).second.settings.list().at(0).max, 8);
}
