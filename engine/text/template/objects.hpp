// Objects the engine itself creates while rendering: the loop variable and namespaces.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/text/template/environment.hpp"

namespace vorn::text::templates {

// Where a for loop stands; shared between the loop and its loop variable.
struct LoopState {
  std::vector<Value> items;
  std::size_t index = 0;
  std::size_t depth = 0;
  std::function<Value(const Value&)> recurse;  // set for recursive loops
  std::optional<Value> last_changed;
};

// The loop variable: index, index0, revindex, revindex0, first, last, length, previtem,
// nextitem, depth, depth0, cycle(...) and changed(...); called for recursive loops.
class LoopObject final : public Callable {
 public:
  explicit LoopObject(std::shared_ptr<LoopState> state) : state_(std::move(state)) {}

  std::string_view type_name() const override { return "LoopContext"; }
  std::string_view name() const override { return "loop"; }
  void render(std::string& out) const override;
  Value attribute(std::string_view name) const override;
  Value call(State& state, const Arguments& arguments) const override;

 private:
  std::shared_ptr<LoopState> state_;
};

// namespace(...): the one value a template may change in place ({% set ns.x = ... %}), so
// that loops can carry results out of their scope. It belongs to one rendering.
class Namespace final : public Object {
 public:
  std::string_view type_name() const override { return "Namespace"; }
  void render(std::string& out) const override;
  Value attribute(std::string_view name) const override;
  void set(const std::string& name, Value value) const;

 private:
  mutable Map members_;
};

}  // namespace vorn::text::templates
