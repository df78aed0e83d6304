#include "engine/grammar/grammar_set.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files/read.hpp"
#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/free_later.hpp"
#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/numbers.hpp"
#include "engine/grammar/xml/xml_converter.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine {
namespace {

constexpr const char* kTypeMessage = "grammar type must be json_object, json_schema or tool_calls";
constexpr const char* kToolChoiceMessage = "tool_choice must be auto, required or a function among the tools";
constexpr std::size_t kMaxToolName = 256;
// Tools from which a list counts as large (see free_later.hpp).
constexpr std::size_t kLargeToolList = 256;
constexpr std::uint64_t kModelFileCap = 64ULL << 20;
// The library's text for a state that no token of the vocabulary can continue.
constexpr std::string_view kNoTokenFollows = "grammar: no token can follow in this state";

// The one error helper of the grammar set.
[[noreturn]] void refuse(const std::string& message) { throw GrammarError(message); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An empty object with room for `members`: the ordered map copies its members when it
// grows (their keys are const), which costs the whole tool list once it holds it.
Json object_of(std::size_t members) {
  Json out = Json::object();
  out.get_ptr<Json::object_t*>()->reserve(members);
  return out;
}

// A name the call parser reads back unchanged: it stops at '>', refuses '<' and line feeds,
// trims blanks and gives up after 256 bytes.
void check_tool_name(const std::string& name) {
  bool readable = name.size() <= kMaxToolName && name.find_first_of("<>\n") == std::string::npos &&
                  (name.empty() || (!blank(name.front()) && !blank(name.back())));
  if (!readable) refuse("tool name " + dump_json(Json(name)) + " cannot be read back from a call");
}

bool thinks(const Json& grammar) {
  if (!grammar.contains("thinking")) return false;
  const auto& v = grammar["thinking"];
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (is_big_integer(v)) return true;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_object() || v.is_array()) return !v.empty();
  return true;
}

// JSON text written in pieces of about a megabyte and joined at the end under the compile
// budget: one string grown to hundreds of megabytes (a long tool list) moves all it holds at
// each growth, for a good part of a second that no check would interrupt.
class PieceText {
 public:
  std::string& open() { return open_; }
  void seal_if_full() {
    if (open_.size() < kPiece) return;
    done_.push_back(std::move(open_));
    open_ = std::string();
  }
  std::string join() {
    std::size_t total = open_.size();
    for (const auto& p : done_) total += p.size();
    std::string out;
    out.reserve(total);
    for (auto& p : done_) {
      grammar::append_checked(out, p);
      p = std::string();
    }
    grammar::append_checked(out, open_);
    return out;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::string> done_;
  std::string open_;
};

// The engine's JSON text of `value`, with the compile budget checked between the members of
// its upper levels (the text of a long tool list takes seconds of its own); below them each
// member is written whole. A top-level member named `skip` is left out.
void dump_checked(const Json& value, PieceText& out, int depth = 0, std::string_view skip = {}) {
  constexpr int kCheckedLevels = 6;
  if ((!value.is_object() && !value.is_array()) || depth >= kCheckedLevels) {
    out.open() += dump_json(value);
    return;
  }
  bool first = true;
  auto comma = [&] {
    grammar::CompileBudget::check_current();
    out.seal_if_full();
    if (!first) out.open() += ',';
    first = false;
  };
  if (value.is_array()) {
    out.open() += '[';
    for (const auto& member : value) {
      comma();
      dump_checked(member, out, depth + 1);
    }
    out.open() += ']';
    return;
  }
  out.open() += '{';
  for (const auto& [k, member] : *value.get_ptr<const Json::object_t*>()) {
    if (!skip.empty() && k == skip) continue;
    comma();
    out.open() += dump_json(Json(k));
    out.open() += ':';
    dump_checked(member, out, depth + 1);
  }
  out.open() += '}';
}

std::string dump_checked(const Json& value, std::string_view skip = {}) {
  PieceText out;
  dump_checked(value, out, 0, skip);
  return out.join();
}

grammar::Grammar answer_grammar(const Json& g) {
  const Json type = g.is_object() && g.contains("type") ? g["type"] : Json();
  if (type == "json_object") {
    return grammar::Grammar::FromJSONSchema(R"({"type":"object"})", true, std::nullopt, std::nullopt, false, 20);
  }
  if (type == "json_schema") {
    if (!g.contains("schema") || (!g["schema"].is_object() && !g["schema"].is_boolean())) {
      refuse("a json_schema grammar needs its schema object");
    }
    const Json& schema = g["schema"];
    check_grammar_numbers(schema);
    std::string text = dump_checked(schema);
    const grammar::FreeOnExit later(text, text.size() >= grammar::kLargeText);
    return grammar::Grammar::FromJSONSchema(text, false, std::nullopt, std::nullopt, true, std::nullopt);
  }
  refuse("an answer grammar must be json_object or json_schema");
}

class LibraryMatcher : public Matcher {
 public:
  LibraryMatcher(const grammar::CompiledGrammar& compiled, bool active, std::optional<std::int64_t> think_end)
      : matcher_(compiled, std::nullopt, false, -1),
        vocab_size_(compiled.GetTokenizerInfo().GetVocabSize()),
        mask_((static_cast<std::size_t>(vocab_size_) + 31) / 32, 0U),
        active_(active),
        think_end_(think_end) {}

  std::span<const std::uint32_t> mask() override {
    if (!active_ || matcher_.IsTerminated()) return {};
    try {
      matcher_.FillNextTokenBitmask(mask_.data(), mask_.size());
    } catch (const grammar::FatalError& e) {
      // Only an empty mask is the vocabulary's fault; a cap or any other failure keeps its
      // own words.
      if (std::string_view(e.what()) == kNoTokenFollows) {
        throw GrammarError(std::string("the grammar allows no token of the vocabulary here: ") + e.what());
      }
      throw GrammarError(e.what());
    }
    return {mask_.data(), mask_.size()};
  }

  bool accept(std::int64_t token) override {
    if (!active_) {
      if (think_end_ && token == *think_end_) active_ = true;
      return true;
    }
    if (matcher_.IsTerminated()) return true;
    if (static_cast<std::uint64_t>(token) >= (1ULL << 31) || token >= vocab_size_) return false;
    try {
      return matcher_.AcceptToken(static_cast<std::int32_t>(token));
    } catch (const grammar::FatalError& e) {
      throw GrammarError(e.what());  // a cap reached while the token is parsed
    }
  }

  bool active() const override { return active_; }
  std::optional<std::int64_t> think_end() const override { return think_end_; }

 private:
  grammar::GrammarMatcher matcher_;
  std::int64_t vocab_size_;
  std::vector<std::uint32_t> mask_;
  bool active_;
  std::optional<std::int64_t> think_end_;
};

}  // namespace

struct GrammarSet::Impl {
  GrammarSetModel model;
  std::mutex mutex;
  std::unique_ptr<grammar::GrammarCompiler> compiler;
  std::list<std::pair<std::string, grammar::CompiledGrammar>> cache;  // least recent first
  std::size_t compilations = 0;

  grammar::CompiledGrammar compiled(const Json& g) {
    // Describing the vocabulary happens once and does not depend on the request: it stays
    // outside the budget.
    if (!compiler) {
      auto bytes = model.compiler_cache_bytes < 0 ? kCompilerCacheBytes : model.compiler_cache_bytes;
      grammar::CompileLimits limits;
      limits.max_compile_time = model.compile_cap;
      limits.clock = model.clock;
      if (model.fill_step_cap) {
        limits.max_fill_steps = *model.fill_step_cap;
        limits.max_probe_steps = 0;
      }
      compiler = std::make_unique<grammar::GrammarCompiler>(model.tokenizer(), 8, true, bytes, limits);
    }
    // The tool tag, the key and the conversions run before the compiler's own budget
    // starts: one budget of the same cap covers them all.
    const bool schema = g.is_object() && g.contains("type") && g["type"] != "tool_calls";
    const grammar::CompileBudget budget(
        model.compile_cap, model.clock, grammar::CompileLimits{}.max_compile_work,
        schema ? grammar::kSimplifySchema : grammar::kSimplifyGrammar);
    if (!g.is_object()) refuse(kTypeMessage);
    const Json type = g.contains("type") ? g["type"] : Json();
    const bool tools = type == "tool_calls";
    if (!tools && type != "json_object" && type != "json_schema") refuse(kTypeMessage);
    // What is made of a long tool list is freed off the request's thread.
    bool large = tools && g.contains("tools") && g["tools"].is_array() && g["tools"].size() >= kLargeToolList;
    // A tool list is keyed by the text of its tag and answer alone: no copy of the
    // request's (maybe very long) list. The tag's text is written once.
    const Json none;
    const Json& answer = tools && g.contains("answer") ? g["answer"] : none;
    std::string tag;
    grammar::FreeOnExit later_tag(tag, large);
    std::string text;
    if (tools) {
      Json made_tag = GrammarSet::tool_tag(g);
      const grammar::FreeOnExit later_made_tag(made_tag, large);
      tag = dump_checked(made_tag);
      const auto answer_text = dump_checked(answer);
      text.reserve(answer_text.size() + tag.size() + 12);
      text += "tool_calls\n";
      text += answer_text;
      text += '\n';
      grammar::append_checked(text, tag);
    } else {
      // Every member but "thinking", which only delays the grammar.
      text = dump_checked(g, "thinking");
    }
    // A schema object is known to be large by its text.
    large = large || text.size() >= grammar::kLargeText;
    later_tag.set_large(large);
    const grammar::FreeOnExit later_text(text, large);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first != text) continue;
      if (std::next(it) != cache.end()) cache.splice(cache.end(), cache, it);
      return cache.back().second;
    }
    auto made = tools ? compile_tools(tag, answer) : compiler->CompileGrammar(answer_grammar(g));
    ++compilations;
    cache.emplace_back(text, made);
    while (cache.size() > model.capacity) cache.pop_front();
    return made;
  }

  grammar::CompiledGrammar compile_tools(const std::string& tag, const Json& answer) {
    if (answer.is_null()) return compiler->CompileStructuralTag(tag);
    auto parsed = grammar::Grammar::FromStructuralTag(tag);
    if (auto* error = std::get_if<grammar::InvalidStructuralTagError>(&parsed)) refuse(error->what());
    auto both = grammar::Grammar::Union({std::get<grammar::Grammar>(parsed), answer_grammar(answer)});
    return compiler->CompileGrammar(both);
  }
};

GrammarSet::GrammarSet(GrammarSetModel model) : impl_(std::make_unique<Impl>()) {
  grammar::register_xml_styles();
  impl_->model = std::move(model);
}

GrammarSet::~GrammarSet() = default;

std::unique_ptr<Matcher> GrammarSet::matcher(const Json& grammar) {
  try {
    std::lock_guard lock(impl_->mutex);
    auto compiled = impl_->compiled(grammar);
    const bool active = !thinks(grammar) || !impl_->model.think_end;
    return std::make_unique<LibraryMatcher>(compiled, active, impl_->model.think_end);
  } catch (const std::exception& e) {
    throw GrammarError(std::string("the grammar does not compile: ") + e.what());
  }
}

Json GrammarSet::tool_tag(const Json& grammar) {
  const Json& tools = grammar.at("tools");
  const Json choice = grammar.contains("tool_choice") ? grammar["tool_choice"] : Json("auto");
  if (!tools.is_array() || tools.empty()) refuse("a tool_calls grammar needs its tools");
  const bool named = choice.is_object() && choice.contains("type") && choice["type"] == "function" &&
                     choice.contains("function") && choice["function"].is_object();
  if (!named && choice != "auto" && choice != "required") refuse(kToolChoiceMessage);
  const Json wanted = named && choice["function"].contains("name") ? choice["function"]["name"] : Json();
  // The tag of a long list is freed off this thread when the time cap stops it.
  const bool large = tools.size() >= kLargeToolList;
  Json tags = Json::array();
  const grammar::FreeOnExit later_tags(tags, large);
  for (const auto& tool : tools) {
    grammar::CompileBudget::check_current();
    if (!tool.is_object() || !tool.contains("type") || tool["type"] != "function") continue;
    const Json& function = tool.at("function");
    const Json& name = function.at("name");
    const auto text = name.get<std::string>();
    if (named && name != wanted) continue;
    check_tool_name(text);
    const bool free = !function.contains("parameters") || function["parameters"].is_null() ||
                      (function.contains("strict") && function["strict"] == false);
    Json content = object_of(6);
    content["type"] = "json_schema";
    content["json_schema"] = free ? Json(true) : function["parameters"];
    check_grammar_numbers(content["json_schema"]);
    content["style"] = "qwen_xml";
    content["any_order"] = false;
    content["max_whitespace_cnt"] = nullptr;
    content["excludes"] = Json::array();
    Json tag = object_of(4);
    tag["type"] = "tag";
    tag["begin"] = "<tool_call>\n<function=" + text + ">\n";
    tag["content"] = std::move(content);
    tag["end"] = "\n</function>\n</tool_call>";
    tags.push_back(std::move(tag));
  }
  Json format;
  const grammar::FreeOnExit later_format(format, large);
  if (named) {
    if (tags.empty()) refuse(kToolChoiceMessage);
    format = tags[0];
  } else if (tags.empty()) {
    if (choice == "required") refuse("required tool choice needs a function");
    format = Json::object();
    format["type"] = "any_text";
    format["excludes"] = Json::array({"<think>", "</think>"});
    format["max_tokens"] = nullptr;
    format["max_chars"] = nullptr;
  } else {
    format = object_of(6);
    format["type"] = "triggered_tags";
    format["triggers"] = Json::array({"<tool_call>\n<function="});
    format["tags"] = std::move(tags);
    format["at_least_one"] = choice == "required" || grammar.contains("answer");
    format["stop_after_first"] = grammar.contains("parallel_tool_calls") && grammar["parallel_tool_calls"] == false;
    format["excludes"] = Json::array({"<think>", "</think>"});
  }
  Json out = Json::object();
  out["type"] = "structural_tag";
  out["format"] = std::move(format);
  return out;
}

std::size_t GrammarSet::compilations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->compilations;
}

std::size_t GrammarSet::cached() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cache.size();
}

std::int64_t GrammarSet::compiler_cache_bytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->compiler ? impl_->compiler->GetCacheSizeBytes() : 0;
}

grammar::TokenizerInfo grammar_tokenizer(const std::vector<std::string>& vocabulary,
                                         const std::string& tokenizer_json, std::int32_t vocab_size,
                                         const std::vector<std::int32_t>& stop_ids,
                                         const std::vector<std::int32_t>& special_ids) {
  const auto kind = grammar::vocab_type_of(tokenizer_json);
  const auto size = std::max<std::int32_t>(vocab_size, static_cast<std::int32_t>(vocabulary.size()));
  std::vector<std::int32_t> specials;
  for (auto id : special_ids) {
    if (std::find(stop_ids.begin(), stop_ids.end(), id) == stop_ids.end()) specials.push_back(id);
  }
  return grammar::TokenizerInfo(vocabulary, kind, size, stop_ids, false, specials);
}

std::unique_ptr<GrammarSet> make_grammar_set(const Text& text, const std::filesystem::path& model,
                                             std::size_t capacity) {
  const bool file = std::filesystem::is_regular_file(model);
  const auto folder = file ? model.parent_path() : model;
  const auto tokenizer_path = file ? model : folder / "tokenizer.json";
  std::int32_t logits = 0;
  const auto config = folder / "config.json";
  if (std::filesystem::exists(config)) {
    auto cfg = parse_json(files::read_regular(config, kModelFileCap));
    const Json* section = &cfg;
    if (!cfg.contains("vocab_size") && cfg.contains("text_config")) section = &cfg["text_config"];
    if (section->contains("vocab_size") && (*section)["vocab_size"].is_number_integer()) {
      logits = (*section)["vocab_size"].get<std::int32_t>();
    }
  }
  GrammarSetModel m;
  m.capacity = capacity;
  m.think_end = text.token_id("</think>");
  m.tokenizer = [&text, tokenizer_path, logits] {
    auto meta = text.metadata();
    std::vector<std::int32_t> stops;
    for (const auto& id : meta.at("stop_ids")) stops.push_back(id.get<std::int32_t>());
    std::vector<std::int32_t> specials;
    for (const auto& token : text.special_tokens()) {
      if (auto id = text.token_id(token)) specials.push_back(static_cast<std::int32_t>(*id));
    }
    auto size = std::max(logits, meta.at("vocab_size").get<std::int32_t>());
    return grammar_tokenizer(text.vocabulary(), files::read_regular(tokenizer_path, kModelFileCap), size, stops,
                             specials);
  };
  return std::make_unique<GrammarSet>(std::move(m));
}

}  // namespace vorn::engine
