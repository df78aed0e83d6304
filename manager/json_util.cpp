#include "manager/json_util.hpp"

namespace vorn::ai::json {

void swap_remove(Ordered& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return;
  Ordered rebuilt = Ordered::object();
  const auto last = std::prev(object.end());
  const bool removing_last = last.key() == key;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == last && !removing_last) break;
    if (it.key() == key) {
      if (!removing_last) rebuilt[last.key()] = *last;
      continue;
    }
    rebuilt[it.key()] = *it;
  }
  object = std::move(rebuilt);
}

const Ordered* member(const Ordered& v, const std::string& key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Ordered& v, const std::string& key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string pretty(const Ordered& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vorn::ai::json
