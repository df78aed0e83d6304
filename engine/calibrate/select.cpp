#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "engine/calibrate/calibrate.hpp"

namespace vorn::engine::calibrate {
namespace {

// A pattern's compiled program grows with its text: a table's pattern is held to a length that
// any real group pattern stays far below.
constexpr std::size_t kMaxPattern = 1024;

// A group's pattern, matched by an engine whose time is linear in the name (no backtracking),
// so that no pattern of a downloaded table can stall selection. Patterns are read and names
// matched byte by byte, as the names' bytes are compared everywhere else.
std::unique_ptr<re2::RE2> compile_pattern(const std::string& pattern) {
  if (pattern.size() > kMaxPattern) {
    throw std::invalid_argument("calibrator group pattern is too long");
  }
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_never_capture(true);
  auto compiled = std::make_unique<re2::RE2>(pattern, options);
  if (!compiled->ok()) {
    throw std::invalid_argument("calibrator group pattern " + pattern + " cannot be used: " +
                                compiled->error());
  }
  return compiled;
}

std::string shard_name(std::uint64_t index) {
  std::string digits = std::to_string(index);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return "data-" + digits + ".bin";
}

// The sections of a tensor entry, whether held in an object or an array.
std::vector<const Plain*> sections_of(const Plain& entry) {
  std::vector<const Plain*> list;
  const auto found = entry.find("sections");
  if (found == entry.end()) return list;
  for (const auto& section : *found) list.push_back(&section);
  return list;
}

// The tensors each used source supplies, in order of name: one walk over "picked" instead of
// one per source.
std::map<std::string, std::vector<const std::string*>> supplied_by(const Plain& picked) {
  std::map<std::string, std::vector<const std::string*>> supplied;
  for (const auto& [tensor, source] : picked.items()) {
    supplied[source.get<std::string>()].push_back(&tensor);
  }
  return supplied;
}

void finish_vrq(const Plain& table, const Plain& plan, const Plain& documents,
                const std::string& base, Plain& result) {
  const Plain& picked = result["picked"];
  Plain index = documents.at(base);
  index["tensors"] = Plain::object();
  index.erase("head");
  bool mixed = false;
  for (const auto& [tensor, source] : picked.items()) {
    const std::string id = source.get<std::string>();
    const std::string file =
        relative(documents.at(id).at("tensors").at(tensor).get<std::string>(), false);
    index["tensors"][tensor] = "sources/" + id + "/" + file;
    if (id != base) mixed = true;
  }
  if (mixed) index["mix"] = Plain{{"calibrated", plan.at("choice")}};
  for (const auto& [id, tensors] : supplied_by(picked)) {
    Plain files = Plain::array();
    std::set<std::string> seen;
    for (const std::string* tensor : tensors) {
      const std::string file =
          relative(documents.at(id).at("tensors").at(*tensor).get<std::string>(), false);
      if (seen.insert(file).second) files.push_back(file);
    }
    result["requests"].push_back(
        {{"source", id}, {"part", table.at("sources").at(id).at("part")}, {"files", files}});
  }
  result["metadata"] = std::move(index);
}

void finish_container(const Plain& table, const Plain& plan, const Plain& documents,
                      const std::string& base, Plain& result) {
  const Plain& picked = result["picked"];
  const Plain& base_doc = documents.at(base);
  Plain manifest = Plain::object();
  for (const char* name : {"schema", "version", "registry_version", "model"}) {
    manifest[name] = base_doc.at(name);
  }
  const auto supplied = supplied_by(picked);
  Plain recipes = Plain::object();
  for (const auto& [id, tensors] : supplied) recipes[id] = documents.at(id).at("recipe");
  manifest["recipe"] = {{"name", "calibrated"}, {"calibrated", plan.at("choice")}, {"sources", recipes}};
  manifest["provenance"] = {{"tool", "vorn calibrate"}};
  manifest["shards"] = Plain::array();
  manifest["passthrough"] = base_doc.contains("passthrough") ? base_doc.at("passthrough") : Plain::array();
  manifest["aux"] = Plain::object();
  manifest["tensors"] = Plain::object();

  for (const auto& [id, tensors] : supplied) {
    const Plain& doc = documents.at(id);
    const Plain& shards = doc.at("shards");
    const Plain no_aux = Plain::object();
    const Plain& aux = doc.contains("aux") ? doc.at("aux") : no_aux;

    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
    // Each shard's file through the path rule once, when a section first names the shard.
    std::vector<std::optional<std::string>> shard_files(shards.is_array() ? shards.size() : 0);
    auto record = [&](const Plain& section) {
      const std::uint64_t shard = integer(section.at("shard"));
      const std::uint64_t offset = integer(section.at("offset"));
      const std::uint64_t bytes = integer(section.at("bytes"));
      const Plain& shard_json = shards.at(shard);
      const std::uint64_t size = integer(shard_json.at("bytes"));
      if (size < offset || size - offset < bytes) {
        throw std::invalid_argument("calibrator tensor range exceeds its shard");
      }
      auto& file = shard_files[static_cast<std::size_t>(shard)];
      if (!file) file = relative(shard_json.at("file").get<std::string>(), false);
      ranges[*file].emplace_back(offset, offset + bytes);
    };
    for (const std::string* tensor : tensors) {
      const Plain& entry = doc.at("tensors").at(*tensor);
      if (!entry.is_object()) (void)entry.value("sections", Plain());  // the library's error
      for (const Plain* section : sections_of(entry)) record(*section);
    }
    for (const auto& [key, entry] : aux.items()) record(entry);

    Plain merged = Plain::object();
    for (auto& [file, list] : ranges) {
      std::sort(list.begin(), list.end());
      std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
      for (const auto& range : list) {
        if (!out.empty() && range.first <= out.back().second) {
          out.back().second = std::max(out.back().second, range.second);
        } else {
          out.push_back(range);
        }
      }
      Plain array = Plain::array();
      for (const auto& [start, end] : out) array.push_back(Plain::array({start, end}));
      merged[file] = std::move(array);
    }
    result["requests"].push_back(
        {{"source", id}, {"part", table.at("sources").at(id).at("part")}, {"ranges", merged}});

    const std::uint64_t shard_base = manifest["shards"].size();
    for (std::size_t i = 0; i < shards.size(); ++i) {
      Plain copy = shards.at(i);
      const std::string file = relative(shards.at(i).at("file").get<std::string>(), false);
      copy["file"] = shard_name(shard_base + i);
      result["links"].push_back(Plain::array({copy["file"], "../sources/" + id + "/" + file}));
      manifest["shards"].push_back(std::move(copy));
    }
    for (const std::string* tensor : tensors) {
      Plain copy = doc.at("tensors").at(*tensor);
      if (copy.is_object() && copy.contains("sections")) {
        for (auto& section : copy["sections"]) {
          section["shard"] = integer(section.at("shard")) + shard_base;
        }
      }
      manifest["tensors"][*tensor] = std::move(copy);
    }
    for (const auto& [key, entry] : aux.items()) {
      if (manifest["aux"].contains(key)) continue;
      Plain copy = entry;
      copy["shard"] = integer(entry.at("shard")) + shard_base;
      manifest["aux"][key] = std::move(copy);
    }
  }
  result["metadata"] = std::move(manifest);
}

}  // namespace

Plain select(const Plain& table, const Plain& plan, const Plain& documents) {
  const std::string base = relative(table.at("base").get<std::string>(), true);
  const std::string kind = table.at("kind").get<std::string>();
  const Plain& tensors = documents.at(base).at("tensors");

  struct Rule {
    std::string name;
    std::unique_ptr<re2::RE2> match;
  };
  std::vector<Rule> rules;
  for (const auto& group : table.at("groups")) {
    const std::string name = group.at("name").get<std::string>();
    rules.push_back({name, compile_pattern(group.at("match").get<std::string>())});
  }

  const Plain& choice = plan.at("choice");
  Plain picked = Plain::object();
  for (const auto& [tensor, entry] : tensors.items()) {
    std::string source = table.at("base").get<std::string>();
    for (const Rule& rule : rules) {
      if (re2::RE2::PartialMatch(tensor, *rule.match)) {
        source = choice.at(rule.name).get<std::string>();
        break;
      }
    }
    picked[tensor] = relative(source, true);
  }

  std::set<std::string> required{base};
  for (const auto& [group, source] : choice.items()) {
    required.insert(relative(source.get<std::string>(), true));
  }
  for (const std::string& id : required) {
    documents.at(id);
    table.at("sources").at(id);
  }

  Plain result = Plain::object();
  result["kind"] = kind;
  result["picked"] = std::move(picked);
  result["required_indexes"] = Plain::array();
  for (const std::string& id : required) result["required_indexes"].push_back(id);
  result["requests"] = Plain::array();
  result["links"] = Plain::array();
  if (kind == "vrq") {
    finish_vrq(table, plan, documents, base, result);
  } else if (kind == "container") {
    finish_container(table, plan, documents, base, result);
  } else {
    throw std::invalid_argument("calibrator kind must be vrq or container");
  }
  return result;
}

}  // namespace vorn::engine::calibrate
