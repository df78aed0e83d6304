#include <string>

#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"
#include "engine/spec/vision_sizes.hpp"

namespace vorn::spec {

using namespace config;

ModelSpec llava_onevision2(const Json& config) {
  // Checked member access: a config without "text_config" ends in the JSON library's own
  // out-of-range error.
  ModelSpec spec = qwen3_text(config.at("text_config"), config);
  if (!config.contains("vision_config")) return spec;

  const Json& v = config.at("vision_config");
  expect(v, "hidden_act", "gelu");
  expect(v, "layer_norm_type", "layer_norm");
  expect(v, "use_head", false);

  Vision vision;
  vision.depth = positive(v, "num_hidden_layers");
  vision.hidden_size = positive(v, "hidden_size");
  vision.num_heads = positive(v, "num_attention_heads");
  vision.intermediate_size = positive(v, "intermediate_size");
  vision.out_hidden_size = positive(v, "out_hidden_size");
  vision.patch_size = positive(v, "patch_size");
  vision.spatial_merge_size = positive(v, "spatial_merge_size");
  vision.temporal_patch_size = positive(v, "temporal_patch_size");
  vision.image_token_id = get_or<long long>(config, "image_token_id", -1);
  vision.video_token_id = get_or<long long>(config, "video_token_id", -1);
  vision.active = true;
  vision.kind = "mage";
  vision.rope_theta = get<double>(v, "rope_theta");
  if (vision.out_hidden_size != spec.hidden_size) {
    fail("vision_config.out_hidden_size", "must equal hidden_size");
  }
  // The head is split 4:6:6 between the temporal and the two spatial rotary axes.
  if (vision.hidden_size % vision.num_heads != 0 ||
      (vision.hidden_size / vision.num_heads) % 32 != 0) {
    fail("vision_config.num_attention_heads", "gives no 4:6:6 rotary split");
  }
  check_vision_sizes(vision);
  spec.vision = vision;
  return spec;
}

}  // namespace vorn::spec
