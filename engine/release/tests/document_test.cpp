#include <gtest/gtest.h>

#include "engine/release/document.hpp"
#include "engine/release/model.hpp"
#include "engine/release/runtime.hpp"
#include "engine/release/tests/fixtures.hpp"

namespace vorn::engine::release {
namespace {

using test::message_of;
using test::TestKey;

const TestKey kKeyA(1);
const TestKey kKeyB(2);

TrustedKeys both() {
  return {{"a", kKeyA.public_hex()}, {"b", kKeyB.public_hex()}};
}

TEST(Unhex, DecodesLowercasePairsOnly) {
  EXPECT_EQ(unhex("00ff7a"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_TRUE(unhex("").empty());
  for (const char* bad : {"0", "0F", "zz", "0g", " 0"}) {
    EXPECT_EQ(message_of([&] { unhex(bad); }), "signature: malformed hexadecimal encoding") << bad;
  }
}

TEST(SignedValue, EnvelopeShapeAndEncoding) {
  auto envelope = kKeyA.envelope(Json{{"key_id", "a"}});
  auto third = envelope;
  third["key_id"] = "a";
  EXPECT_EQ(message_of([&] { signed_value(third, both()); }), "signature: malformed envelope");
  EXPECT_EQ(message_of([&] { signed_value(Json::array(), both()); }),
            "signature: malformed envelope");
  auto upper = envelope;
  auto text = upper["signature"].get<std::string>();
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["signature"] = text;
  EXPECT_EQ(message_of([&] { signed_value(upper, both()); }),
            "signature: malformed hexadecimal encoding");
  auto short_sig = envelope;
  short_sig["signature"] = envelope["signature"].get<std::string>().substr(0, 126);
  EXPECT_EQ(message_of([&] { signed_value(short_sig, {}); }), "signature: invalid length");
}

TEST(SignedValue, OnlyTheNamedTrustedKeyVouches) {
  const auto untrusted = "signature: untrusted signed document";
  auto by_b = kKeyB.envelope(Json{{"key_id", "b"}, {"n", 1}});
  EXPECT_EQ(signed_value(by_b, both()).at("n"), 1);
  EXPECT_EQ(message_of([&] { signed_value(by_b, {}); }), untrusted);
  // Signed by a but claiming b: the key that verified is not the key named.
  EXPECT_EQ(message_of([&] {
              signed_value(kKeyA.envelope(Json{{"key_id", "b"}}), both());
            }),
            untrusted);
  EXPECT_EQ(message_of([&] {
              signed_value(kKeyA.envelope(Json{{"key_id", 7}}), both());
            }),
            untrusted);
  EXPECT_EQ(signed_value(kKeyA.envelope(Json{{"x", true}}), both()).at("x"), true);
  // A key listed twice under different ids: the id the document names decides.
  TrustedKeys twice{{"a", kKeyA.public_hex()}, {"z", kKeyA.public_hex()}};
  EXPECT_EQ(signed_value(kKeyA.envelope(Json{{"key_id", "z"}}), twice).at("key_id"), "z");
  TrustedKeys bad{{"a", "XY"}};
  EXPECT_EQ(message_of([&] { signed_value(by_b, bad); }),
            "signature: malformed hexadecimal encoding");
  TrustedKeys short_key{{"a", "00ff"}};
  EXPECT_EQ(message_of([&] { signed_value(by_b, short_key); }), untrusted);
}

TEST(SignedValue, PayloadIsParsedOnlyAfterItsSignatureVerifies) {
  auto forged = kKeyA.sign_bytes("{not json");
  forged["signature"] = std::string(128, '0');
  EXPECT_EQ(message_of([&] { signed_value(forged, both()); }),
            "signature: untrusted signed document");
  EXPECT_EQ(message_of([&] { signed_value(kKeyA.sign_bytes("{not json"), {}); }),
            "signature: untrusted signed document");
  EXPECT_NE(message_of([&] { signed_value(kKeyA.sign_bytes("{not json"), both()); }),
            "signature: untrusted signed document");
}

TEST(Read, SizeLimitAndOpenErrors) {
  test::Scratch dir;
  test::write_file(dir.path() / "ok.json", R"({"a":18446744073709551616})");
  EXPECT_EQ(dump_json(read(dir.path() / "ok.json")), R"({"a":18446744073709551616})");
  const auto big = dir.path() / "big.json";
  test::write_file(big, "");
  std::filesystem::resize_file(big, kManifestLimit + 1);
  EXPECT_EQ(message_of([&] { read(big); }), "manifest exceeds size limit");
  EXPECT_THROW(read(dir.path() / "missing.json"), std::filesystem::filesystem_error);
}

TEST(Version, Reader) {
  using V = std::array<std::uint32_t, 4>;
  EXPECT_EQ(read_version(Json("12")), (V{12, 0, 0, 0}));
  EXPECT_EQ(read_version(Json("4294967295.1.2.3")), (V{4294967295u, 1, 2, 3}));
  EXPECT_LT(read_version(Json("2.35")), read_version(Json("2.36")));
  EXPECT_GT(read_version(Json("2.35")), read_version(Json("2.9")));
  for (const char* bad : {"1.2.3.4.5", "1..2", "2.", "v2", "", "12345678901", "-1", "1 "}) {
    EXPECT_EQ(message_of([&] { read_version(Json(bad)); }),
              "capability: invalid numeric runtime version")
        << bad;
  }
  EXPECT_EQ(message_of([&] { read_version(Json("4294967296")); }),
            "capability: runtime version exceeds uint32");
  EXPECT_THROW(read_version(Json(2)), nlohmann::json::type_error);
}

Json linux_host(Json gpu) {
  return Json{{"os", "linux"},
              {"arch", "x86_64"},
              {"cpu_features", {"avx2", "fma", "sse2"}},
              {"gpu", std::move(gpu)},
              {"glibc", "2.36"}};
}

Json observed(std::initializer_list<const char*> capabilities, const char* driver = "550.1") {
  Json devices = Json::array();
  for (auto cc : capabilities)
    devices.push_back(Json{{"uuid", "GPU-x"}, {"compute_capability", cc}});
  return Json{{"status", "observed"}, {"driver", driver}, {"devices", devices}};
}

TEST(Compatible, FirstFailingRuleDecides) {
  const Json none{{"status", "unavailable"}, {"devices", Json::array()}};
  struct Case {
    Json profile;
    Json host;
    bool model;
    std::string status;
    std::string reason;
  };
  const Json base{{"os", "linux"}, {"arch", "x86_64"}};
  auto with = [&](Json extra) {
    Json p = base;
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  const Json gpu_profile = with({{"gpu_cc", {"8.9", "9.0"}}, {"driver_min", "550"}});
  std::vector<Case> cases = {
      {base, linux_host(none), true, "host_compatible", ""},
      {with({{"os", "darwin"}}), linux_host(none), false, "unsupported_abi", "unsupported os"},
      {with({{"arch", "arm64"}}), linux_host(none), false, "unsupported_abi", "unsupported arch"},
      {with({{"cpu_features", {"avx2", "avx512f"}}}), linux_host(none), false, "unsupported_abi",
       "required CPU instruction unavailable"},
      {with({{"cpu_features", {"fma", "avx2"}}}), linux_host(none), false, "host_compatible", ""},
      {with({{"glibc_min", "2.37"}}), linux_host(none), false, "unsupported_abi",
       "host glibc is below the signed ELF ABI floor"},
      {with({{"glibc_min", "2.35"}}), linux_host(none), false, "host_compatible", ""},
      {with({{"macos_min", "99"}}), linux_host(none), false, "host_compatible", ""},
      {gpu_profile, linux_host(none), true, "no_gpu",
       "required NVIDIA devices or driver unavailable"},
      {gpu_profile, linux_host(none), false, "host_compatible", ""},
      {gpu_profile, linux_host(observed({"8.9"})), true, "host_compatible", ""},
      {gpu_profile, linux_host(observed({"8.9"}, "535.9")), true, "driver_too_old",
       "update the NVIDIA driver to the declared minimum"},
      {gpu_profile, linux_host(observed({"7.5"})), true, "unsupported_gpu",
       "GPU compute capability differs from the signed profile"},
      {with({{"gpu_cc", {"8.9"}}, {"driver_min", "1"}, {"min_gpu_count", 2}}),
       linux_host(observed({"8.9"})), true, "no_gpu",
       "required NVIDIA devices or driver unavailable"},
      {with({{"gpu_cc", {"8.9"}}, {"driver_min", "1"}, {"min_gpu_count", 2}}),
       linux_host(observed({"8.9"})), false, "host_compatible", ""},
      {with({{"gpu_cc", {"8.9"}}, {"driver_min", "1"}, {"min_gpu_count", 0}}),
       linux_host(observed({"1.0"})), true, "host_compatible", ""},
      {with({{"gpu_cc", {"8.9"}}, {"driver_min", "600"}, {"min_gpu_count", 0}}),
       linux_host(observed({})), true, "driver_too_old",
       "update the NVIDIA driver to the declared minimum"},
  };
  Json no_glibc = linux_host(none);
  no_glibc.erase("glibc");
  cases.push_back({with({{"glibc_min", "2"}}), no_glibc, false, "unsupported_abi",
                   "host glibc is below the signed ELF ABI floor"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Json report = compatible(c.profile, c.host, c.model);
    Json expected{{"status", c.status}};
    if (!c.reason.empty()) expected["reason"] = c.reason;
    EXPECT_EQ(report.dump(), expected.dump()) << "case " << i;
  }
}

// A complete release folder: an executable, engine.json and a signed release.json.
struct Release {
  test::Scratch dir;
  Json document;
  Json descriptor{{"schema", "vorn.engine"}, {"version", 2}, {"executable", "bin/vorn-engine"}};

  Release() {
    document = Json{{"key_id", "a"},
                    {"schema", "vorn.release"},
                    {"version", 2},
                    {"files", Json::array()},
                    {"executables", {{"engine", "bin/vorn-engine"}}},
                    {"compatibility", {{"os", "linux"}, {"arch", "x86_64"}}}};
  }
  void write(bool list_descriptor = true) {
    const std::string exe =
        "\x7f"
        "ELF engine";
    test::write_file(dir.path() / "bin/vorn-engine", exe);
    const auto desc = descriptor.dump();
    if (list_descriptor) test::write_file(dir.path() / "engine.json", desc);
    document["files"] = Json::array({test::entry("bin/vorn-engine", exe)});
    if (list_descriptor) document["files"].push_back(test::entry("engine.json", desc));
    test::write_file(dir.path() / "release.json", kKeyA.envelope(document).dump());
  }
};

TEST(VerifyRuntime, AcceptsTheSignedFolder) {
  Release r;
  r.write();
  EXPECT_EQ(verify_runtime(r.dir.path(), both()).at("key_id"), "a");
  EXPECT_EQ(message_of([&] { verify_runtime(r.dir.path(), {}); }),
            "signature: untrusted signed document");
}

TEST(VerifyRuntime, Refusals) {
  const auto unsupported = "release: unsupported native manifest";
  struct Case {
    std::function<void(Release&)> change;
    bool list_descriptor;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Release& r) { r.document["version"] = 1; }, true, unsupported},
      {[](Release& r) { r.document["version"] = "2"; }, true, unsupported},
      {[](Release& r) { r.document["version"] = 2.0; }, true, unsupported},
      {[](Release& r) { r.document["schema"] = "vorn.releases"; }, true, unsupported},
      {[](Release& r) { r.document["version"] = 4294967298ll; }, true,
       "request integer is out of range"},
      {[](Release& r) { r.document.erase("key_id"); }, true,
       "release: signed key identifier missing"},
      {[](Release& r) { r.document["executables"]["helper"] = "bin/helper"; }, true,
       "release: executable absent from inventory"},
      {[](Release&) {}, false, "release: engine descriptor absent from inventory"},
      {[](Release& r) { r.descriptor["executable"] = "bin/vorn-enginf"; }, true,
       "release: engine descriptor differs from signed executable"},
      {[](Release& r) { r.descriptor["version"] = 3; }, true,
       "release: engine descriptor differs from signed executable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Release r;
    cases[i].change(r);
    r.write(cases[i].list_descriptor);
    EXPECT_EQ(message_of([&] { verify_runtime(r.dir.path(), both()); }), cases[i].message)
        << "case " << i;
  }
  Release linked;
  linked.write();
  std::filesystem::rename(linked.dir.path() / "release.json", linked.dir.path() / "r.json");
  std::filesystem::create_symlink("r.json", linked.dir.path() / "release.json");
  EXPECT_EQ(
      message_of([&] { verify_runtime(linked.dir.path(), both()); }),
      "path: linked or nonordinary artifact: " + (linked.dir.path() / "release.json").string());
}

// A model folder with weights and a signed manifest.
struct Model {
  test::Scratch dir;
  Json payload;
  explicit Model(Json version = 1) {
    const std::string weights = "weights";
    test::write_file(dir.path() / "model.safetensors", weights);
    payload = Json{{"key_id", "a"},
                   {"schema", "vorn.bundle"},
                   {"version", std::move(version)},
                   {"kind", "model"},
                   {"files", Json::array({test::entry("model.safetensors", weights)})},
                   {"metadata", {{"id", "m"}}}};
    sign(payload);
  }
  void sign(const Json& document) {
    test::write_file(dir.path() / kModelManifest, kKeyA.envelope(document).dump());
  }
};

TEST(ModelManifest, SchemaVersionKind) {
  Model good;
  EXPECT_EQ(model_metadata(good.dir.path(), both()).dump(), good.payload.dump());
  EXPECT_EQ(message_of([&] {
              Model m(1.0);
              model_metadata(m.dir.path(), both());
            }),
            "model: unsupported signed model manifest");
  EXPECT_EQ(message_of([&] {
              Model m(2);
              model_metadata(m.dir.path(), both());
            }),
            "model: unsupported signed model manifest");
  EXPECT_EQ(message_of([&] { model_metadata(good.dir.path(), {}); }),
            "signature: untrusted signed document");
  Model no_kind;
  no_kind.payload.erase("kind");
  no_kind.sign(no_kind.payload);
  EXPECT_THROW(model_metadata(no_kind.dir.path(), both()), nlohmann::json::out_of_range);
}

TEST(ModelManifest, VerifyModelSeesFilesAndReplacedManifests) {
  Model m;
  const Json expected = model_metadata(m.dir.path(), both());
  EXPECT_NO_THROW(verify_model(m.dir.path(), expected, both()));
  test::write_file(m.dir.path() / "extra.bin", "x");
  EXPECT_EQ(message_of([&] { verify_model(m.dir.path(), expected, both()); }),
            "integrity: unlisted artifact: extra.bin");
  std::filesystem::remove(m.dir.path() / "extra.bin");
  Json other = m.payload;
  other["metadata"]["id"] = "n";
  m.sign(other);
  EXPECT_EQ(message_of([&] { verify_model(m.dir.path(), expected, both()); }),
            "model: selected signed profile changed before loading");
}

TEST(ModelManifest, LinkedManifestIsRefused) {
  Model m;
  const auto manifest = m.dir.path() / kModelManifest;
  std::filesystem::rename(manifest, m.dir.path() / "elsewhere.json");
  std::filesystem::create_symlink("elsewhere.json", manifest);
  EXPECT_EQ(message_of([&] { model_metadata(m.dir.path(), both()); }),
            "path: linked or nonordinary artifact: " + manifest.string());
}

}  // namespace
}  // namespace vorn::engine::release
