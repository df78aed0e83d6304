#include "transcriber/pelko/parakeet/model.hpp"

#include <optional>
#include <string>

namespace vorn::parakeet::model {

using bundle::Error;
using bundle::Result;
using bundle::load::Load;
using kernels::linear::Linear;
using kernels::tensor::Table;

blocks::conformer::subsampling::Config Geometry::subsampling() const {
  blocks::conformer::subsampling::Config c;
  c.channels = sub_channels;
  c.width = width;
  return c;
}

blocks::conformer::Config Geometry::encoder() const {
  blocks::conformer::Config c;
  c.width = width;
  c.layers = layers;
  c.heads = heads;
  c.feed_forward = feed_forward;
  c.kernel = kernel;
  return c;
}

namespace {

Result<Dense> dense(bundle::store::Store& s, const std::string& name, std::uint64_t rows,
                    std::uint64_t columns) {
  auto w = Load<Table>::load(s, name + ".weight", {rows, columns});
  if (!w) return w.error();
  std::vector<float> values = w->dequantize();
  auto b = Load<kernels::tensor::Vector>::load(s, name + ".bias", rows);
  if (!b) return b.error();
  return Dense{std::move(values), std::move(*b), rows, columns};
}

}  // namespace

Result<std::shared_ptr<const Model>> Model::load(bundle::store::Store& s, const Geometry& g) {
  if (!s.all_ended()) return Error::format("the bundle is not fully loaded");
  const std::uint64_t p = g.predictor;
  auto projection = dense(s, "speech.projection", 128, g.width);
  if (!projection) return projection.error();
  auto context = dense(s, "speech.context", 128, p);
  if (!context) return context.error();
  auto out = dense(s, "speech.out", 1, 128);
  if (!out) return out.error();
  auto embedding = Load<Table>::load(s, "decoder.embedding", {g.tokens + 1, p});
  if (!embedding) return embedding.error();
  std::vector<Linear> layers;
  for (int i = 0; i < 2; ++i) {
    auto l = Load<Linear>::load(s, "decoder.layers." + std::to_string(i), {4 * p, 2 * p});
    if (!l) return l.error();
    layers.push_back(std::move(*l));
  }
  auto projector = Load<Linear>::load(s, "decoder.projector", {p, p});
  if (!projector) return projector.error();
  auto joint_encoder = Load<Linear>::load(s, "joint.encoder", {p, g.width});
  if (!joint_encoder) return joint_encoder.error();
  auto joint_head = Load<Linear>::load(s, "joint.head", {g.joint_outputs(), p});
  if (!joint_head) return joint_head.error();
  auto frontend = Load<features::Frontend>::load(s, "features");
  if (!frontend) return frontend.error();
  auto subsampling = Load<blocks::conformer::subsampling::Subsampling>::load(
      s, "encoder.subsampling", g.subsampling());
  if (!subsampling) return subsampling.error();
  auto encoder = Load<blocks::conformer::Encoder>::load(s, "encoder", g.encoder());
  if (!encoder) return encoder.error();
  auto blob = s.take_blob("vocabulary.json");
  if (!blob) return blob.error();
  auto vocabulary = vocabulary::Vocabulary::parse(
      std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  blob->clear();
  blob->shrink_to_fit();
  if (!vocabulary) return vocabulary.error();
  return std::shared_ptr<const Model>(new Model{
      g, std::move(*frontend), std::move(*subsampling), std::move(*encoder),
      {std::move(*projection), std::move(*context), std::move(*out)}, std::move(*embedding),
      std::move(layers), std::move(*projector), std::move(*joint_encoder),
      std::move(*joint_head), std::move(*vocabulary)});
}

}  // namespace vorn::parakeet::model
