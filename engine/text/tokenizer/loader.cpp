#include "engine/text/tokenizer/loader.hpp"

#include <stdexcept>

#include "engine/text/tokenizer/components.hpp"

namespace vorn::text::tokenizer {
namespace {

using json = nlohmann::json;
using json_field::fail;

// Forwards events to nlohmann's DOM builder, except inside "model"."vocab" (an object)
// and "model"."merges" (a list), whose entries it keeps itself.
class Reader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Reader(json& root, ModelTables& tables) : dom_(root, true), tables_(tables) {}

  bool null() { return diverted() ? bad_entry() : (done_value(), dom_.null()); }
  bool boolean(bool v) { return diverted() ? bad_entry() : (done_value(), dom_.boolean(v)); }
  bool number_integer(number_integer_t v) {
    if (diverted()) return bad_entry();
    done_value();
    return dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    if (mode_ == Mode::Vocab) {
      if (v > 0xFFFFFFFFull) return bad_entry();
      tables_.vocab.emplace_back(std::move(key_), static_cast<std::uint32_t>(v));
      return true;
    }
    if (diverted()) return bad_entry();
    done_value();
    return dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    if (diverted()) return bad_entry();
    done_value();
    return dom_.number_float(v, s);
  }
  bool binary(binary_t& v) { return diverted() ? bad_entry() : dom_.binary(v); }
  bool string(string_t& v) {
    if (mode_ == Mode::Merges) {
      if (inner_) {
        pair_.push_back(std::move(v));
        return true;
      }
      const auto space = v.find(' ');
      if (space == std::string::npos || v.find(' ', space + 1) != std::string::npos)
        fail("bad merge at line " + std::to_string(tables_.merges.size() + 1));
      tables_.merges.emplace_back(v.substr(0, space), v.substr(space + 1));
      return true;
    }
    if (diverted()) return bad_entry();
    done_value();
    return dom_.string(v);
  }
  bool key(string_t& v) {
    if (mode_ == Mode::Vocab) {
      key_ = std::move(v);
      return true;
    }
    if (diverted()) return bad_entry();
    if (depth_ == 1) top_key_ = v;
    pending_ = Mode::None;
    if (depth_ == 2 && top_key_ == "model") {
      if (v == "vocab") pending_ = Mode::Vocab;
      if (v == "merges") pending_ = Mode::Merges;
    }
    return dom_.key(v);
  }
  bool start_object(std::size_t n) {
    if (diverted()) return bad_entry();
    if (pending_ == Mode::Vocab) {
      enter(Mode::Vocab);
      tables_.has_vocab = true;
      if (n != static_cast<std::size_t>(-1)) tables_.vocab.reserve(n);
      return true;
    }
    done_value();
    if (++depth_ > kMaxDepth)
      fail("tokenizer.json nests deeper than " + std::to_string(kMaxDepth) + " levels");
    return dom_.start_object(n);
  }
  bool end_object() {
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::None;
      return true;
    }
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (mode_ == Mode::Merges) {
      if (inner_) fail("bad merge at line " + std::to_string(tables_.merges.size() + 1));
      inner_ = true;
      pair_.clear();
      return true;
    }
    if (diverted()) return bad_entry();
    if (pending_ == Mode::Merges) {
      enter(Mode::Merges);
      tables_.has_merges = true;
      return true;
    }
    done_value();
    if (++depth_ > kMaxDepth)
      fail("tokenizer.json nests deeper than " + std::to_string(kMaxDepth) + " levels");
    return dom_.start_array(n);
  }
  bool end_array() {
    if (mode_ == Mode::Merges) {
      if (!inner_) {
        mode_ = Mode::None;
        return true;
      }
      inner_ = false;
      if (pair_.size() != 2) fail("bad merge at line " + std::to_string(tables_.merges.size() + 1));
      tables_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
      return true;
    }
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    return dom_.parse_error(position, last_token, ex);
  }

 private:
  enum class Mode { None, Vocab, Merges };
  bool diverted() const { return mode_ != Mode::None; }
  void enter(Mode m) {
    mode_ = m;
    pending_ = Mode::None;
    inner_ = false;
  }
  void done_value() { pending_ = Mode::None; }
  bool bad_entry() {
    if (mode_ == Mode::Vocab) fail("model vocab ids must be unsigned 32-bit integers");
    fail("bad merge at line " + std::to_string(tables_.merges.size() + 1));
  }

  static constexpr int kMaxDepth = 512;
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  ModelTables& tables_;
  int depth_ = 0;
  std::string top_key_;
  Mode pending_ = Mode::None, mode_ = Mode::None;
  bool inner_ = false;
  std::string key_;
  std::vector<std::string> pair_;
};

}  // namespace

json load_document(std::string_view text, ModelTables& tables) {
  json root;
  // A vocabulary entry or a merge takes at least a dozen bytes of JSON; the reader learns
  // no sizes up front, so room is made once from the text's size.
  tables.vocab.reserve(text.size() / 48);
  tables.merges.reserve(text.size() / 48);
  Reader reader(root, tables);
  try {
    json::sax_parse(text, &reader, json::input_format_t::json, true);
  } catch (const json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  return root;
}

std::vector<std::pair<std::string, std::uint32_t>> take_vocab(const json& model,
                                                              ModelTables& tables,
                                                              const char* kind) {
  if (tables.has_vocab) {
    tables.has_vocab = false;
    return std::move(tables.vocab);
  }
  const auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_object())
    fail(std::string(kind) + " model needs a \"vocab\" object");
  std::vector<std::pair<std::string, std::uint32_t>> out;
  out.reserve(vocab->size());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull)
      fail("model vocab ids must be unsigned 32-bit integers");
    out.emplace_back(it.key(), static_cast<std::uint32_t>(it->get<std::uint64_t>()));
  }
  return out;
}

}  // namespace vorn::text::tokenizer
