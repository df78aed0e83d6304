#include "transcriber/service/asr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/files/fd.hpp"
#include "common/files/files.hpp"
#include "common/jsonl/decoder.hpp"
#include "common/platform/cores.hpp"
#include "common/jsonl/text.hpp"
#include "transcriber/asr/vorn_asr.h"
#include "transcriber/pelko/bundle/folder.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"
#include "transcriber/pelko/bundle/store.hpp"
#include "transcriber/pelko/parakeet/model.hpp"
#include "transcriber/pelko/parakeet/session.hpp"
#include "transcriber/pelko/parakeet/vocabulary.hpp"
#include "transcriber/pelko/team/pool.hpp"
#include "transcriber/service/error.hpp"

namespace vorn::transcriber::asr {

struct PelkoShared {
  std::shared_ptr<const parakeet::model::Model> model;
  team::Pool* pool = nullptr;
};

namespace {

using parakeet::vocabulary::Vocabulary;

constexpr std::size_t kErrorSize = 512;

// The default is half the cores this process may use (its affinity mask and CPU quota),
// rounded up, at most 8. A larger request than those cores is cut to them: a team with
// more members than cores waits at every barrier for members that are not running.
std::uint32_t choose_threads(std::uint64_t asked) {
  const auto usable = static_cast<std::uint32_t>(vorn::platform::usable_cores());
  if (asked == 0) return std::min<std::uint32_t>(usable - usable / 2, 8);
  if (asked > usable) {
    std::fprintf(stderr,
                 "vorn-transcriber: --threads %llu is more than the %u cores this process may "
                 "use; using %u\n",
                 static_cast<unsigned long long>(asked), usable, usable);
    return usable;
  }
  return static_cast<std::uint32_t>(asked);
}

EngineKind choose_engine(const std::optional<std::string>& given) {
  std::string word;
  if (given) {
    word = *given;
  } else if (const char* env = std::getenv("VORN_ASR_ENGINE")) {
    word = env;
  }
  return word == "pelko" ? EngineKind::Pelko : EngineKind::Vorn;
}

bool is_unsigned(const jsonl::Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::string buffer_text(const char* buf) {
  return jsonl::lossy_utf8(std::string_view(buf, ::strnlen(buf, kErrorSize)));
}

std::vector<Word> words_of(std::vector<parakeet::vocabulary::Timed> timed) {
  std::vector<Word> words;
  words.reserve(timed.size());
  for (auto& t : timed) words.push_back({std::move(t.text), t.start, t.end});
  return words;
}

class Native final : public Engine {
 public:
  Native(vorn_asr_handle* h, Vocabulary v, std::string backend, std::int64_t threads)
      : handle_(h),
        vocabulary_(std::move(v)),
        backend_(std::move(backend)),
        threads_(threads),
        items_(8192, 0) {}
  ~Native() override { vorn_asr_close(handle_); }

  Raw recognize(std::span<const float> samples) override {
    char error[kErrorSize];
    for (;;) {
      std::memset(error, 0, sizeof error);
      const std::int64_t capacity = static_cast<std::int64_t>(items_.size() / 2);
      const std::int64_t r = vorn_asr_recognize(
          handle_, samples.data(), static_cast<std::int64_t>(samples.size()),
          reinterpret_cast<vorn_asr_step*>(items_.data()), capacity, error, sizeof error);
      if (r < 0) throw fail(buffer_text(error));
      if (r > capacity) {
        items_.resize(static_cast<std::size_t>(2 * r), 0);
        continue;
      }
      std::vector<std::uint32_t> ids(static_cast<std::size_t>(r));
      std::vector<parakeet::decoder::Step> steps(static_cast<std::size_t>(r));
      for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = items_[2 * i];
        steps[i] = {items_[2 * i], items_[2 * i + 1]};
      }
      return {words_of(vocabulary_.words(steps)), vocabulary_.decode(ids)};
    }
  }
  std::string name() const override { return "vorn " + backend_; }
  std::int64_t threads() const override { return threads_; }

 private:
  vorn_asr_handle* handle_;
  Vocabulary vocabulary_;
  std::string backend_;
  std::int64_t threads_;
  std::vector<std::uint32_t> items_;
};

class Pelko final : public Engine {
 public:
  Pelko(std::shared_ptr<const parakeet::model::Model> model, team::Pool& pool)
      : engine_(std::move(model), pool), threads_(static_cast<std::int64_t>(pool.threads())) {}

  Raw recognize(std::span<const float> samples) override {
    auto r = engine_.recognize(samples);
    if (!r) throw fail(r.error().text());
    return {words_of(std::move(r->words)), std::move(r->text)};
  }
  std::string name() const override { return "pelko"; }
  std::int64_t threads() const override { return threads_; }

 private:
  parakeet::session::Engine engine_;
  std::int64_t threads_;
};

std::mutex& opener_mutex() {
  static std::mutex mu;
  return mu;
}
Opener& opener_slot() {
  static Opener opener;
  return opener;
}

PelkoGeometry& geometry_slot() {
  static PelkoGeometry geometry;
  return geometry;
}

// The pelko model from the parts in memory, whose digests load has already checked: the
// store copies them into its tensors without hashing them again.
std::shared_ptr<const PelkoShared> build_pelko(const ModelFiles& m) {
  auto manifest = bundle::manifest::Manifest::parse(m.manifest);
  if (!manifest) throw fail(manifest.error().text());
  auto store = bundle::store::Store::make(std::move(*manifest));
  if (!store) throw fail(store.error().text());
  store->skip_digests();
  for (std::size_t j = 0; j < m.parts.size(); ++j) {
    if (auto st = store->write(j, m.parts[j]); !st) throw fail(st.error().text());
    if (auto st = store->end_part(j); !st) throw fail(st.error().text());
  }
  PelkoGeometry geometry;
  {
    std::lock_guard<std::mutex> lock(opener_mutex());
    geometry = geometry_slot();
  }
  auto model = parakeet::model::Model::load(
      *store, geometry ? geometry(m.folder) : parakeet::model::Geometry::full());
  if (!model) throw fail(model.error().text());
  auto shared = std::make_shared<PelkoShared>();
  shared->model = std::move(*model);
  shared->pool = &team::Pool::global(m.threads);
  return shared;
}

// manifest.json of the folder into `text`, and its parts. The parts are checked here in
// the words a user sees; everything else through the bundle manifest's own reader, which
// every recogniser and tool shares.
std::vector<bundle::manifest::Part> read_manifest(const std::string& folder, std::string& text) {
  auto read = bundle::folder::read_manifest(folder);
  if (!read) throw fail("No speech model in " + folder, Error(read.error().message));
  if (!jsonl::is_utf8(*read)) {
    throw fail("No speech model in " + folder, Error("stream did not contain valid UTF-8"));
  }
  text = std::move(*read);
  jsonl::Json j;
  try {
    j = jsonl::parse(text);
  } catch (const std::exception& e) {
    throw fail("manifest.json is not JSON", e);
  }
  if (!j.is_object() || !j.contains("parts") || !j["parts"].is_array()) {
    throw fail("manifest.json lists no parts");
  }
  for (const auto& part : j["parts"]) {
    if (!part.is_object() || !part.contains("file") || !part["file"].is_string()) {
      throw fail("a part without a file");
    }
    const std::string file = part["file"].get<std::string>();
    if (!files::is_plain_component(file)) {
      throw fail("The model file " + file + " is not a file name inside the model folder");
    }
    if (!part.contains("blake3") || !part["blake3"].is_string()) {
      throw fail("The model file " + file + " has no BLAKE3 digest in manifest.json");
    }
  }
  auto manifest = bundle::manifest::Manifest::parse(text);
  if (!manifest) {
    throw fail("manifest.json does not describe a speech model", Error(manifest.error().message));
  }
  return manifest->parts;
}

// Every part in memory: opened below the folder without links, a regular file of the
// listed size, its digest compared.
std::vector<std::vector<std::uint8_t>> read_parts(int dir,
                                                  const std::vector<bundle::manifest::Part>& listed) {
  std::vector<files::Fd> opened;
  std::uint64_t total = 0;
  for (const auto& part : listed) {
    auto f = bundle::folder::open_part(dir, part.file);
    const std::string name = "The model file " + part.file;
    if (f.not_regular) throw fail(name + " is not a regular file");
    if (!f.fd && f.err == ENOENT) throw fail(name + " is missing", Error(files::os_error_text(f.err)));
    if (!f.fd) throw fail(name + " cannot be opened", Error(files::os_error_text(f.err)));
    if (f.size != part.bytes) {
      throw fail(name + " has " + std::to_string(f.size) + " bytes, not " +
                 std::to_string(part.bytes));
    }
    opened.push_back(std::move(f.fd));
    total += part.bytes;
  }
  if (auto fits = bundle::folder::fits_in_memory("the model's parts", total); !fits) {
    throw fail(fits.error().message);
  }
  std::vector<std::vector<std::uint8_t>> parts;
  for (std::size_t j = 0; j < listed.size(); ++j) {
    auto bytes = bundle::folder::read_part(opened[j], listed[j]);
    if (!bytes && bytes.error().kind == bundle::Error::Kind::Integrity) {
      throw fail(bytes.error().text());
    }
    if (!bytes) {
      throw fail("The model file " + listed[j].file + " cannot be read", Error(bytes.error().message));
    }
    parts.push_back(std::move(*bytes));
  }
  return parts;
}

std::unique_ptr<Engine> default_open(const std::shared_ptr<const ModelFiles>& files) {
  if (files->engine == EngineKind::Pelko) return open_pelko(*files);
  return open_native(*files, [](const void* p, std::uint32_t pc, const void* t, std::uint32_t tc,
                                const char* b, std::int32_t th, char* e, std::uint64_t es) {
    return static_cast<void*>(vorn_asr_open(static_cast<const vorn_asr_part*>(p), pc,
                                            static_cast<const vorn_asr_tensor*>(t), tc, b, th, e,
                                            es));
  });
}

}  // namespace

std::shared_ptr<const ModelFiles> ModelFiles::load(const std::string& folder, std::uint64_t threads,
                                                   const std::optional<std::string>& engine) {
  auto m = std::make_shared<ModelFiles>();
  m->folder = folder;
  // The parts are read through one descriptor of the folder.
  const files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw fail("No speech model in " + folder, Error(files::os_error_text(errno)));
  const std::vector<bundle::manifest::Part> listed = read_manifest(folder, m->manifest);
  m->parts = read_parts(dir.get(), listed);
  bool have_vocabulary = false;
  for (std::size_t j = 0; j < listed.size(); ++j) {
    if (listed[j].file == "vocabulary.json") {
      m->vocabulary_part = j;
      have_vocabulary = true;
    }
  }
  if (!have_vocabulary || m->parts[m->vocabulary_part].empty()) {
    throw fail("The model has no vocabulary.json part");
  }
  m->threads = choose_threads(threads);
  m->engine = choose_engine(engine);
  if (m->engine == EngineKind::Pelko) {
    m->pelko = build_pelko(*m);
    // The model holds its own copy of the weights.
    for (std::size_t j = 0; j < m->parts.size(); ++j) {
      if (j != m->vocabulary_part) std::vector<std::uint8_t>().swap(m->parts[j]);
    }
  }
  return m;
}

std::unique_ptr<Engine> open_native(const ModelFiles& files, const NativeOpen& open) {
  const char* env_backend = std::getenv("VORN_ASR_BACKEND");
  std::optional<std::string> backend;
  if (env_backend && jsonl::is_utf8(env_backend)) backend = env_backend;
  jsonl::Json j;
  try {
    j = jsonl::parse(files.manifest);
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  if (!j.contains("tensors") || !j["tensors"].is_object()) {
    throw fail("manifest.json has no tensors");
  }
  std::vector<std::string> names;
  std::vector<std::string> dtypes;
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<vorn_asr_tensor> records;
  for (const auto& [name, t] : j["tensors"].items()) {
    if (!t.is_object() || !t.contains("dtype") || !t["dtype"].is_string()) {
      throw fail("a tensor without dtype");
    }
    if (!t.contains("shape") || !t["shape"].is_array()) throw fail("a tensor without shape");
    if (!t.contains("part") || !is_unsigned(t["part"])) throw fail("a tensor without part");
    if (!t.contains("offset") || !is_unsigned(t["offset"])) throw fail("a tensor without offset");
    for (const std::string* s : {&name, &t["dtype"].get_ref<const std::string&>()}) {
      const std::size_t nul = s->find('\0');
      if (nul != std::string::npos) {
        throw fail("nul byte found in provided data at position: " + std::to_string(nul));
      }
    }
    std::vector<std::int64_t> shape;
    for (const auto& d : t["shape"]) {
      if (d.is_number_integer() &&
          !(d.is_number_unsigned() && d.get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        shape.push_back(d.get<std::int64_t>());
      } else {
        shape.push_back(-1);
      }
    }
    names.push_back(name);
    dtypes.push_back(t["dtype"].get<std::string>());
    shapes.push_back(std::move(shape));
    records.push_back({nullptr, nullptr, nullptr, 0,
                       static_cast<std::uint32_t>(t["part"].get<std::uint64_t>()),
                       t["offset"].get<std::uint64_t>()});
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].name = names[i].c_str();
    records[i].dtype = dtypes[i].c_str();
    records[i].shape = shapes[i].data();
    records[i].ndim = static_cast<std::uint32_t>(shapes[i].size());
  }
  std::vector<vorn_asr_part> parts;
  for (const auto& p : files.parts) parts.push_back({p.data(), p.size()});
  if (backend && backend->find('\0') != std::string::npos) {
    throw fail("nul byte found in provided data at position: " +
               std::to_string(backend->find('\0')));
  }
  char error[kErrorSize];
  std::memset(error, 0, sizeof error);
  auto* h = static_cast<vorn_asr_handle*>(
      open(parts.data(), static_cast<std::uint32_t>(parts.size()), records.data(),
           static_cast<std::uint32_t>(records.size()), backend ? backend->c_str() : nullptr,
           static_cast<std::int32_t>(files.threads), error, sizeof error));
  if (!h) throw fail(buffer_text(error));
  const std::string backend_name = buffer_text(vorn_asr_backend(h));
  const std::int64_t threads = vorn_asr_threads(h);
  const auto bytes = files.vocabulary();
  auto vocabulary = Vocabulary::parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!vocabulary) {
    vorn_asr_close(h);
    throw fail(vocabulary.error().message);
  }
  try {
    return std::make_unique<Native>(h, std::move(*vocabulary), backend_name, threads);
  } catch (...) {
    vorn_asr_close(h);
    throw;
  }
}

std::unique_ptr<Engine> open_pelko(const ModelFiles& files) {
  if (!files.pelko) throw fail("the model was not loaded for the pelko recogniser");
  return std::make_unique<Pelko>(files.pelko->model, *files.pelko->pool);
}

void set_pelko_geometry(PelkoGeometry geometry) {
  std::lock_guard<std::mutex> lock(opener_mutex());
  geometry_slot() = std::move(geometry);
}

void set_opener(Opener opener) {
  std::lock_guard<std::mutex> lock(opener_mutex());
  opener_slot() = std::move(opener);
}

Recognizer Recognizer::open(const std::shared_ptr<const ModelFiles>& files) {
  Opener opener;
  {
    std::lock_guard<std::mutex> lock(opener_mutex());
    opener = opener_slot();
  }
  return Recognizer(opener ? opener(files) : default_open(files));
}

std::vector<Word> finish(Raw raw, std::size_t sample_count) {
  const double length = static_cast<double>(sample_count) / 16000.0;
  if (raw.words.empty()) {
    const std::string_view t = jsonl::trim_unicode(raw.text);
    if (!t.empty()) return {Word{std::string(t), 0.0, length}};
    return {};
  }
  for (auto& w : raw.words) {
    if (std::isnan(w.end)) {
      w.end = length;
    } else if (w.end > length) {
      w.end = length;
    }
  }
  return std::move(raw.words);
}

std::vector<Word> Recognizer::recognize(std::span<const float> samples) {
  return finish(engine_->recognize(samples), samples.size());
}

}  // namespace vorn::transcriber::asr
