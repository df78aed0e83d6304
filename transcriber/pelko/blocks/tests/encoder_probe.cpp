// Runs the subsampling and the conformer encoder of a bundle folder on features read from
// standard input and writes the results, bit for bit, for the NumPy reference to compare.
//
// usage: pelko_encoder_probe FOLDER ISA MEMBERS
// The folder's geometry.json gives the sizes (width, layers, heads, ff, kernel,
// sub_channels). Input: f32 features, whole rows of 128. Output: u64 total, u64 valid, then
// total x width f32 subsampled rows, valid x width f32 encoder rows, then the encoder's
// 2 * valid - 1 rows of relative-position encodings.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "transcriber/pelko/blocks/conformer.hpp"
#include "transcriber/pelko/blocks/subsampling.hpp"
#include "transcriber/pelko/bundle/folder.hpp"
#include "transcriber/pelko/bundle/load.hpp"
#include "transcriber/pelko/kernels/arch/backend.hpp"
#include "transcriber/pelko/team/pool.hpp"
#include "transcriber/pelko/team/team.hpp"

namespace {

using namespace vorn;
namespace sub = blocks::conformer::subsampling;

int fail(const std::string& text) {
  std::fprintf(stderr, "encoder_probe: %s\n", text.c_str());
  return 1;
}

bool put(const void* p, std::size_t n) {
  return n == 0 || std::fwrite(p, 1, n, stdout) == n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: pelko_encoder_probe FOLDER ISA MEMBERS");
  const std::string folder = argv[1];
  if (!kernels::arch::select(argv[2])) {
    std::fprintf(stderr, "encoder_probe: no backend %s here\n", argv[2]);
    return 77;
  }
  const std::size_t members = std::stoul(argv[3]);
  auto read = bundle::folder::read_geometry(folder);
  if (!read) return fail(read.error().text());
  if (!*read || (*read)->width == 0) return fail("no geometry.json with the encoder's sizes");
  const auto& g = **read;
  sub::Config sc;
  sc.channels = g.sub_channels;
  sc.width = g.width;
  blocks::conformer::Config ec;
  ec.width = sc.width;
  ec.layers = g.layers;
  ec.heads = g.heads;
  ec.feed_forward = g.ff;
  ec.kernel = g.kernel;

  std::vector<char> raw((std::istreambuf_iterator<char>(std::cin.rdbuf())),
                        std::istreambuf_iterator<char>());
  std::vector<float> features(raw.size() / 4);
  std::memcpy(features.data(), raw.data(), features.size() * 4);

  auto store = bundle::load::read_folder(folder);
  if (!store) return fail(store.error().text());
  auto subsampling = bundle::load::Load<sub::Subsampling>::load(*store, "encoder.subsampling", sc);
  if (!subsampling) return fail(subsampling.error().text());
  auto encoder = bundle::load::Load<blocks::conformer::Encoder>::load(*store, "encoder", ec);
  if (!encoder) return fail(encoder.error().text());

  const std::uint64_t frames = features.size() / sc.mel_bins;
  const sub::Frames fr = sub::Frames::of(sc, frames == 0 ? 1 : frames);
  sub::Buffers sb(sc, frames, 8, members);
  blocks::conformer::Buffers eb(ec, fr.valid, members);
  team::Pool pool(members);
  team::Team crew(pool);
  crew.run([&](const team::Ctx& ctx) {
    const sub::Frames got = subsampling->forward(ctx, sb, features);
    const team::Ctx::Range mine = ctx.split(got.valid);
    const std::uint64_t w = sc.width;
    eb.x.write(mine.start * w,
               {sb.output.data() + mine.start * w, (mine.end - mine.start) * w});
    ctx.barrier();
    encoder->forward(ctx, eb, got.valid);
  });
  const std::uint64_t head[2] = {fr.total, fr.valid};
  if (!put(head, sizeof head) || !put(sb.output.data(), fr.total * sc.width * 4) ||
      !put(eb.x.data(), fr.valid * sc.width * 4) ||
      !put(eb.encodings.data(), eb.encodings.size() * 4) || std::fflush(stdout) != 0) {
    return fail("writing the results");
  }
  return 0;
}
