#include "manager/cluster/file.hpp"

#include "manager/cluster.hpp"
#include "manager/crypto.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/node/discovery.hpp"
#include "manager/node/identity.hpp"

#include <chrono>
#include <system_error>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

constexpr std::string_view kClusterPortSuffix = ":47391";

bool known_mode(const Ordered& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "auto" || text == "pipeline" || text == "tp" || text == "dp";
}

}  // namespace

std::optional<Member> Member::from_json(const Ordered& value) {
  if (!value.is_object()) return std::nullopt;
  const Ordered* key = json::member(value, "key");
  const Ordered* address = json::member(value, "address");
  if (key == nullptr || !key->is_string() || address == nullptr || !address->is_string()) return std::nullopt;
  const auto bytes = crypto::from_base64url(key->get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  if (!is_socket_address(address->get_ref<const std::string&>())) return std::nullopt;
  Member member;
  member.id = node::node_id(*bytes);
  const Ordered* name = json::member(value, "name");
  member.name = name != nullptr ? clean_text(*name, kMemberNameChars) : "";
  member.key = key->get<std::string>();
  member.address = address->get<std::string>();
  const Ordered* joined = json::member(value, "joined");
  if (joined != nullptr && joined->is_number_unsigned()) {
    member.joined = joined->get<uint64_t>();
  } else if (joined != nullptr && joined->is_number_integer() && joined->get<int64_t>() >= 0) {
    member.joined = static_cast<uint64_t>(joined->get<int64_t>());
  }
  return member;
}

Ordered Member::to_json() const {
  Ordered object = Ordered::object();
  object["id"] = id;
  object["name"] = name;
  object["key"] = key;
  object["address"] = address;
  object["joined"] = joined;
  return object;
}

std::string Member::key_bytes() const { return crypto::from_base64url(key).value_or(""); }

std::optional<Ordered> read_json(const fs::path& path) {
  const auto text = home::read_home_file(path);
  if (!text) return std::nullopt;
  return json::parse_ordered(*text);
}

ClusterFile load(const fs::path& home) {
  ClusterFile file;
  const auto doc = read_json(home / "cluster.json");
  if (!doc || !doc->is_object()) return file;
  const Ordered* mode = json::member(*doc, "mode");
  if (mode != nullptr && known_mode(*mode)) file.mode = mode->get<std::string>();
  const Ordered* role = json::member(*doc, "role");
  const Ordered* main = json::member(*doc, "main");
  if (role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "node" && main != nullptr) {
    if (auto member = Member::from_json(*main)) {
      file.main = std::move(*member);
      return file;
    }
  }
  const Ordered* nodes = json::member(*doc, "nodes");
  if (nodes != nullptr && nodes->is_array()) {
    for (const Ordered& entry : *nodes) {
      if (auto member = Member::from_json(entry)) file.nodes.push_back(std::move(*member));
    }
  }
  return file;
}

std::string file_text(const ClusterFile& file) {
  Ordered object = Ordered::object();
  if (file.main) {
    object["role"] = "node";
    object["main"] = file.main->to_json();
  } else {
    object["role"] = "main";
    object["mode"] = file.mode;
    Ordered nodes = Ordered::array();
    for (const Member& member : file.nodes) nodes.push_back(member.to_json());
    object["nodes"] = std::move(nodes);
  }
  return json::pretty(object);
}

Status save(const fs::path& home, const ClusterFile& file) {
  if (!file.main && file.nodes.empty() && file.mode == "auto") {
    std::error_code ignored;
    fs::remove(home / "cluster.json", ignored);
    return done();
  }
  std::error_code error;
  fs::create_directories(home, error);
  if (error) return Failure::from_io("cannot make " + home.string() + ": " + error.message());
  return home::write_atomic(home / "cluster.json", file_text(file), 0644);
}

uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

std::string clean_text(const Ordered& value, size_t max_chars) {
  if (!value.is_string()) return {};
  return node::clean_text(value.get_ref<const std::string&>(), max_chars);
}

std::string address_ip(std::string_view text) {
  if (!is_socket_address(text)) return std::string(text);
  std::string_view host = text.substr(0, text.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string display_address(std::string_view text) {
  if (is_socket_address(text) && text.ends_with(kClusterPortSuffix)) return address_ip(text);
  return std::string(text);
}

fs::path follower_log_path(const fs::path& home) { return home / "logs" / "follower.log"; }

}  // namespace vorn::ai::cluster
