#include "manager/catalog.hpp"

#include "manager/heap_reserve.hpp"
#include "manager/home.hpp"
#include "manager/http.hpp"
#include "manager/origins.hpp"
#include "manager/json_read.hpp"
#include "manager/text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>

namespace vorn::ai::catalog {
namespace {

using json::LightValue;
using json::Ordered;

// The value kinds the record readers ask about, over a value of the library (`OrderedView`)
// or one read in place (`LightValue`): the same readers serve both.
class OrderedView {
 public:
  OrderedView() = default;
  explicit OrderedView(const Ordered* v) : v_(v) {}
  explicit operator bool() const { return v_ != nullptr; }

  bool is_null() const { return v_->is_null(); }
  bool is_boolean() const { return v_->is_boolean(); }
  bool is_string() const { return v_->is_string(); }
  bool is_array() const { return v_->is_array(); }
  bool is_object() const { return v_->is_object(); }
  bool is_number_unsigned() const { return v_->is_number_unsigned(); }
  bool is_number_integer() const { return v_->is_number_integer(); }
  bool is_number() const { return v_->is_number(); }
  bool boolean() const { return v_->get<bool>(); }
  std::string_view str() const { return v_->get_ref<const std::string&>(); }
  uint64_t unsigned_number() const { return v_->get<uint64_t>(); }
  double real() const { return v_->get<double>(); }

  std::size_t size() const { return v_->size(); }
  OrderedView find(std::string_view key) const {
    if (!v_->is_object()) return OrderedView();
    for (const auto& [k, value] : v_->items()) {
      if (k == key) return OrderedView(&value);
    }
    return OrderedView();
  }
  // Members and elements by position: the library's ordered object is a vector of pairs.
  std::string_view key_at(std::size_t i) const {
    return (v_->get_ref<const Ordered::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->first;
  }
  OrderedView member_at(std::size_t i) const {
    return OrderedView(
        &(v_->get_ref<const Ordered::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second);
  }
  OrderedView element_at(std::size_t i) const { return OrderedView(&(*v_)[i]); }

  const Ordered& ordered() const { return *v_; }
  const Ordered* get() const { return v_; }

 private:
  const Ordered* v_ = nullptr;
};

// A record field that holds the wrong kind of value: the reason names it the way the
// catalog's readers always have ("invalid type: null, expected a string").
struct FieldError {
  std::string reason;
};

std::string shown(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null:
      return "null";
    case Ordered::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Ordered::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Ordered::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Ordered::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Ordered::value_t::string:
      return "string " + v.dump();
    case Ordered::value_t::array:
      return "sequence";
    case Ordered::value_t::object:
      return "map";
    default:
      return "value";
  }
}

template <class V>
FieldError invalid_type(const V& v, const char* expected) {
  return {"invalid type: " + shown(v.ordered()) + ", expected " + expected};
}
template <class V>
FieldError invalid_value(const V& v, const char* expected) {
  return {"invalid value: " + shown(v.ordered()) + ", expected " + expected};
}
FieldError missing(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

// Reads the typed fields of one record; every reader throws FieldError on a wrong value.
template <class V>
class Fields {
 public:
  explicit Fields(const V& object) : o_(object) {
    if (!o_.is_object()) throw invalid_type(o_, "a map");
  }

  V find(std::string_view key) const { return o_.find(key); }

  std::string text(std::string_view key, bool required, std::string fallback = {}) const {
    const auto v = find(key);
    if (!v) {
      if (required) throw missing(key);
      return fallback;
    }
    if (!v.is_string()) throw invalid_type(v, "a string");
    return std::string(v.str());
  }

  std::optional<std::string> optional_text(std::string_view key) const {
    const auto v = find(key);
    if (!v || v.is_null()) return std::nullopt;
    if (!v.is_string()) throw invalid_type(v, "a string");
    return std::string(v.str());
  }

  uint64_t unsigned_number(std::string_view key, uint64_t fallback, uint64_t max,
                           const char* kind) const {
    const auto v = find(key);
    if (!v) return fallback;
    return unsigned_of(v, max, kind);
  }

  double real(std::string_view key, double fallback) const {
    const auto v = find(key);
    if (!v) return fallback;
    if (!v.is_number()) throw invalid_type(v, "f64");
    return v.real();
  }

  bool flag(std::string_view key) const {
    const auto v = find(key);
    if (!v) return false;
    if (!v.is_boolean()) throw invalid_type(v, "a boolean");
    return v.boolean();
  }

  std::vector<std::string> texts(std::string_view key) const {
    std::vector<std::string> out;
    const auto v = find(key);
    if (!v) return out;
    if (!v.is_array()) throw invalid_type(v, "a sequence");
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto e = v.element_at(i);
      if (!e.is_string()) throw invalid_type(e, "a string");
      out.emplace_back(e.str());
    }
    return out;
  }

  static uint64_t unsigned_of(const V& v, uint64_t max, const char* kind) {
    if (v.is_number_unsigned()) {
      const auto n = v.unsigned_number();
      if (n > max) throw invalid_value(v, kind);
      return n;
    }
    if (v.is_number_integer()) throw invalid_value(v, kind);
    throw invalid_type(v, kind);
  }

 private:
  V o_;
};

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

Match read_match(const OrderedView& v) {
  Fields f(v);
  Match m;
  m.os = f.optional_text("os");
  m.arch = f.texts("arch");
  if (const auto cc = f.find("cc"); cc && !cc.is_null()) {
    if (!cc.is_array()) throw invalid_type(cc, "a sequence");
    std::vector<uint32_t> list;
    for (std::size_t i = 0; i < cc.size(); ++i) {
      list.push_back(static_cast<uint32_t>(Fields<OrderedView>::unsigned_of(cc.element_at(i), kU32, "u32")));
    }
    m.cc = std::move(list);
  }
  return m;
}

Engine read_engine(const OrderedView& v) {
  Fields f(v);
  Engine e;
  e.backend = f.text("backend", true);
  if (const auto m = f.find("match")) e.match = read_match(m);
  e.file = f.text("file", true);
  e.sha256 = f.text("sha256", true);
  e.bytes = f.unsigned_number("bytes", 0, kU64, "u64");
  e.min_driver = f.optional_text("min_driver");
  e.glibc = f.optional_text("glibc");
  e.cpu_flags = f.texts("cpu_flags");
  if (const auto env = f.find("env")) {
    if (!env.is_object()) throw invalid_type(env, "a map");
    e.env = env.ordered();
  }
  e.dedicated = f.flag("dedicated");
  e.needs = f.optional_text("needs");
  e.worker = f.optional_text("worker");
  e.macos = f.optional_text("macos");
  return e;
}

CompatSpec read_compat(const OrderedView& v) {
  Fields f(v);
  CompatSpec c;
  c.url = f.text("url", true);
  c.sha256 = f.text("sha256", true);
  c.bytes = f.unsigned_number("bytes", 0, kU64, "u64");
  c.cuda = f.text("cuda", false);
  return c;
}

template <class V>
Format read_format(const V& v) {
  Fields f(v);
  Format out;
  out.parts = f.texts("parts");
  out.gpu_gb = f.real("gpu_gb", 0);
  out.gpus = static_cast<uint32_t>(f.unsigned_number("gpus", 1, kU32, "u32"));
  out.max_gpus = static_cast<uint32_t>(f.unsigned_number("max_gpus", 0, kU32, "u32"));
  out.memory_gb = f.real("memory_gb", 0);
  out.ram_gb = f.real("ram_gb", 0);
  out.engines = f.texts("engines");
  out.about = f.optional_text("about");
  out.worker = f.optional_text("worker");
  return out;
}

template <class V>
Part read_part(const V& v) {
  Fields f(v);
  Part p;
  p.bytes = f.unsigned_number("bytes", 0, kU64, "u64");
  p.download_sha256 = f.optional_text("download_sha256");
  return p;
}

// The catalog's failures quote its keys and bytes, which come from the site: they reach the
// terminal without control characters.
Failure fail(const std::string& text) {
  return Failure{text::printable(text), 1};
}

// Reads every member of `object` with `reader`; the first bad one names itself.
template <class T, class V, class Reader>
Result<std::vector<std::pair<std::string, T>>> read_members(const V& object, const char* kind,
                                                            Reader reader) {
  std::vector<std::pair<std::string, T>> out;
  out.reserve(object.size());
  for (std::size_t i = 0; i < object.size(); ++i) {
    try {
      out.emplace_back(std::string(object.key_at(i)), reader(object.member_at(i)));
    } catch (const FieldError& e) {
      return fail(std::string("catalog: ") + kind + " " + std::string(object.key_at(i)) + ": " +
                  e.reason);
    }
  }
  return out;
}

template <class V>
std::optional<std::string> string_member(const V& object, std::string_view key) {
  const auto v = object.find(key);
  if (!v || !v.is_string()) return std::nullopt;
  return std::string(v.str());
}

template <class V>
std::string string_or(const V& model, std::string_view key, const std::string& fallback) {
  auto s = string_member(model, key);
  return s ? std::move(*s) : fallback;
}

// `v` as compact JSON text, written through one buffer kept for the whole read so that the
// text is allocated once at its size.
std::string compact_text(const OrderedView& v) {
  thread_local std::string buffer;
  buffer.clear();
  nlohmann::detail::serializer<Ordered> out(nlohmann::detail::output_adapter<char>(buffer), ' ');
  out.dump(v.ordered(), false, false, 0);
  return buffer;
}
std::string compact_text(const LightValue& v) {
  thread_local std::string buffer;
  buffer.clear();
  v.dump_to(buffer);
  return buffer;
}

// The settings of formats, read once for each distinct text and shared by the formats that
// give that text: a catalog's formats mostly repeat a few lists (one per kind of format,
// say), and the list read is a function of its text alone.
class SettingsReader {
 public:
  SettingList read(const OrderedView& list) { return settings::parse_specs(list.get()); }
  SettingList read(const LightValue& list) {
    if (!list) return {};
    const auto text = list.is_array() || list.is_object() ? list.source() : std::string_view();
    if (text.empty()) return settings::parse_specs(nullptr);
    for (const auto& [seen, specs] : recent_) {
      if (seen == text) return SettingList(specs);
    }
    const auto value = list.ordered();
    auto specs = std::make_shared<const SettingList::List>(settings::parse_specs(&value));
    if (recent_.size() == kRecent) recent_.erase(recent_.begin());
    recent_.emplace_back(text, specs);
    return SettingList(std::move(specs));
  }

 private:
  static constexpr std::size_t kRecent = 8;
  // Texts into the document, which outlives the read, with their lists.
  std::vector<std::pair<std::string_view, std::shared_ptr<const SettingList::List>>> recent_;
};

// Reads one backend; the formats' own objects are kept whole as text (`raw`).
template <class V>
Result<CatalogBackend> read_backend(std::string_view name, const V& value, SettingsReader& specs) {
  CatalogBackend b;
  b.name = std::string(name);
  if (!value.is_object()) return b;
  if (const auto formats = value.find("formats")) {
    if (!formats.is_object()) return fail("catalog: format is not an object");
    auto read = read_members<Format>(formats, "format", [](const V& f) { return read_format(f); });
    if (!read) return read.failure();
    b.formats = std::move(*read);
    for (std::size_t i = 0; i < b.formats.size(); ++i) {
      auto& format = b.formats[i].second;
      const auto raw = formats.member_at(i);
      format.raw = compact_text(raw);
      format.settings = specs.read(raw.find("settings"));
    }
  }
  if (const auto list = value.find("engines"); list && list.is_array()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto e = list.element_at(i);
      if (e.is_string()) b.engines.emplace_back(e.str());
    }
  } else if (auto one = string_member(value, "engine")) {
    b.engines.push_back(std::move(*one));
  }
  if (const auto parts = value.find("parts")) {
    if (!parts.is_object()) return fail("catalog: part is not an object");
    auto read = read_members<Part>(parts, "part", [](const V& p) { return read_part(p); });
    if (!read) return read.failure();
    b.parts = std::move(*read);
  }
  b.default_format = string_member(value, "default_format");
  b.about = string_member(value, "about");
  return b;
}

// Reads one model.
template <class V>
Result<CatalogModel> read_model(const V& element, SettingsReader& specs) {
  auto id = element.is_object() ? string_member(element, "id") : std::nullopt;
  if (!id) return fail("catalog: a model without an id");
  CatalogModel m;
  m.id = std::move(*id);
  m.name = string_or(element, "name", m.id);
  m.about = string_or(element, "about", "");
  m.served_name = string_or(element, "served_name", m.id);
  m.default_format = string_or(element, "default_format", "standard");
  if (const auto backends = element.find("backends"); backends && backends.is_object()) {
    m.backends.reserve(backends.size());
    for (std::size_t i = 0; i < backends.size(); ++i) {
      auto b = read_backend(backends.key_at(i), backends.member_at(i), specs);
      if (!b) return b.failure();
      m.backends.push_back(std::move(*b));
    }
  }
  return m;
}

// Why `bytes` is not one JSON document within the depth limit, in the JSON reader's words.
class SyntaxCheck : public nlohmann::json_sax<Ordered> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    reason = e.what();
    return false;
  }
  std::string reason;

 private:
  bool open() {
    if (++depth_ >= kDepthLimit) {
      reason = "nested deeper than " + std::to_string(kDepthLimit - 1) + " levels";
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

std::string syntax_reason(std::string_view bytes) {
  SyntaxCheck check;
  Ordered::sax_parse(bytes.begin(), bytes.end(), &check);
  return check.reason.empty() ? "not a JSON document" : check.reason;
}

}  // namespace

json::Ordered Format::raw_object() const {
  auto parsed = json::parse_ordered(raw);
  return parsed && parsed->is_object() ? std::move(*parsed) : json::Ordered::object();
}

Result<Catalog> parse(std::string_view bytes) {
  // Declared first so that it outlives the document freed at the end. Large catalogs only:
  // the pages their records land on are mapped ahead.
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  std::optional<HeapReserve> reserve;
  if (bytes.size() >= kLarge) reserve.emplace();
  Catalog c;
  SettingsReader specs;
  // The models are read one at a time while the document is read, each dropped once its
  // record is made; the first bad one is told only after the rest of the document was
  // found to be JSON and the earlier sections were read, as when reading it whole.
  std::optional<Failure> model_failure;
  const std::function<void(const LightValue&)> take = [&](const LightValue& element) {
    if (model_failure) return;
    if (reserve) reserve->top_up();
    auto m = read_model(element, specs);
    if (!m) {
      model_failure = m.failure();
      return;
    }
    c.models.push_back(std::move(*m));
  };
  auto doc = json::parse_with_list(bytes, kDepthLimit, "models", take);
  if (!doc) {
    c.models.clear();
    model_failure.reset();
    doc = json::parse_ordered(bytes, kDepthLimit);
    if (!doc) return fail("catalog.json: " + syntax_reason(bytes));
  }
  if (!doc->is_object()) return Catalog{};

  if (const auto* engines = json::member(*doc, "engines")) {
    if (!engines->is_object()) return fail("catalog: engine is not an object");
    auto read = read_members<Engine>(OrderedView(engines), "engine",
                                     [](const OrderedView& e) { return read_engine(e); });
    if (!read) return read.failure();
    c.engines = std::move(*read);
  }
  if (const auto* compat = json::member(*doc, "cuda_compat");
      compat && compat->is_object() && compat->contains("url")) {
    try {
      c.cuda_compat = read_compat(OrderedView(compat));
    } catch (const FieldError& e) {
      return fail(e.reason);
    }
  }
  if (const auto* gated = json::member(*doc, "gated")) {
    const char* bad = "catalog: gated is not a list of prefixes ending in /";
    if (!gated->is_array()) return fail(bad);
    for (const auto& g : *gated) {
      if (!g.is_string()) return fail(bad);
      auto prefix = g.get<std::string>();
      if (prefix.empty() || prefix.back() != '/') return fail(bad);
      c.gated.push_back(std::move(prefix));
    }
  }
  if (model_failure) return *model_failure;
  // Read whole (the list was not handed out above): the same records, from the document.
  if (auto models = doc->find("models"); models != doc->end() && models->is_array()) {
    for (auto& element : *models) {
      if (reserve) reserve->top_up();
      auto m = read_model(OrderedView(&element), specs);
      if (!m) return m.failure();
      c.models.push_back(std::move(*m));
      // The model's document is done with: freeing it now keeps the peak near the larger
      // of the document and the records rather than their sum.
      element = Ordered();
    }
  }
  return c;
}

bool is_trusted_origin(std::string_view origin) {
  const auto lower = text::ascii_lower(origin);
  auto split = http::split_scheme(lower);
  if (!split) return false;
  const auto& [scheme, rest] = *split;
  if (scheme == "https") return !rest.empty();
  if (scheme == "file") return true;
  if (scheme != "http") return false;
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  // A user part could make "localhost@elsewhere" look local.
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const auto after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !text::parse_unsigned(after.substr(1), 65535))) {
      return false;
    }
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    if (!text::parse_unsigned(host.substr(colon + 1), 65535)) return false;
    host = host.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Result<std::string> site_origin() {
  // The mirror carries the site's downloads, the catalog among them, so it must be as
  // trustworthy as the site: every command that reads the site asks here first.
  if (const auto mirror = text::env("VORN_MIRROR")) {
    const auto trimmed = text::trim(*mirror);
    auto value = trimmed;
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (trimmed != "-" && !trimmed.empty() && !is_trusted_origin(value)) {
      return Failure::usage("VORN_MIRROR " + *mirror +
                            ": an https origin (http only on this machine)");
    }
  }
  const auto given = text::env("VORN_SITE");
  if (!given || text::trim(*given).empty()) return std::string(origins::site());
  auto origin = text::trim(*given);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!is_trusted_origin(origin)) {
    return Failure::usage("VORN_SITE " + *given + ": an https origin (http only on this machine)");
  }
  return origin;
}

Result<LoadedCatalog> load(const std::string& origin, const std::filesystem::path& home,
                           bool use_kept_copy) {
  const auto url = origin + "/catalog.json";
  auto fetched = http::get_with_mirror(url, kMaxBytes, kSeconds);
  if (fetched) {
    auto parsed = parse(*fetched);
    if (!parsed) return parsed.failure();
    return LoadedCatalog{std::move(*parsed), std::move(*fetched), std::nullopt};
  }
  const auto& error = fetched.error();
  if (!use_kept_copy) return error.into_failure();
  auto kept = home::read_home_file(home / "catalog.json");
  if (!kept) return error.into_failure();
  auto parsed = parse(*kept);
  if (!parsed) return parsed.failure();
  return LoadedCatalog{std::move(*parsed), std::move(*kept), error.text()};
}

Status keep_copy(const std::filesystem::path& home, const LoadedCatalog& loaded) {
  if (loaded.kept_note) return done();
  return home::write_atomic(home / "catalog.json", loaded.raw, 0644);
}

std::string bundle_stem(std::string_view file) {
  const auto slash = file.rfind('/');
  auto name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends(".tar.gz")) {
    name.remove_suffix(7);
  } else if (ends(".tgz")) {
    name.remove_suffix(4);
  }
  return std::string(name);
}

}  // namespace vorn::ai::catalog
