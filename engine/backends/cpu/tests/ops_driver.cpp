// Runs one backend operation per input line for the NumPy oracle (backend_ops_oracle.py).
// A request names the operation, the host buffers it works on (allocated and written fresh
// for the request, numbered from 0), an optional stored matrix and the operation's arguments;
// views are [buffer, offset] pairs. The answer is every buffer after the operation, or the
// error's kind and message. Floats travel as JSON numbers printed with 9 significant digits,
// which round-trip single precision exactly.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/backends/cpu/portable_backend.hpp"

namespace {

using vorn::runtime::Buffer;
using vorn::runtime::View;
using Json = nlohmann::json;

struct Request {
  vorn::backends::cpu::PortableBackend& backend;
  const Json& args;
  std::vector<Buffer> buffers;

  View view(const char* key) const {
    const auto& v = args.at(key);
    return View{buffers.at(v.at(0).get<std::size_t>()), v.at(1).get<std::int64_t>()};
  }
  std::int64_t i64(const char* key) const { return args.at(key).get<std::int64_t>(); }
  std::int32_t i32(const char* key) const { return args.at(key).get<std::int32_t>(); }
  float f32(const char* key) const { return args.at(key).get<float>(); }
};

// Stored bytes of a matrix: F32 values, or raw 16-bit patterns for BF16 and F16.
struct Stored {
  std::vector<std::uint8_t> bytes;
  vorn::runtime::StoredMatrix matrix;
};

Stored stored(const Json& m) {
  Stored s;
  s.matrix.name = "w";
  s.matrix.format = m.at("format").get<std::string>();
  s.matrix.rows = m.at("rows").get<std::int64_t>();
  s.matrix.cols = m.at("cols").get<std::int64_t>();
  for (const auto& v : m.at("data")) {
    if (s.matrix.format == "F32") {
      const float f = v.get<float>();
      std::uint8_t b[4];
      std::memcpy(b, &f, 4);
      s.bytes.insert(s.bytes.end(), b, b + 4);
    } else {
      const auto bits = v.get<std::uint16_t>();
      s.bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      s.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
  }
  s.matrix.codes = s.bytes.data();
  s.matrix.code_bytes = static_cast<std::int64_t>(s.bytes.size());
  return s;
}

Json answer(const Json& request) {
  vorn::backends::cpu::PortableBackend backend(request.value("threads", 3));
  const Json& args = request.at("args");
  Request r{backend, args, {}};
  std::vector<std::vector<float>> host;
  for (const auto& b : request.at("buffers")) {
    host.push_back(b.get<std::vector<float>>());
    r.buffers.push_back(backend.alloc(static_cast<std::int64_t>(host.back().size())));
    backend.write(View{r.buffers.back(), 0}, host.back().data(),
                  static_cast<std::int64_t>(host.back().size()));
  }
  Stored s;
  vorn::runtime::Matrix w;
  if (request.contains("matrix")) {
    s = stored(request.at("matrix"));
    w = backend.prepare(s.matrix);
  }
  // Several matrices for the products that share an input; the byte vectors keep their
  // storage when the list grows.
  std::vector<Stored> many;
  std::vector<vorn::runtime::Matrix> ws;
  if (request.contains("matrices")) {
    for (const auto& m : request.at("matrices")) {
      many.push_back(stored(m));
      many.back().matrix.codes = many.back().bytes.data();
      ws.push_back(backend.prepare(many.back().matrix));
    }
  }
  const std::string op = request.at("op");
  try {
    if (op == "linear") {
      backend.linear(r.view("out"), r.i64("out_stride"), w, r.view("in"), r.i64("in_stride"),
                     r.i32("count"));
    } else if (op == "linears") {
      std::vector<vorn::runtime::Product> products;
      const auto& list = args.at("products");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& p = list[i];
        products.push_back({View{r.buffers.at(p.at("out").at(0).get<std::size_t>()),
                                 p.at("out").at(1).get<std::int64_t>()},
                            p.at("out_stride").get<std::int64_t>(), ws.at(i)});
      }
      backend.linears(products, r.view("in"), r.i64("in_stride"), r.i32("count"));
    } else if (op == "gather") {
      const auto ids = args.at("ids").get<std::vector<std::int32_t>>();
      backend.gather(r.view("out"), r.i64("out_stride"), w, ids.data(),
                     static_cast<std::int32_t>(ids.size()), r.i64("first"), r.i64("width"),
                     r.f32("factor"));
    } else if (op == "gather_at") {
      backend.gather_at(r.view("out"), r.i64("out_stride"), w, r.view("ids"), r.i32("count"),
                        r.f32("factor"));
    } else if (op == "argmax") {
      backend.argmax(r.view("out"), r.view("in"), r.i64("count"));
    } else if (op == "rmsnorm") {
      std::optional<View> weight;
      if (!args.at("weight").is_null()) weight = r.view("weight");
      backend.rmsnorm(r.view("out"), r.view("in"), weight, r.i64("rows"), r.i32("width"),
                      r.f32("eps"));
    } else if (op == "rope") {
      const auto positions = args.at("positions").get<std::vector<std::int32_t>>();
      vorn::spec::Rope rope;
      rope.theta = args.at("theta").get<double>();
      rope.dim = r.i32("dim");
      rope.frequency_dim = r.i32("frequency_dim");
      backend.rope(r.view("x"), r.i32("tokens"), r.i32("heads"), r.i32("head_stride"),
                   positions.data(), rope);
    } else if (op == "gated") {
      backend.gated(r.view("out"), r.i64("out_stride"), r.view("gate"), r.i64("gate_stride"),
                    r.view("up"), r.i64("up_stride"), r.i32("rows"), r.i32("width"),
                    static_cast<vorn::spec::Activation>(r.i32("act")));
    } else if (op == "norm_add") {
      backend.norm_add(r.view("residual"), r.view("x"), r.view("weight"), r.i32("rows"),
                       r.i32("width"), r.f32("eps"), r.f32("factor"));
    } else if (op == "add") {
      backend.add(r.view("dst"), r.view("src"), r.i64("count"));
    } else if (op == "scale") {
      backend.scale(r.view("x"), r.i64("count"), r.f32("factor"));
    } else if (op == "softcap") {
      backend.softcap(r.view("x"), r.i64("count"), r.f32("cap"));
    } else if (op == "copy") {
      backend.copy(r.view("dst"), r.i64("dst_stride"), r.view("src"), r.i64("src_stride"),
                   r.i32("rows"), r.i64("width"));
    } else if (op == "store") {
      const auto at = args.at("rows_at").get<std::vector<std::int32_t>>();
      backend.store(r.view("cache"), r.view("src"), r.i64("src_stride"), r.i32("rows"),
                    r.i64("width"), at.data());
    } else if (op == "attention") {
      const auto positions = args.at("positions").get<std::vector<std::int32_t>>();
      vorn::runtime::AttentionShape shape;
      shape.heads = r.i32("heads");
      shape.kv_heads = r.i32("kv_heads");
      shape.head_dim = r.i32("head_dim");
      shape.window = r.i32("window");
      shape.capacity = r.i64("capacity");
      shape.scale = r.f32("scale");
      backend.attention(r.view("out"), r.view("q"), r.view("k"), r.view("v"), shape,
                        positions.data(), static_cast<std::int32_t>(positions.size()));
    } else if (op == "inputs_attention") {
      // One decoding token: its query, key and value heads with their steps, then attention.
      const auto positions = args.at("positions").get<std::vector<std::int32_t>>();
      const auto rows_at = args.at("rows_at").get<std::vector<std::int32_t>>();
      vorn::spec::Rope rope;
      rope.theta = args.at("theta").get<double>();
      rope.dim = r.i32("dim");
      vorn::runtime::HeadInputs in;
      in.q = r.view("q");
      in.heads = r.i32("heads");
      if (!args.at("q_norm").is_null()) in.q_norm = r.view("q_norm");
      in.keys = args.at("keys").get<bool>();
      in.k = r.view("k");
      in.v = r.view("v");
      in.kv_heads = r.i32("kv_heads");
      if (!args.at("k_norm").is_null()) in.k_norm = r.view("k_norm");
      in.value_norm = args.at("value_norm").get<bool>();
      in.key_cache = r.view("key_cache");
      in.value_cache = r.view("value_cache");
      in.rows_at = rows_at.data();
      in.head_dim = r.i32("head_dim");
      in.eps = r.f32("eps");
      in.positions = positions.data();
      in.rope = &rope;
      vorn::runtime::AttentionShape shape;
      shape.heads = in.heads;
      shape.kv_heads = in.kv_heads;
      shape.head_dim = in.head_dim;
      shape.window = r.i32("window");
      shape.capacity = r.i64("capacity");
      shape.scale = r.f32("scale");
      backend.inputs_attention(in, r.view("out"), r.view("key_cache"), r.view("value_cache"), shape,
                               static_cast<std::int32_t>(positions.size()));
    } else {
      return Json{{"error", "unknown op " + op}};
    }
  } catch (const std::out_of_range& e) {
    return Json{{"error", std::string("out_of_range: ") + e.what()}};
  } catch (const std::invalid_argument& e) {
    return Json{{"error", std::string("invalid_argument: ") + e.what()}};
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < host.size(); ++i) {
    backend.read(View{r.buffers[i], 0}, host[i].data(), static_cast<std::int64_t>(host[i].size()));
    out.push_back(host[i]);
  }
  return Json{{"buffers", out}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << answer(Json::parse(line)).dump() << "\n" << std::flush;
  }
  return 0;
}
