#include "transcriber/pelko/bundle/manifest.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <stdexcept>

#include "common/files/files.hpp"

namespace vorn::bundle::manifest {
namespace {

using nlohmann::json;

// Arrays and objects nested this deep are refused.
constexpr int kDepthLimit = 128;

// A message of the manifest reader; becomes "manifest: " + text.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Role { Top, Source, Parts, Part, Tensors, Entry, Other };

const char* record_name(Role r) {
  switch (r) {
    case Role::Top:
      return "struct Manifest";
    case Role::Source:
      return "struct Source";
    case Role::Part:
      return "struct Part";
    case Role::Entry:
      return "struct TensorEntry";
    default:
      return nullptr;
  }
}

// The JSON library keeps the last of two equal keys silently; the records of a manifest
// must not repeat a key, while the tensor map keeps the later entry.
class DuplicateCheck {
 public:
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // A manifest nests four levels; refusing deep text here keeps the parser from
        // building (and later tearing down) millions of levels.
        if (depth >= kDepthLimit) {
          throw ReadError("nests deeper than " + std::to_string(kDepthLimit) + " levels");
        }
        frames_.push_back({child_role(), event == json::parse_event_t::object_start, {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        f.key = parsed.get<std::string>();
        if (record_name(f.role) && !f.keys.insert(f.key).second) {
          throw ReadError(std::string("duplicate field `") + f.key + "` in " + record_name(f.role));
        }
        break;
      }
      case json::parse_event_t::value:
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        break;
    }
    return true;
  }

 private:
  struct Frame {
    Role role;
    bool object;
    std::set<std::string> keys;
    std::string key;
    std::size_t index;
  };

  Role child_role() {
    if (frames_.empty()) return Role::Top;
    Frame& p = frames_.back();
    std::size_t index = p.index;
    if (!p.object) ++p.index;
    switch (p.role) {
      case Role::Top:
        if (p.object) {
          if (p.key == "model") return Role::Source;
          if (p.key == "parts") return Role::Parts;
          if (p.key == "tensors") return Role::Tensors;
          return Role::Other;
        }
        return index == 1   ? Role::Source
               : index == 2 ? Role::Parts
               : index == 3 ? Role::Tensors
                            : Role::Other;
      case Role::Parts:
        return p.object ? Role::Other : Role::Part;
      case Role::Tensors:
        return p.object ? Role::Entry : Role::Other;
      default:
        return Role::Other;
    }
  }

  std::vector<Frame> frames_;
};

std::string type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer " + v.dump();
    case json::value_t::number_float:
      return "floating point " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

[[noreturn]] void invalid_type(const json& v, const std::string& expected,
                               const std::string& where) {
  throw ReadError("invalid type: " + type_word(v) + ", expected " + expected + " at " + where);
}

// The fields of a record, written as an object (extra keys ignored) or as an array of
// the values in field order.
class Record {
 public:
  Record(const json& v, const char* name, std::vector<const char*> fields, std::string where)
      : fields_(std::move(fields)), where_(std::move(where)) {
    const std::string full =
        std::string(name) + " with " + std::to_string(fields_.size()) + " elements";
    if (v.is_array()) {
      if (v.size() != fields_.size()) {
        throw ReadError("invalid length " + std::to_string(v.size()) + ", expected " + full +
                        " at " + where_);
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) values_.push_back(&v[i]);
      return;
    }
    if (!v.is_object()) invalid_type(v, full, where_);
    for (const char* f : fields_) {
      auto it = v.find(f);
      if (it == v.end())
        throw ReadError(std::string("missing field `") + f + "` in " + name + " at " + where_);
      values_.push_back(&*it);
    }
  }

  const json& at(std::size_t i) const { return *values_[i]; }
  std::string where(std::size_t i) const { return where_ + "." + fields_[i]; }

  std::string string(std::size_t i) const {
    if (!at(i).is_string()) invalid_type(at(i), "a string", where(i));
    return at(i).get<std::string>();
  }
  std::uint64_t u64(std::size_t i,
                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
    return unsigned_value(at(i), where(i), max);
  }

  static std::uint64_t unsigned_value(const json& v, const std::string& where, std::uint64_t max) {
    if (!v.is_number_unsigned()) invalid_type(v, "a non-negative integer", where);
    const auto x = v.get<std::uint64_t>();
    if (x > max)
      throw ReadError("invalid value: integer " + v.dump() + " out of range at " + where);
    return x;
  }

 private:
  std::vector<const json*> values_;
  std::vector<const char*> fields_;
  std::string where_;
};

constexpr std::pair<Dtype, const char*> kDtypeWords[] = {
    {Dtype::F32, "f32"}, {Dtype::Q7b32, "q7b32"}, {Dtype::Q4b32, "q4b32"}, {Dtype::T2b128, "t2b128"}};

Dtype read_dtype(const json& v, const std::string& where) {
  if (!v.is_string()) invalid_type(v, "a tensor format", where);
  const auto w = v.get<std::string>();
  if (const auto d = dtype_of_word(w)) return *d;
  throw ReadError("unknown variant `" + w +
                  "`, expected one of `f32`, `q7b32`, `q4b32`, `t2b128` at " + where);
}

Manifest read(const json& root) {
  Manifest m;
  Record top(root, "struct Manifest", {"format", "model", "parts", "tensors"}, "manifest");
  m.format = static_cast<std::uint32_t>(top.u64(0, std::numeric_limits<std::uint32_t>::max()));

  Record src(top.at(1), "struct Source", {"repo", "revision", "profile"}, top.where(1));
  m.model = Source{src.string(0), src.string(1), src.string(2)};

  if (!top.at(2).is_array()) invalid_type(top.at(2), "a sequence of parts", top.where(2));
  for (std::size_t i = 0; i < top.at(2).size(); ++i) {
    Record p(top.at(2)[i], "struct Part", {"file", "bytes", "blake3"},
             "parts[" + std::to_string(i) + "]");
    Part part{p.string(0), p.u64(1), p.string(2)};
    // The name becomes a path inside the bundle folder: it must not leave it.
    if (!files::is_plain_component(part.file)) {
      throw ReadError("part file \"" + part.file + "\" is not a plain file name at " + p.where(0));
    }
    m.parts.push_back(std::move(part));
  }

  if (!top.at(3).is_object()) invalid_type(top.at(3), "a map of tensors", top.where(3));
  for (const auto& [name, value] : top.at(3).items()) {
    Record e(value, "struct TensorEntry", {"dtype", "shape", "part", "offset"}, "tensors." + name);
    TensorEntry t;
    t.dtype = read_dtype(e.at(0), e.where(0));
    if (!e.at(1).is_array()) invalid_type(e.at(1), "a sequence of dimensions", e.where(1));
    for (const auto& d : e.at(1))
      t.shape.push_back(
          Record::unsigned_value(d, e.where(1), std::numeric_limits<std::uint64_t>::max()));
    t.part = e.u64(2);
    t.offset = e.u64(3);
    m.tensors.insert_or_assign(name, std::move(t));
  }
  return m;
}

}  // namespace

const char* dtype_word(Dtype d) {
  for (const auto& [dtype, word] : kDtypeWords) {
    if (dtype == d) return word;
  }
  return "";
}

std::optional<Dtype> dtype_of_word(std::string_view word) {
  for (const auto& [dtype, w] : kDtypeWords) {
    if (word == w) return dtype;
  }
  return std::nullopt;
}

Result<Manifest> Manifest::parse(std::string_view text) {
  Manifest m;
  try {
    DuplicateCheck check;
    const json root = json::parse(text.begin(), text.end(), std::ref(check));
    m = read(root);
  } catch (const ReadError& e) {
    return Error::format(std::string("manifest: ") + e.what());
  } catch (const json::exception& e) {
    return Error::format(std::string("manifest: ") + e.what());
  }
  if (m.format != kFormat) {
    return Error::format("bundle format " + std::to_string(m.format) + " (this runtime reads " +
                         std::to_string(kFormat) + ")");
  }
  return m;
}

bool tensor_bytes(Dtype dtype, const std::vector<std::uint64_t>& shape, std::uint64_t& bytes) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return false;
  }
  switch (dtype) {
    case Dtype::F32:
      return !__builtin_mul_overflow(n, std::uint64_t{4}, &bytes);
    case Dtype::Q7b32:
      return !__builtin_add_overflow(n, 4 * (n / 32), &bytes);
    case Dtype::Q4b32:
      bytes = n / 2 + 4 * (n / 32);
      return true;
    case Dtype::T2b128:
      bytes = n / 4 + 4 * (n / 128);
      return true;
  }
  return false;
}

}  // namespace vorn::bundle::manifest
