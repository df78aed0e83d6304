#pragma once
// The stages of a tokenizer.json pipeline: normalizer, pre-tokenizer, model,
// post-processor and decoder. Each is built from its JSON object and is immutable
// afterwards, so one pipeline serves many threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::text::tokenizer {

// A borrowed callable: the pre-tokenizers hand pieces down the chain without allocating.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // implicit, as std::function's is
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A piece of text on its way to the model. `at_origin` tells whether it starts at the
// beginning of the whole input, which Metaspace's "first" scheme asks.
using PieceSink = FunctionRef<void(std::string_view piece, bool at_origin)>;

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void split(std::string_view piece, bool at_origin, PieceSink next) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized piece.
  virtual void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;
  virtual const std::string* id_to_token(std::uint32_t id) const = 0;
  virtual const std::uint32_t* token_to_id(std::string_view token) const = 0;
  // Every (token, id) of the model's vocabulary.
  virtual std::vector<std::pair<std::string_view, std::uint32_t>> vocabulary() const = 0;
  virtual std::size_t vocab_size() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids,
                                             bool add_special_tokens) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

// Factories; each throws std::invalid_argument for a malformed or unknown component.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& j);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& j);
struct ModelTables;
// The model reads its vocabulary and merges from `tables` when the loader put them there.
std::unique_ptr<Model> make_model(const nlohmann::json& j, ModelTables& tables);
std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& j);
std::unique_ptr<Decoder> make_decoder(const nlohmann::json& j);

// Helpers for reading component objects.
namespace json_field {
std::string string_or(const nlohmann::json& j, const char* key, std::string fallback);
bool bool_or(const nlohmann::json& j, const char* key, bool fallback);
const std::string& type_of(const nlohmann::json& j, const char* what);
[[noreturn]] void fail(const std::string& message);
}  // namespace json_field

}  // namespace vorn::text::tokenizer
