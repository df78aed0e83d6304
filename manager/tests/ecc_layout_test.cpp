// ECC rows, texts and plans, and GPU layouts: tables of cards worked out by hand.

#include "manager/ecc.hpp"
#include "manager/layout.hpp"

#include <gtest/gtest.h>

namespace vorn::ai {
namespace {

constexpr uint64_t kMib = 1048576;
constexpr uint64_t kGib = 1073741824;

using ecc::EccMode;
using ecc::GpuEcc;

TEST(Ecc, ParsesTheQuery) {
  const auto rows = ecc::parse_ecc_table(
      "0, NVIDIA L40S, 46068, Enabled, Disabled\n"
      "1, NVIDIA A100-SXM4-80GB, 81920, Enabled, Enabled\r\n"
      "2, NVIDIA RTX A2000, 6138, [N/A], [N/A]\n"
      "bad, x, 1, Enabled, Enabled\n"
      "3, too, few, fields\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].memory_total, 46068 * kMib);
  EXPECT_EQ(rows[0].current, EccMode::On);
  EXPECT_EQ(rows[0].pending, EccMode::Off);
  EXPECT_EQ(rows[1].pending, EccMode::On);
  EXPECT_EQ(rows[2].current, EccMode::Unknown);
}

TEST(Ecc, HbmNames) {
  struct Case {
    const char* name;
    bool hbm;
  };
  const Case cases[] = {
      {"NVIDIA A100-SXM4-80GB", true}, {"NVIDIA L40S", false},     {"NVIDIA H100 80GB HBM3", true},
      {"Tesla V100-PCIE-16GB", true},  {"NVIDIA GH200 480GB", true}, {"NVIDIA a30", true},
      {"A2", false},                   {"NVIDIA RTX 6000 Ada", false}, {"X hbm2e", true},
      {"NVIDIA H20", true},            {"NVIDIA RTX PRO 6000 Blackwell", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ecc::is_hbm_gpu(c.name), c.hbm) << c.name;
}

TEST(Ecc, DescribesEachState) {
  const GpuEcc l40s_on{0, "NVIDIA L40S", 46068 * kMib, EccMode::On, EccMode::On};
  // 48,305,799,168 / 15 = 3,220,386,611 bytes held back.
  EXPECT_EQ(ecc::reserve(l40s_on), 3220386611u);
  struct Case {
    GpuEcc gpu;
    const char* line;
  };
  const Case cases[] = {
      {l40s_on,
       "GPU 0 · NVIDIA L40S: ECC on, it takes 3.0 GB of 48 GB (`vorn-ai ecc off` gives it back "
       "after a reboot)"},
      {{1, "NVIDIA L40S", 46068 * kMib, EccMode::On, EccMode::Off},
       "GPU 1 · NVIDIA L40S: ECC on until the next reboot, then off (3.0 GB more memory)"},
      {{2, "NVIDIA L40S", 49140 * kMib, EccMode::Off, EccMode::On},
       "GPU 2 · NVIDIA L40S: ECC off until the next reboot, then on"},
      {{3, "NVIDIA L40S", 49140 * kMib, EccMode::Off, EccMode::Unknown},
       "GPU 3 · NVIDIA L40S: ECC off (48 GB for the model)"},
      {{4, "NVIDIA A100-SXM4-80GB", 81920 * kMib, EccMode::On, EccMode::On},
       "GPU 4 · NVIDIA A100-SXM4-80GB: ECC on (HBM keeps it in bits of its own: no memory to "
       "gain)"},
      {{5, "NVIDIA RTX A2000", 6138 * kMib, EccMode::Unknown, EccMode::Unknown},
       "GPU 5 · NVIDIA RTX A2000: no ECC"},
      // An absurd report (nvidia-smi's figure saturates) keeps the whole at the top instead of
      // wrapping below the share: 2^64 - 1 bytes is 17179869184 GB, its fifteenth 1145324612 GB.
      {{6, "NVIDIA L40S", UINT64_MAX, EccMode::On, EccMode::On},
       "GPU 6 · NVIDIA L40S: ECC on, it takes 1145324612 GB of 17179869184 GB (`vorn-ai ecc off` "
       "gives it back after a reboot)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ecc::describe_gpu(c.gpu), c.line);
}

TEST(Ecc, CardsToChangeAndThePlan) {
  const std::vector<GpuEcc> gpus = {
      {0, "NVIDIA A100-SXM4-80GB", 81920 * kMib, EccMode::On, EccMode::On},
      {1, "NVIDIA L40S", 46068 * kMib, EccMode::On, EccMode::Off},
      {2, "NVIDIA L40S", 46068 * kMib, EccMode::On, EccMode::On},
      {3, "NVIDIA L40S", 46068 * kMib, EccMode::Off, EccMode::On},
      {4, "NVIDIA RTX A2000", 6138 * kMib, EccMode::Unknown, EccMode::On},
  };
  const auto change = ecc::gddr_with_ecc_on(gpus);
  ASSERT_EQ(change.size(), 2u);
  EXPECT_EQ(change[0].get().index, 2u);
  EXPECT_EQ(change[1].get().index, 3u);
  EXPECT_EQ(ecc::gpu_list_text(change), "GPU 2, 3 (NVIDIA L40S)");
  const auto plan = ecc::change_plan(change, false);
  EXPECT_EQ(plan.commands,
            (std::vector<std::vector<std::string>>{{"nvidia-smi", "-i", "2,3", "-e", "0"}}));
  EXPECT_EQ(plan.title, "ECC off on GPU 2, 3 (NVIDIA L40S)");
  EXPECT_EQ(plan.note, "It applies after a reboot.");
  const auto lines = ecc::off_explanation(change);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "GPU 2, 3 (NVIDIA L40S): ECC keeps 3.0 GB of 48 GB on each card (on GDDR memory it "
            "takes a sixteenth).");
  EXPECT_EQ(ecc::off_explanation({})[0],
            "GPU  (): ECC keeps 0 MB of 0 MB on each card (on GDDR memory it takes a sixteenth).");
  EXPECT_EQ(ecc::unchanged_error("`x` failed (exit status: 1)").message,
            "ECC unchanged: `x` failed (exit status: 1)");
  testing::internal::CaptureStdout();
  ecc::print_applied(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "✓ ECC is off from the next reboot. Reboot this machine to apply it (`sudo reboot`): "
            "until then the GPUs and a running model keep the memory they have; afterwards the "
            "model's next start uses the memory freed.\n");
}

hardware::Gpu gpu(uint32_t index, uint32_t cc, uint64_t total_gib, uint64_t used_gib,
                  const std::string& uuid) {
  return hardware::Gpu{index, "GPU", uuid, total_gib * kGib, used_gib * kGib, cc};
}

hardware::Machine with(std::vector<hardware::Gpu> gpus) {
  hardware::Machine m;
  m.os = "linux";
  m.gpus = std::move(gpus);
  return m;
}

TEST(Layout, Check) {
  struct Case {
    const char* model;
    const char* backend;
    const char* worker;
    const char* layout;
    int code;
    const char* message;
  };
  const char* only = "a GPU layout (--parallel) is supported only for Qwen3.8 27B on the CUDA engine";
  const Case cases[] = {
      {"qwen3.8-27b", "cuda", "vorn_llm.chat_worker", "tp2", 0, ""},
      {"qwen3.8-27b", "a2", "vorn_llm.chat_worker", "dp2", 0, ""},
      {"other", "cuda", "vorn_llm.chat_worker", "single", 1, only},
      {"qwen3.8-27b", "metal", "vorn_llm.chat_worker", "tp2", 1, only},
      {"qwen3.8-27b", "cuda", "other", "tp2", 1, only},
      {"anything", "x", "y", "tp3", 2, "unknown GPU layout \"tp3\": single, tp2 or dp2"},
  };
  for (const auto& c : cases) {
    const auto r = layout::check(c.model, c.backend, c.worker, c.layout);
    if (c.code == 0) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().code, c.code);
    EXPECT_EQ(r.failure().message, c.message);
  }
}

TEST(Layout, PicksByArchitectureAndFreeMemory) {
  // Two H100 and two RTX PRO 6000: the pair with more free memory wins; a tie keeps the first
  // capability of the list.
  auto m = with({gpu(0, 90, 80, 10, "GPU-h0"), gpu(1, 90, 80, 0, "GPU-h1"),
                 gpu(2, 120, 96, 40, "GPU-b2"), gpu(3, 120, 96, 26, "GPU-b3")});
  EXPECT_EQ(*layout::pick_gpus(m, "tp2", {90, 120}, std::nullopt, 0), "GPU-h0,GPU-h1");  // 150 vs 126
  m.gpus[2].memory_used = 0;
  m.gpus[3].memory_used = 0;
  EXPECT_EQ(*layout::pick_gpus(m, "tp2", {90, 120}, std::nullopt, 0), "GPU-b2,GPU-b3");
  m.gpus[2].memory_used = 21 * kGib;
  m.gpus[3].memory_used = 21 * kGib;
  EXPECT_EQ(*layout::pick_gpus(m, "tp2", {90, 120}, std::nullopt, 0), "GPU-h0,GPU-h1");  // 150 each
  // single takes the card with the most free memory; an empty uuid shows the index.
  auto one = with({gpu(0, 90, 80, 30, ""), gpu(1, 90, 80, 5, "")});
  EXPECT_EQ(*layout::pick_gpus(one, "single", {}, std::nullopt, 0), "1");

  const auto mixed = with({gpu(0, 90, 80, 0, "GPU-a"), gpu(1, 89, 48, 0, "GPU-b")});
  auto refused = layout::pick_gpus(mixed, "tp2", {}, std::nullopt, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().message, "tp2 needs 2 GPUs of the same supported architecture on Linux");
  refused = layout::pick_gpus(mixed, "single", {}, std::nullopt, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().message,
            "single needs 1 GPU of the same supported architecture on Linux, with at least 100 GB "
            "each");
}

TEST(Layout, VisibleDevices) {
  const auto m = with({gpu(0, 90, 80, 0, "GPU-ab12"), gpu(1, 90, 80, 0, "GPU-ab34"),
                       gpu(2, 90, 80, 0, "GPU-cd56")});
  EXPECT_EQ(*layout::pick_gpus(m, "tp2", {}, std::string("1,0"), 0), "GPU-ab34,GPU-ab12");
  EXPECT_EQ(*layout::pick_gpus(m, "tp2", {}, std::string(" 2 , GPU-ab3, 0"), 0),
            "GPU-cd56,GPU-ab34");  // three named: the first two
  struct Case {
    const char* visible;
    const char* entry;
  };
  const Case refused[] = {{"0,0", "0"}, {"GPU-ab", "GPU-ab"}, {"5", "5"}, {"", ""}, {"0,GPU", "GPU"}};
  for (const auto& c : refused) {
    const auto r = layout::pick_gpus(m, "tp2", {}, std::string(c.visible), 0);
    ASSERT_FALSE(r.ok()) << c.visible;
    EXPECT_EQ(r.failure().message,
              std::string("CUDA_VISIBLE_DEVICES names an unknown or repeated GPU: ") + c.entry);
  }
  const auto none = layout::pick_gpus(with({}), "single", {}, std::string("3,4"), 0);
  EXPECT_EQ(none.failure().message, "CUDA_VISIBLE_DEVICES names an unknown or repeated GPU: 3");
}

TEST(Layout, Default) {
  const auto two = with({gpu(0, 90, 80, 0, "GPU-a"), gpu(1, 90, 80, 0, "GPU-b")});
  EXPECT_EQ(layout::default_layout(two, {}, std::nullopt, 0), "tp2");
  EXPECT_EQ(layout::default_layout(two, {}, std::string("1"), 0), "single");
  EXPECT_EQ(layout::default_layout(two, {}, std::nullopt, 90), "single");
  EXPECT_EQ(layout::default_layout(two, {89}, std::nullopt, 0), "single");
  auto mac = two;
  mac.os = "darwin";
  EXPECT_EQ(layout::default_layout(mac, {}, std::nullopt, 0), "single");
  EXPECT_FALSE(layout::pick_gpus(mac, "single", {}, std::nullopt, 0).ok());
}

}  // namespace
}  // namespace vorn::ai
