// Answers key, digest and chain questions for the Python oracle: one JSON array of cases on
// standard input, one JSON array of answers on standard output.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/cache/hex.hpp"
#include "engine/cache/keys.hpp"

namespace {

using nlohmann::json;
using vorn::engine::disk::hex;
using vorn::engine::disk::unhex;

std::size_t size_arg(const json& c, const char* name) {
  return c[name].is_null() ? vorn::engine::kToEnd : c[name].get<std::size_t>();
}

json chain_json(const vorn::engine::CacheChain& chain) {
  json out = json::array();
  for (const auto& e : chain) out.push_back(json::array({e.a, e.h}));
  return out;
}

json answer(const json& c) {
  namespace e = vorn::engine;
  const std::string op = c["op"];
  std::vector<std::int64_t> ids = c.value("ids", std::vector<std::int64_t>{});
  if (op == "digest") return hex(e::cache_digest(unhex(c["data"].get<std::string>()), c["size"]));
  if (op == "keys_digest") return e::keys_digest(ids, unhex(c["ns"].get<std::string>()));
  if (op == "block_keys") {
    json out = json::array();
    for (const auto& key : e::block_keys(ids, c["count"], size_arg(c, "stride"),
                                         size_arg(c, "tail"), unhex(c["ns"].get<std::string>())))
      out.push_back(hex(key));
    return out;
  }
  if (op == "chain") return chain_json(e::cache_chain(ids));
  if (op == "chain_grow") {
    // The chain extended step by step over growing prefixes.
    e::CacheChain chain;
    for (std::size_t cut : c["cuts"].get<std::vector<std::size_t>>())
      e::chain_extend(chain, std::span<const std::int64_t>(ids).first(cut));
    return chain_json(chain);
  }
  if (op == "common_fast") {
    std::vector<std::int64_t> b = c["b"];
    return e::common_fast(ids, e::cache_chain(ids), b, e::cache_chain(b));
  }
  throw std::invalid_argument("unknown op " + op);
}

}  // namespace

int main() {
  try {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    json out = json::array();
    for (const auto& c : json::parse(text)) out.push_back(answer(c));
    std::string dumped = out.dump();
    if (std::fwrite(dumped.data(), 1, dumped.size(), stdout) != dumped.size() ||
        std::fflush(stdout) != 0)
      return 1;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keys probe: %s\n", e.what());
    return 2;
  }
}
