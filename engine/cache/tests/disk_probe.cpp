// Answers disk-format questions for the Python oracle: one JSON array of cases on standard
// input, one JSON array of answers on standard output. Failures of a case are answered as
// {"error": text}.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

std::vector<std::string> keys_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& k : list) out.push_back(unhex(k.get<std::string>()));
  return out;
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
  if (op == "read_snapshot") {
    auto s = disk::read_snapshot(c.at("path").get<std::string>(), geometry_of(c.at("geometry")), nullptr);
    json chain = json::array();
    for (const auto& k : s.chain) chain.push_back(hex(k));
    return json{{"ids", s.ids}, {"space", hex(s.space)}, {"chain", chain},
                {"tail", hex(std::string(s.tail.begin(), s.tail.end()))},
                {"state", hex(std::string(s.state.begin(), s.state.end()))}};
  }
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
