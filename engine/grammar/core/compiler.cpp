#include "engine/grammar/core/compiler.hpp"

namespace vorn::grammar {
namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

GrammarCompiler::GrammarCompiler(TokenizerInfo info, int max_threads, bool cache_enabled,
                                 std::int64_t max_memory_bytes, CompileLimits limits)
    : info_(std::move(info)),
      max_threads_(max_threads < 1 ? 1 : max_threads),
      cache_enabled_(cache_enabled),
      max_memory_(max_memory_bytes),
      limits_(std::move(limits)) {
  if (!limits_.clock) limits_.clock = steady_ms;
}

CompiledGrammar GrammarCompiler::build(const Grammar& grammar) const {
  auto started = limits_.clock();
  FlattenLimits fl;
  fl.max_positions = limits_.max_grammar_elements;
  fl.max_depth = limits_.max_nesting_depth;
  auto flat = flatten(grammar, fl);
  if (limits_.clock() - started > limits_.max_compile_time.count()) {
    fail("compile time cap of " + std::to_string(limits_.max_compile_time.count()) +
         " ms reached");
  }
  auto impl = std::make_shared<CompiledGrammar::Impl>(
      CompiledGrammar::Impl{grammar, info_, std::move(flat), limits_.max_earley_set_items, 0});
  impl->memory = impl->flat.memory_bytes();
  return CompiledGrammar(std::move(impl));
}

CompiledGrammar GrammarCompiler::compile(const std::string& key,
                                         const std::function<Grammar()>& make) {
  if (cache_enabled_) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      return it->second->second;
    }
  }
  auto compiled = build(make());
  if (!cache_enabled_) return compiled;
  std::lock_guard lock(mutex_);
  if (index_.count(key) != 0) return compiled;
  auto size = static_cast<std::int64_t>(compiled.MemorySizeBytes() + key.size());
  if (max_memory_ >= 0 && size > max_memory_) return compiled;
  lru_.emplace_back(key, compiled);
  index_[key] = std::prev(lru_.end());
  cached_bytes_ += size;
  while (max_memory_ >= 0 && cached_bytes_ > max_memory_ && !lru_.empty()) {
    auto& front = lru_.front();
    cached_bytes_ -= static_cast<std::int64_t>(front.second.MemorySizeBytes() + front.first.size());
    index_.erase(front.first);
    lru_.pop_front();
  }
  return compiled;
}

CompiledGrammar GrammarCompiler::CompileGrammar(const Grammar& grammar) {
  return compile("ebnf:" + grammar.ToString(), [&] { return grammar; });
}

CompiledGrammar GrammarCompiler::CompileStructuralTag(const std::string& structural_tag_json) {
  return compile("tag:" + structural_tag_json, [&] {
    auto g = Grammar::FromStructuralTag(structural_tag_json);
    if (auto* e = std::get_if<InvalidStructuralTagError>(&g)) throw *e;
    return std::get<Grammar>(std::move(g));
  });
}

CompiledGrammar GrammarCompiler::CompileJSONSchema(const std::string& schema, bool any_whitespace,
                                                   std::optional<int> indent, bool strict_mode,
                                                   std::optional<int> max_whitespace_cnt) {
  std::string key = "schema:" + std::to_string(any_whitespace) + ":" +
                    (indent ? std::to_string(*indent) : "-") + ":" + std::to_string(strict_mode) + ":" +
                    (max_whitespace_cnt ? std::to_string(*max_whitespace_cnt) : "-") + ":" + schema;
  return compile(key, [&] {
    return Grammar::FromJSONSchema(schema, any_whitespace, indent, std::nullopt, strict_mode, max_whitespace_cnt);
  });
}

void GrammarCompiler::ClearCache() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
  cached_bytes_ = 0;
}

std::int64_t GrammarCompiler::GetCacheSizeBytes() const {
  std::lock_guard lock(mutex_);
  return cached_bytes_;
}

}  // namespace vorn::grammar
