#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "engine/release/admission.hpp"
#include "engine/release/contract.hpp"
#include "engine/release/model.hpp"
#include "engine/release/tests/fixtures.hpp"

namespace vorn::engine::release {
namespace {

using test::EnvVar;
using test::message_of;
namespace fs = std::filesystem;

const test::TestKey kKey(3);
const TrustedKeys kKeys{{"k", kKey.public_hex()}};

TEST(ProviderContract, RowsBySelection) {
  EXPECT_EQ(
      provider_contract("dense", "portable").dump(),
      R"({"required":["INFERENCE_MODEL"],"optional":["INFERENCE_QUANTIZED",)"
      R"("INFERENCE_DRAFT_VOCAB","INFERENCE_DRAFTER_PATH","VORN_MTP_WEIGHTS","VORN_DFLASH2"],)"
      R"("if_asset":{"model.catalog.json":["INFERENCE_QUANTIZED"]},"when":{"INFERENCE_DRAFTER":)"
      R"({"dflash2":["INFERENCE_DRAFTER_PATH"],"auto":["INFERENCE_DRAFTER_PATH"]}},"one_of":[]})");
  EXPECT_EQ(provider_contract("glm", "hybrid").dump(),
            R"({"required":["INFERENCE_GLM_CHECKPOINT"],"optional":["INFERENCE_GLM_MTP_RECIPE"],)"
            R"("if_asset":{},"when":{},"one_of":[["INFERENCE_GLM_WEIGHTS"],)"
            R"(["INFERENCE_GLM_DENSE","INFERENCE_GLM_RECIPE"]]})");
  EXPECT_EQ(provider_contract("ro41", "x").at("required").dump(),
            R"(["INFERENCE_RO41_ROOT","INFERENCE_RO41_ATLAS"])");
  EXPECT_EQ(provider_contract("dense", "hybrid").at("optional").size(), 5u);
  EXPECT_EQ(provider_contract("dense", "hybrid").at("if_asset").dump(), "{}");
}

Json payload(Json worker_env, std::vector<std::string> files = {"model.safetensors"}) {
  Json list = Json::array();
  for (const auto& f : files) list.push_back(Json{{"path", f}, {"size", 0}, {"sha256", ""}});
  return Json{{"files", list}, {"metadata", {{"worker_environment", std::move(worker_env)}}}};
}

Json path(const char* p) {
  return Json{{"path", p}};
}

TEST(ModelEnvironment, BindsTextAndPaths) {
  const fs::path folder = "/models/m";
  const auto contract = provider_contract("dense", "portable");
  auto bound = model_environment(folder,
                                 payload({{"INFERENCE_MODEL", path(".")},
                                          {"VORN_X", "text"},
                                          {"INFERENCE_DRAFT_VOCAB", path("weights/draft.i32")}},
                                         {"weights/draft.i32"}),
                                 contract, {});
  EXPECT_EQ(bound, (Environment{{"INFERENCE_DRAFT_VOCAB", "/models/m/weights/draft.i32"},
                                {"INFERENCE_MODEL", "/models/m"},
                                {"VORN_X", "text"}}));
  EXPECT_EQ(
      model_environment(
          folder, payload({{"INFERENCE_MODEL", path("weights")}}, {"weights/model.safetensors"}),
          contract, {})
          .at("INFERENCE_MODEL"),
      "/models/m/weights");
}

TEST(ModelEnvironment, Refusals) {
  const fs::path folder = "/models/m";
  const auto contract = provider_contract("dense", "portable");
  const Json model = path(".");
  struct Case {
    Json env;
    std::vector<std::string> files;
    Environment process;
    std::string message;
  };
  const std::vector<std::string> weights = {"model.safetensors"};
  const std::vector<Case> cases = {
      {Json::object(), weights, {}, "model: signed worker environment missing"},
      {Json::array(), weights, {}, "model: signed worker environment missing"},
      {{{"INFERENCE_tp", "1"}},
       weights,
       {},
       "environment: forbidden signed worker setting: INFERENCE_tp"},
      {{{"PATH", "/bin"}}, weights, {}, "environment: forbidden signed worker setting: PATH"},
      {{{"VORN_MODEL_ROOT", "/x"}},
       weights,
       {},
       "environment: forbidden signed worker setting: VORN_MODEL_ROOT"},
      {{{"INFERENCE_SLOTS", "4"}},
       weights,
       {},
       "environment: forbidden signed worker setting: INFERENCE_SLOTS"},
      {{{"INFERENCE_MODEL", "/abs/folder"}},
       weights,
       {},
       "model: missing signed path binding: INFERENCE_MODEL"},
      {{{"INFERENCE_MODEL", path("weights")}},
       {"weights2/a"},
       {},
       "model: path binding has no declared asset: INFERENCE_MODEL"},
      {{{"INFERENCE_MODEL", path("../x")}}, weights, {}, "path: unsafe artifact path"},
      {{{"INFERENCE_MODEL", 5}},
       weights,
       {},
       "environment: expected NUL-free string or relative model path"},
      {{{"INFERENCE_MODEL", Json{{"path", "."}, {"x", 1}}}},
       weights,
       {},
       "environment: expected NUL-free string or relative model path"},
      {{{"INFERENCE_MODEL", std::string("a\0b", 3)}},
       weights,
       {},
       "environment: expected NUL-free string or relative model path"},
      {{{"INFERENCE_MODEL", model}},
       {"model.catalog.json"},
       {},
       "model: missing signed path binding: INFERENCE_QUANTIZED"},
      {{{"INFERENCE_MODEL", model}, {"INFERENCE_DRAFTER", "auto"}},
       weights,
       {},
       "model: missing signed path binding: INFERENCE_DRAFTER_PATH"},
      {{{"INFERENCE_MODEL", model}},
       weights,
       {{"INFERENCE_DRAFTER", "dflash2"}},
       "model: missing signed path binding: INFERENCE_DRAFTER_PATH"},
      {{{"INFERENCE_MODEL", model}, {"INFERENCE_QUANTIZED", "q4"}},
       weights,
       {},
       "model: asset selector requires relative path: INFERENCE_QUANTIZED"},
      {{{"INFERENCE_MODEL", model}},
       weights,
       {{"INFERENCE_DRAFT_VOCAB", "/tmp/v"}},
       "environment: unbound model asset selector: INFERENCE_DRAFT_VOCAB"},
      {{{"INFERENCE_MODEL", model}},
       weights,
       {{"INFERENCE_MODEL", "/models/other"}},
       "environment: requested setting differs from signed model: INFERENCE_MODEL"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(message_of(
                  [&] { model_environment(folder, payload(c.env, c.files), contract, c.process); }),
              c.message)
        << "case " << i;
  }
  // What does not make a selector required or unbound.
  EXPECT_NO_THROW(model_environment(
      folder, payload({{"INFERENCE_MODEL", model}, {"INFERENCE_DRAFTER", "x"}}), contract,
      {{"INFERENCE_DRAFT_VOCAB", ""}, {"INFERENCE_MODEL", "/models/m"}}));
  const auto glm = provider_contract("glm", "portable");
  EXPECT_EQ(message_of([&] {
              model_environment(
                  folder,
                  payload({{"INFERENCE_GLM_CHECKPOINT", model}, {"INFERENCE_GLM_DENSE", model}}),
                  glm, {});
            }),
            "model: missing signed alternative weight paths");
  EXPECT_NO_THROW(model_environment(
      folder, payload({{"INFERENCE_GLM_CHECKPOINT", model}, {"INFERENCE_GLM_WEIGHTS", model}}), glm,
      {}));
}

// Everything prepare_model reads or writes, cleared for the test and restored after it.
class Admission : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<EnvVar>> guards;
  test::Scratch site;
  fs::path release_root;
  fs::path model_dir;
  std::string model_id = std::string(64, 'a');
  Json manifest;
  Json release{{"provider_id", "vorn-dense"},
               {"capabilities", {"bf16", "mtp"}},
               {"compatibility", {{"tp", {1, 2}}, {"max_context", 32768}, {"max_slots", 8}}}};
  Json host{
      {"gpu", {{"status", "observed"}, {"devices", {{{"uuid", "GPU-1"}}, {{"uuid", "GPU-2"}}}}}}};

  void SetUp() override {
    for (const char* name :
         {"VORN_MODEL_MODE", "VORN_MODEL_ROOT", "INFERENCE_MODEL", "INFERENCE_TP",
          "INFERENCE_CAPACITY", "INFERENCE_SLOTS", "CUDA_VISIBLE_DEVICES", "INFERENCE_QUANTIZED",
          "INFERENCE_DRAFT_VOCAB", "INFERENCE_DRAFTER", "INFERENCE_DRAFTER_PATH",
          "VORN_MTP_WEIGHTS", "VORN_DFLASH2"}) {
      guards.push_back(std::make_unique<EnvVar>(name, nullptr));
    }
    release_root = site.path() / "runtimes" / "engine-1";
    fs::create_directories(release_root);
    model_dir = site.path() / "models" / model_id;
    test::write_file(model_dir / "model.safetensors", "weights");
    manifest = Json{{"key_id", "k"},
                    {"schema", "vorn.bundle"},
                    {"version", 1},
                    {"kind", "model"},
                    {"files", Json::array({test::entry("model.safetensors", "weights")})},
                    {"metadata",
                     {{"id", "org/model"},
                      {"recipe", "q4"},
                      {"provider_id", "vorn-dense"},
                      {"runtime_capabilities", {"mtp"}},
                      {"worker_environment", {{"INFERENCE_MODEL", {{"path", "."}}}}}}}};
    sign();
    active(Json{{"model", "org/model"},
                {"recipe", "q4"},
                {"tp", 2},
                {"context", 32768},
                {"slots", 4},
                {"devices", {"GPU-2", "GPU-1"}}});
  }
  void sign() { test::write_file(model_dir / kModelManifest, kKey.envelope(manifest).dump()); }
  void active(Json request, std::string runtime = "engine-1", std::string id = "") {
    test::write_file(site.path() / "active.json", Json{{"runtime", runtime},
                                                       {"model", id.empty() ? model_id : id},
                                                       {"request", std::move(request)}}
                                                      .dump());
  }
  std::string admit(const TrustedKeys& with = kKeys) {
    return message_of([&] { prepare_model(release_root, release, host, with); });
  }
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "(unset)" : value;
  }
};

TEST_F(Admission, SiteModeTouchesNothing) {
  EXPECT_EQ(admit({}), "(no exception)");
  EXPECT_EQ(env("VORN_MODEL_ROOT"), "(unset)");
  EXPECT_EQ(env("INFERENCE_MODEL"), "(unset)");
  EnvVar mode("VORN_MODEL_MODE", "calibrated");
  EXPECT_EQ(admit(), "(no exception)");
  EXPECT_EQ(env("INFERENCE_MODEL"), "(unset)");
}

TEST_F(Admission, ModeWordsCompareExactly) {
  EnvVar mode("VORN_MODEL_MODE", "Signed");
  EXPECT_EQ(admit(), "model: unknown admission mode");
}

TEST_F(Admission, ModelRootWithoutActiveRequest) {
  fs::remove(site.path() / "active.json");
  EnvVar root("VORN_MODEL_ROOT", (site.path() / "models/./" / model_id).c_str());
  EXPECT_EQ(admit(), "(no exception)");
  EXPECT_EQ(env("VORN_MODEL_ROOT"), model_dir.string());
  EXPECT_EQ(env("INFERENCE_MODEL"), model_dir.string());
  EXPECT_EQ(env("INFERENCE_TP"), "(unset)");
  EXPECT_EQ(env("CUDA_VISIBLE_DEVICES"), "(unset)");
}

TEST_F(Admission, ActiveRequestSetsThePlacement) {
  // A build that trusts keys admits signed models by default; no variable is needed.
  EXPECT_EQ(admit(), "(no exception)");
  EXPECT_EQ(env("INFERENCE_MODEL"), model_dir.string());
  EXPECT_EQ(env("INFERENCE_TP"), "2");
  EXPECT_EQ(env("INFERENCE_CAPACITY"), "32768");
  EXPECT_EQ(env("INFERENCE_SLOTS"), "4");
  EXPECT_EQ(env("CUDA_VISIBLE_DEVICES"), "GPU-2,GPU-1");
  EXPECT_EQ(env("VORN_MODEL_ROOT"), model_dir.string());
}

TEST_F(Admission, ShippedBuildDefaultsToSite) {
  EXPECT_EQ(admit({}), "(no exception)");
  EnvVar mode("VORN_MODEL_MODE", "signed");
  EXPECT_EQ(admit({}), "signature: untrusted signed document");
}

TEST_F(Admission, Refusals) {
  const Json base = Json{{"model", "org/model"}, {"recipe", "q4"}, {"tp", 2},
                         {"context", 32768},     {"slots", 4},     {"devices", {"GPU-2", "GPU-1"}}};
  auto req = [&](Json changes) {
    Json r = base;
    for (auto& [k, v] : changes.items()) r[k] = v;
    return r;
  };
  struct Case {
    Json request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {req({{"model", "org/other"}}), "model: active request differs from signed model and recipe"},
      {req({{"recipe", "q8"}}), "model: active request differs from signed model and recipe"},
      {req({{"revision", "r1"}}), "model: active request differs from signed model and recipe"},
      {req({{"tp", 0}}), "model: invalid active placement"},
      {req({{"slots", -1}}), "model: invalid active placement"},
      {req({{"tp", 4}, {"devices", nullptr}}),
       "model: active placement exceeds compiled provider limits"},
      {req({{"context", 32769}}), "model: active placement exceeds compiled provider limits"},
      {req({{"slots", 9}}), "model: active placement exceeds compiled provider limits"},
      {req({{"devices", {"GPU-2"}}}), "devices: rank count differs from active request"},
      {req({{"devices", {"GPU-2", "GPU-2"}}}),
       "devices: selected physical GPUs changed before launch"},
      {req({{"devices", {"GPU-3", "GPU-1"}}}),
       "devices: selected physical GPUs changed before launch"},
      {req({{"tp", 2.0}}), "request integers must be exact and in range"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    active(cases[i].request);
    EXPECT_EQ(admit(), cases[i].message) << "case " << i;
    EXPECT_EQ(env("INFERENCE_TP"), "(unset)") << "case " << i;
  }
  active(base, "engine-2");
  EXPECT_EQ(admit(), "model: active runtime/model pair differs");
  active(base, "engine-1", std::string(62, 'a'));
  EXPECT_EQ(admit(), "model: invalid immutable model ID");
  active(base, "engine-1", std::string(64, 'A'));
  EXPECT_EQ(admit(), "signature: malformed hexadecimal encoding");
  active(req({{"devices", Json::array()}, {"tp", 1}}));
  EXPECT_EQ(admit(), "(no exception)");
  EXPECT_EQ(env("CUDA_VISIBLE_DEVICES"), "(unset)");
}

// The device list and the compiled tp limits are arrays: a bare string or number is not
// read as a list of one.
TEST_F(Admission, DevicesAndTpLimitsMustBeArrays) {
  active(Json{{"model", "org/model"}, {"recipe", "q4"}, {"tp", 1},
              {"context", 32768},     {"slots", 4},     {"devices", "GPU-2"}});
  EXPECT_EQ(admit().rfind("[json.exception.type_error.302] type must be array", 0), 0u) << admit();
  EXPECT_EQ(env("CUDA_VISIBLE_DEVICES"), "(unset)");

  active(Json{{"model", "org/model"}, {"recipe", "q4"}, {"tp", 2}, {"context", 32768},
              {"slots", 4}});
  release["compatibility"]["tp"] = 2;
  EXPECT_EQ(admit().rfind("[json.exception.type_error.302] type must be array", 0), 0u) << admit();
  EXPECT_EQ(env("INFERENCE_TP"), "(unset)");
  release["compatibility"]["tp"] = {2};
  EXPECT_EQ(admit(), "(no exception)");
}

TEST_F(Admission, ProcessSettingsMustAgree) {
  {
    EnvVar tp("INFERENCE_TP", "1");
    EXPECT_EQ(admit(),
              "environment: requested setting differs from signed model profile: INFERENCE_TP");
  }
  {
    EnvVar devices("CUDA_VISIBLE_DEVICES", "1,0");
    EXPECT_EQ(admit(),
              "environment: requested setting differs from signed model profile: "
              "CUDA_VISIBLE_DEVICES");
  }
  EnvVar tp("INFERENCE_TP", "2");
  EXPECT_EQ(admit(), "(no exception)");
}

TEST_F(Admission, ProviderCapabilitiesAndFiles) {
  manifest["metadata"]["provider_id"] = "other";
  sign();
  EXPECT_EQ(admit(), "model: signed provider differs from the native engine");
  manifest["metadata"]["provider_id"] = "vorn-dense";
  manifest["metadata"]["runtime_capabilities"] = {"mtp", "fp4"};
  sign();
  EXPECT_EQ(admit(), "capability: model requires unavailable compiled capability");
  manifest["metadata"].erase("runtime_capabilities");
  sign();
  test::write_file(model_dir / "model.safetensors", "weightz");
  EXPECT_EQ(admit(), "integrity: model.safetensors");
  EXPECT_EQ(env("INFERENCE_MODEL"), "(unset)");
}

TEST_F(Admission, BindRequest) {
  Json request{{"model", "/somewhere/else"}};
  bind_request(request);
  EXPECT_EQ(request.at("model"), "/somewhere/else");
  ASSERT_EQ(admit(), "(no exception)");
  Json same{{"model", (model_dir / ".." / model_id).string()}, {"prompt_ids", {1}}};
  bind_request(same);
  EXPECT_EQ(same.at("model"), model_dir.string());
  EXPECT_FALSE(same.contains("quantized"));
  Json missing{{"prompt_ids", {1}}};
  bind_request(missing);
  EXPECT_EQ(missing.at("model"), model_dir.string());
  Json other{{"model", site.path().string()}};
  EXPECT_EQ(message_of([&] { bind_request(other); }),
            "model: request path differs from signed model binding");
  Json not_text{{"model", 5}};
  EXPECT_EQ(message_of([&] { bind_request(not_text); }),
            "model: request path differs from signed model binding");
  EnvVar site_mode("VORN_MODEL_MODE", "site");
  bind_request(other);
  EXPECT_EQ(other.at("model"), site.path().string());
}

}  // namespace
}  // namespace vorn::engine::release
