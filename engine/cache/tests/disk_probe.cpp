// Answers disk-format questions for the Python oracle: one JSON array of cases on standard
// input, one JSON array of answers on standard output. Failures of a case are answered as
// {"error": text}.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/cache/disk_bridge.hpp"
#include "engine/cache/disk_files.hpp"
#include "engine/cache/hex.hpp"

namespace {

using nlohmann::json;
namespace disk = vorn::engine::disk;
using disk::hex;
using disk::unhex;

disk::Geometry geometry_of(const json& g) {
  return {g.at("block").get<std::uint64_t>(), g.at("row_bytes").get<std::uint64_t>(),
          g.at("state_bytes").get<std::uint64_t>(), g.at("extra").get<std::uint64_t>()};
}

vorn::engine::HostBuffer buffer(std::size_t bytes) {
  auto memory = std::make_shared<unsigned char[]>(std::max<std::size_t>(bytes, 1));
  return {memory, memory.get()};
}

std::vector<std::string> keys_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& k : list) out.push_back(unhex(k.get<std::string>()));
  return out;
}

// A tier over the folder as the engine makes it, then every snapshot it kept read back through
// the engine's reader: {"statistics", "snapshots": {name: content or {"error"}}}.
json load(const json& c) {
  disk::Settings settings;
  settings.root = c.at("root").get<std::string>();
  settings.tag = c.at("tag").get<std::string>();
  settings.capacity = 1ULL << 40;
  settings.clock = [] { return 1765700000.0; };
  settings.writer = disk::write_file;
  const disk::Geometry g = geometry_of(c.at("geometry"));
  disk::Tier tier(settings, g);
  json snapshots = json::object();
  for (const auto& space : c.at("spaces")) {
    for (const auto& s : tier.related({}, unhex(space.get<std::string>()), 0, 1 << 20)) {
      std::map<std::string, vorn::engine::HostBuffer> blocks;
      for (const auto& key : s->chain) blocks[key] = buffer(g.block * g.row_bytes);
      auto rows = buffer(g.block * g.row_bytes);
      auto state = buffer(g.state_bytes);
      try {
        auto ids = disk::read_fetch(tier, *s, blocks, rows, state);
        json chain = json::array();
        json block_rows = json::array();
        for (const auto& key : s->chain) {
          chain.push_back(hex(key));
          block_rows.push_back(hex(std::string(blocks[key].get(), blocks[key].get() + g.block * g.row_bytes)));
        }
        snapshots[s->name] = json{{"ids", ids}, {"space", hex(s->space)}, {"chain", chain}, {"blocks", block_rows},
                                  {"tail", hex(std::string(rows.get(), rows.get() + s->tail_rows * g.row_bytes))},
                                  {"state", hex(std::string(state.get(), state.get() + g.state_bytes))}};
      } catch (const std::exception& e) {
        snapshots[s->name] = json{{"error", e.what()}};
      }
    }
  }
  json statistics = json::object();
  for (const auto& [name, value] : tier.statistics()) statistics[name] = value;
  return json{{"statistics", statistics}, {"snapshots", snapshots}};
}

json answer(const json& c) {
  const std::string op = c.at("op");
  if (op == "fingerprint")
    return disk::fingerprint(c.at("tag").get<std::string>(), c.at("block"), c.at("row_bytes"),
                             c.at("state_bytes"), c.at("extra"));
  if (op == "name") return disk::name(unhex(c.at("key").get<std::string>()));
  if (op == "digest")
    return disk::digest(c.at("ids").get<std::vector<std::int64_t>>(),
                        unhex(c.at("space").get<std::string>()));
  if (op == "block_header")
    return disk::block_header(unhex(c.at("key").get<std::string>()), c.at("rows"), c.at("row_bytes"));
  if (op == "snapshot_header")
    return disk::snapshot_header(c.at("length"), keys_of(c.at("chain")), c.at("tail_rows"),
                                 c.at("row_bytes"), c.at("state_bytes"), c.at("created").get<double>(),
                                 unhex(c.at("space").get<std::string>()));
  if (op == "layout") {
    auto l = disk::layout(c.at("h"), c.at("sizes").get<std::vector<std::uint64_t>>());
    return json{{"offsets", l.offsets}, {"size", l.size}};
  }
  if (op == "write") {
    std::vector<std::string> bytes = keys_of(c.at("regions"));
    std::vector<disk::Region> regions;
    for (const auto& b : bytes) regions.emplace_back(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    disk::write_file(c.at("path").get<std::string>(), c.at("magic").get<std::string>(),
                     c.at("header").get<std::string>(), regions);
    return nullptr;
  }
  if (op == "read_block") {
    disk::Geometry g = geometry_of(c.at("geometry"));
    std::vector<std::uint8_t> rows(g.block * g.row_bytes);
    disk::read_block(c.at("folder").get<std::string>(), g, unhex(c.at("key").get<std::string>()),
                     rows, nullptr);
    return hex(std::string(rows.begin(), rows.end()));
  }
  if (op == "load") return load(c);
  if (op == "claim") {
    disk::Claim claim(c.at("path").get<std::string>());
    return claim.folder().string();
  }
  throw std::invalid_argument("unknown op " + op);
}

}  // namespace

int main() {
  try {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    json out = json::array();
    for (const auto& c : json::parse(text)) {
      try {
        out.push_back(answer(c));
      } catch (const std::exception& e) {
        out.push_back(json{{"error", e.what()}});
      }
    }
    std::string dumped = out.dump();
    if (std::fwrite(dumped.data(), 1, dumped.size(), stdout) != dumped.size() ||
        std::fflush(stdout) != 0)
      return 1;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "disk probe: %s\n", e.what());
    return 2;
  }
}
