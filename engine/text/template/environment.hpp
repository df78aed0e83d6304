// The template engine's environment: syntax settings, an execution budget, filters, tests,
// global functions and values, a handler for Python-style methods, and compiled templates.
// Built once, then only read: any number of renderings may run on it at once, each with its
// own state and its own budget.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/text/template/ast.hpp"
#include "engine/text/template/lexer.hpp"
#include "engine/text/template/value.hpp"

namespace vorn::text::templates {

class Environment;
class State;

using Filter = std::function<Value(State&, const Value&, const Arguments&)>;
using Test = std::function<bool(State&, const Value&, const Arguments&)>;
using Function = std::function<Value(State&, const Arguments&)>;
// Answers value.name(arguments) for methods the engine does not define itself; nothing
// when there is no such method.
using MethodHandler =
    std::function<std::optional<Value>(State&, const Value&, std::string_view, const Arguments&)>;

// An object that templates can call (functions, macros, loop(...)).
class Callable : public Object {
 public:
  std::string_view type_name() const override { return "function"; }
  void render(std::string& out) const override;
  virtual Value call(State& state, const Arguments& arguments) const = 0;
  virtual std::string_view name() const = 0;
};

// What one rendering may use and where it stands; filters and functions receive it.
class State {
 public:
  virtual ~State() = default;
  virtual const Environment& environment() const = 0;
  // Spends n steps of the budget; throws Error (engine ran out of fuel) when none are left.
  virtual void consume(std::uint64_t n = 1) = 0;
  // Looks a variable up as the template would see it.
  virtual Value lookup(std::string_view name) const = 0;
};

class Environment {
 public:
  // An environment with the built-in filters, tests and global functions.
  Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void set_syntax(const Syntax& syntax) { syntax_ = syntax; }
  const Syntax& syntax() const { return syntax_; }
  // Steps allowed per rendering; none means unbounded.
  void set_fuel(std::optional<std::uint64_t> fuel) { fuel_ = fuel; }
  std::optional<std::uint64_t> fuel() const { return fuel_; }

  void set_method_handler(MethodHandler handler) { methods_ = std::move(handler); }
  void add_filter(std::string name, Filter filter);
  void add_test(std::string name, Test test);
  void add_function(std::string name, Function function);
  void add_global(std::string name, Value value);

  // Compiles a template; throws Error (syntax error ...) when it does not compile.
  void add_template(std::string name, std::string_view source);
  bool has_template(std::string_view name) const;

  // Renders a template with the given context (a map; other values give an empty context).
  // Throws Error: "template not found" for an unknown name, else the rendering's error.
  std::string render(std::string_view name, const Value& context) const;
  // The same, with the origins of the rendered characters.
  Traced render_traced(std::string_view name, const Value& context) const;

  const Filter* filter(std::string_view name) const;
  const Test* test(std::string_view name) const;
  const Value* global(std::string_view name) const;
  const MethodHandler& method_handler() const { return methods_; }

 private:
  Syntax syntax_;
  std::optional<std::uint64_t> fuel_;
  MethodHandler methods_;
  std::map<std::string, Filter, std::less<>> filters_;
  std::map<std::string, Test, std::less<>> tests_;
  std::map<std::string, Value, std::less<>> globals_;
  std::map<std::string, std::shared_ptr<const Program>, std::less<>> templates_;
};

// Makes a callable value from a function.
Value make_function(std::string name, Function function);

// Python's type name of a value: "str", "int", "NoneType", "list", "dict"...
std::string_view python_type(const Value& value);

// Registers the built-in filters, tests and functions (used by the constructor).
void add_builtins(Environment& environment);

}  // namespace vorn::text::templates
