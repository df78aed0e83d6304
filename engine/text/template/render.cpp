// Runs a compiled template: statements write to an output string, expressions evaluate to
// values with Python semantics. Every statement, expression and loop pass spends one step of
// the rendering's budget.
#include "engine/text/template/render.hpp"

#include <algorithm>
#include <cmath>

#include "engine/text/template/error.hpp"
#include "engine/text/template/objects.hpp"
#include "engine/text/template/operators.hpp"

namespace vorn::text::templates {
namespace {

enum class Flow { Normal, Break, Continue };

// Text being rendered, with the origins of its characters.
struct Output {
  std::string text;
  Origins origins;

  void write_template_text(std::string_view t) {
    text += t;
    check_text_size(text.size());
  }
  // A value as the template prints it; its characters keep their origins (a container's
  // printed contents and an object's text take their strictest origin).
  void write(const Value& v) {
    const std::size_t start = text.size();
    v.render(text);
    check_text_size(text.size());
    if (const Origins* known = v.origins()) {
      origins.append(*known, start);
    } else {
      origins.append(start, text.size(), v.strictest_origin());
    }
  }
  Value take(bool safe) { return Value::traced_string(std::move(text), std::move(origins), safe); }
};

class Renderer;

using Scope = std::unordered_map<std::string, Value>;
using ScopePtr = std::shared_ptr<Scope>;

// A macro or a call block's caller: a body with parameters, called with a fresh scope over the
// template's own and the scopes it was defined in (a loop body, an enclosing macro call),
// which it sees as they stand when it runs. It holds those scopes weakly: a macro is stored
// in the very scope it captures, and a scope that has ended is simply no longer seen.
class Macro final : public Callable {
 public:
  Macro(std::string name, const Node* definition, std::shared_ptr<const Program> program,
        std::vector<std::weak_ptr<Scope>> captured)
      : name_(std::move(name)),
        definition_(definition),
        program_(std::move(program)),
        captured_(std::move(captured)) {}

  Value call(State& state, const Arguments& arguments) const override;
  std::string_view name() const override { return name_; }
  void render(std::string& out) const override { out += "<macro " + name_ + ">"; }

 private:
  std::string name_;
  const Node* definition_;  // the macro or call block: parameters, body, names it uses
  std::shared_ptr<const Program> program_;  // keeps the tree alive
  std::vector<std::weak_ptr<Scope>> captured_;
};

class Renderer final : public State {
 public:
  Renderer(const Environment& environment, std::shared_ptr<const Program> program,
           const Value& context)
      : environment_(environment), program_(std::move(program)), fuel_(environment.fuel()) {
    scopes_.push_back(std::make_shared<Scope>());
    for (const auto& [key, value] : context.as_map().entries()) {
      if (key.is_string()) (*scopes_.back())[key.as_string()] = value;
    }
  }

  const Environment& environment() const override { return environment_; }

  void consume(std::uint64_t n) override {
    if (!fuel_) return;
    if (*fuel_ < n) {
      *fuel_ = 0;
      throw Error(ErrorKind::OutOfFuel);
    }
    *fuel_ -= n;
  }

  Value lookup(std::string_view name) const override {
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      const auto found = (*scope)->find(std::string(name));
      if (found != (*scope)->end()) return found->second;
    }
    if (const Value* global = environment_.global(name)) return *global;
    return Value();
  }

  Output run() {
    Output out;
    render_body(program_->body, out);
    return out;
  }

  // The scopes a macro defined now sees besides the root: all those open here.
  std::vector<std::weak_ptr<Scope>> capture() const {
    return {scopes_.begin() + 1, scopes_.end()};
  }

  // Calls a macro body with its arguments bound in a scope over the template's root scope and
  // the scopes the macro was defined in. Arguments beyond the parameters are taken, as
  // varargs and kwargs, only by a body that names them; a caller only by one that names caller.
  Value call_macro(const Macro& macro, const Node& definition, const Arguments& arguments,
                   const std::vector<std::weak_ptr<Scope>>& captured) {
    const CallDepth depth(*this);
    std::vector<ScopePtr> saved;
    saved.swap(scopes_);
    scopes_.push_back(saved.front());
    for (const auto& scope : captured)
      if (ScopePtr alive = scope.lock()) scopes_.push_back(std::move(alive));
    scopes_.push_back(std::make_shared<Scope>());
    struct Restore {
      Renderer& r;
      std::vector<ScopePtr>& saved;
      ~Restore() { r.scopes_.swap(saved); }
    } restore{*this, saved};
    Scope& locals = *scopes_.back();
    const std::vector<Parameter>& parameters = definition.parameters;
    const std::string who = "macro " + std::string(macro.name());
    if (arguments.positional.size() > parameters.size() && !(definition.uses & kUsesVarargs)) {
      throw Error(ErrorKind::TooManyArguments,
                  who + " takes " + std::to_string(parameters.size()) + " arguments");
    }
    std::vector<bool> bound(parameters.size(), false);
    std::vector<Value> extra;
    for (std::size_t i = 0; i < arguments.positional.size(); ++i) {
      if (i >= parameters.size()) {
        extra.push_back(arguments.positional[i]);
        continue;
      }
      locals[parameters[i].name] = arguments.positional[i];
      bound[i] = true;
    }
    Map extra_keywords;
    for (const auto& [key, value] : arguments.keywords) {
      const auto parameter =
          std::find_if(parameters.begin(), parameters.end(),
                       [&key](const Parameter& p) { return p.name == key; });
      if (parameter != parameters.end()) {
        const auto i = static_cast<std::size_t>(parameter - parameters.begin());
        if (bound[i])
          throw Error(ErrorKind::TooManyArguments,
                      who + " got multiple values for argument " + key);
        locals[key] = value;
        bound[i] = true;
      } else if (key == "caller" && (definition.uses & kUsesCaller)) {
        locals["caller"] = value;
      } else if (definition.uses & kUsesKwargs) {
        extra_keywords.insert(Value(key), value);
      } else {
        throw Error(ErrorKind::TooManyArguments, who + " takes no keyword argument " + key);
      }
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (bound[i]) continue;
      locals[parameters[i].name] =
          parameters[i].default_value ? eval(*parameters[i].default_value) : Value();
    }
    locals["varargs"] = Value::tuple(std::move(extra));
    locals["kwargs"] = Value::map(std::move(extra_keywords));
    Output out;
    render_body(definition.body, out);
    return out.take(true);
  }

  // Renders the body of a recursive loop again over new items, one level deeper.
  Value recurse(const Node& node, const Value& items, std::size_t depth) {
    const CallDepth guard(*this);
    Output out;
    loop(node, items, depth, out);
    return out.take(true);
  }

 private:
  // Macros and recursive loops may nest only so deep, so that a template recursing without
  // end stops with an error long before the stack runs out.
  static constexpr int kMaxCallDepth = 500;
  struct CallDepth {
    Renderer& renderer;
    explicit CallDepth(Renderer& r) : renderer(r) {
      if (++renderer.call_depth_ > kMaxCallDepth) {
        --renderer.call_depth_;
        throw Error(ErrorKind::InvalidOperation, "recursion limit exceeded");
      }
    }
    ~CallDepth() { --renderer.call_depth_; }
  };
  int call_depth_ = 0;

  // ---- statements ----

  Flow render_body(const Body& body, Output& out) {
    for (const NodePtr& node : body) {
      const Flow flow = render_node(*node, out);
      if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
  }

  Flow render_node(const Node& node, Output& out) {
    consume(1);
    switch (node.type) {
      case NodeType::Text:
        out.write_template_text(node.text);
        return Flow::Normal;
      case NodeType::Output:
        out.write(eval(*node.expr));
        return Flow::Normal;
      case NodeType::If:
        for (const auto& [condition, body] : node.branches) {
          if (eval(*condition).truthy()) return render_body(body, out);
        }
        return render_body(node.else_body, out);
      case NodeType::For:
        loop(node, eval(*node.expr), 0, out);
        return Flow::Normal;
      case NodeType::Set:
        assign(*node.target, eval(*node.expr));
        return Flow::Normal;
      case NodeType::SetBlock: {
        Output captured;
        with_scope([&] { render_body(node.body, captured); });
        Value value = captured.take(true);
        if (node.filter) value = apply_filters(*node.filter, std::move(value));
        assign(*node.target, value);
        return Flow::Normal;
      }
      case NodeType::Macro:
        (*scopes_.back())[node.name] = Value::object(
            std::make_shared<Macro>(node.name, &node, program_, capture()));
        return Flow::Normal;
      case NodeType::CallBlock:
        call_block(node, out);
        return Flow::Normal;
      case NodeType::FilterBlock: {
        Output captured;
        with_scope([&] { render_body(node.body, captured); });
        out.write(apply_filters(*node.filter, captured.take(true)));
        return Flow::Normal;
      }
      case NodeType::With: {
        std::vector<std::pair<const Expr*, Value>> values;
        for (const auto& [target, expr] : node.assignments)
          values.emplace_back(target.get(), eval(*expr));
        Flow flow = Flow::Normal;
        with_scope([&] {
          for (auto& [target, value] : values) assign(*target, value);
          flow = render_body(node.body, out);
        });
        return flow;
      }
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::Do:
        eval(*node.expr);
        return Flow::Normal;
    }
    return Flow::Normal;
  }

  template <typename F>
  void with_scope(F&& f) {
    scopes_.push_back(std::make_shared<Scope>());
    struct Pop {
      std::vector<ScopePtr>& scopes;
      ~Pop() { scopes.pop_back(); }
    } pop{scopes_};
    f();
  }

  void loop(const Node& node, const Value& iterable, std::size_t depth, Output& out) {
    auto items = iterated(iterable);
    if (!items) {
      throw Error(ErrorKind::InvalidOperation,
                  "'" + std::string(python_type(iterable)) + "' object is not iterable");
    }
    if (node.condition) {
      std::vector<Value> kept;
      with_scope([&] {
        for (const Value& item : *items) {
          consume(1);
          assign(*node.target, item);
          if (eval(*node.condition).truthy()) kept.push_back(item);
        }
      });
      items = std::move(kept);
    }
    if (items->empty()) {
      render_body(node.else_body, out);
      return;
    }
    auto state = std::make_shared<LoopState>();
    state->items = std::move(*items);
    state->depth = depth;
    if (node.recursive) {
      state->recurse = [this, &node, depth](const Value& children) {
        return recurse(node, children, depth + 1);
      };
    }
    const Value loop_value = Value::object(std::make_shared<LoopObject>(state));
    // The loop's state may hold the loop variable itself (loop.changed(loop)); clearing it when
    // the loop ends, however it ends, breaks that cycle.
    struct Clear {
      LoopState& state;
      ~Clear() {
        state.recurse = nullptr;
        state.last_changed.reset();
      }
    } clear{*state};
    with_scope([&] {
      for (state->index = 0; state->index < state->items.size(); ++state->index) {
        consume(1);
        assign(*node.target, state->items[state->index]);
        (*scopes_.back())["loop"] = loop_value;
        if (render_body(node.body, out) == Flow::Break) break;
      }
    });
  }

  void call_block(const Node& node, Output& out) {
    const Expr& call = *node.expr;
    auto caller =
        std::make_shared<Macro>("caller", &node, program_, capture());
    Arguments arguments = evaluate_arguments(call);
    arguments.keywords.emplace_back("caller", Value::object(caller));
    out.write(invoke(*call.children[0], arguments));
  }

  void assign(const Expr& target, const Value& value) {
    switch (target.type) {
      case ExprType::Name:
        (*scopes_.back())[target.name] = value;
        return;
      case ExprType::Attribute: {
        const Value holder = eval(*target.children[0]);
        const auto* ns =
            holder.is_object() ? dynamic_cast<const Namespace*>(holder.as_object().get()) : nullptr;
        if (ns == nullptr) {
          throw Error(ErrorKind::InvalidOperation, "can only assign to attributes of a namespace");
        }
        ns->set(target.name, value);
        return;
      }
      case ExprType::Tuple: {
        const auto items = iterated(value);
        if (!items || items->size() != target.children.size()) {
          throw Error(ErrorKind::CannotUnpack,
                      "expected " + std::to_string(target.children.size()) + " values to unpack");
        }
        for (std::size_t i = 0; i < items->size(); ++i) assign(*target.children[i], (*items)[i]);
        return;
      }
      default:
        throw Error(ErrorKind::InvalidOperation, "cannot assign to this expression");
    }
  }

  // ---- expressions ----

  Arguments evaluate_arguments(const Expr& call, std::size_t first = 1) {
    Arguments arguments;
    for (std::size_t i = first; i < call.children.size(); ++i) {
      arguments.positional.push_back(eval(*call.children[i]));
    }
    for (const auto& [key, expr] : call.keywords) arguments.keywords.emplace_back(key, eval(*expr));
    return arguments;
  }

  Value apply_filters(const Expr& chain, Value input) {
    // The chain was parsed over a placeholder literal; walk down to it.
    if (chain.type != ExprType::Filter) return input;
    Value inner = apply_filters(*chain.children[0], std::move(input));
    return run_filter(chain, inner);
  }

  // Work that grows with a value's size costs steps in proportion, so that a loop over a
  // cheap-looking operation on a large value still meets the budget.
  void charge(const Value& value) {
    switch (value.kind()) {
      case Kind::String:
        consume(1 + value.as_string().size() / 16);
        return;
      case Kind::List:
        consume(1 + value.as_list().size() / 2);
        return;
      case Kind::Map:
        consume(1 + value.as_map().size() / 2);
        return;
      default:
        return;
    }
  }

  // The strictest origin among an operation's inputs.
  static Origin strictest(const Value& input, const Arguments& arguments) {
    Origin o = input.strictest_origin();
    for (const Value& v : arguments.positional) o = std::max(o, v.strictest_origin());
    for (const auto& [key, v] : arguments.keywords) o = std::max(o, v.strictest_origin());
    return o;
  }
  // An operation's result: strings it made (of unknown origin) take the strictest origin
  // of its inputs for all their characters.
  static Value traced(Value result, Origin inputs) { return result.traced(inputs); }

  // Iteration that makes strings (the characters of a string) gives them its origin.
  static std::optional<std::vector<Value>> iterated(const Value& iterable) {
    auto items = iterable.iterate();
    if (items && iterable.is_string()) {
      const Origin o = iterable.strictest_origin();
      for (Value& item : *items) item = item.traced(o);
    }
    return items;
  }

  Value run_filter(const Expr& expr, const Value& input) {
    charge(input);
    const Filter* filter = environment_.filter(expr.name);
    if (filter == nullptr)
      throw Error(ErrorKind::UnknownFilter, "filter " + expr.name + " is unknown");
    const Arguments arguments = evaluate_arguments(expr);
    return traced((*filter)(*this, input, arguments), strictest(input, arguments));
  }

  Value invoke(const Expr& callee, const Arguments& arguments) {
    if (callee.type == ExprType::Attribute) {
      const Value self = eval(*callee.children[0]);
      return call_method(self, callee.name, arguments);
    }
    const Value function = eval(callee);
    if (function.is_undefined() && callee.type == ExprType::Name) {
      throw Error(ErrorKind::UnknownFunction, callee.name + " is unknown");
    }
    return call_value(function, arguments);
  }

  Value call_value(const Value& function, const Arguments& arguments) {
    const auto* callable =
        function.is_object() ? dynamic_cast<const Callable*>(function.as_object().get()) : nullptr;
    if (callable == nullptr) {
      throw Error(ErrorKind::InvalidOperation,
                  "'" + std::string(python_type(function)) + "' object is not callable");
    }
    return traced(callable->call(*this, arguments), strictest(Value(), arguments));
  }

  Value call_method(const Value& self, const std::string& name, const Arguments& arguments) {
    charge(self);
    if (self.is_undefined())
      throw Error(ErrorKind::UndefinedError,
                  "cannot call method " + name + " of an undefined value");
    // A callable member of the value itself comes first (a macro stored in a map, loop.cycle).
    const Value member = self.is_map() || self.is_object() ? self.attribute(name) : Value();
    if (member.is_object() && dynamic_cast<const Callable*>(member.as_object().get()) != nullptr) {
      return call_value(member, arguments);
    }
    if (const auto& handler = environment_.method_handler()) {
      if (auto result = handler(*this, self, name, arguments))
        return traced(std::move(*result), strictest(self, arguments));
    }
    throw Error(ErrorKind::UnknownMethod,
                std::string(python_type(self)) + " has no method named " + name);
  }

  // Joining two texts (`~`, or `+` of two strings) keeps each side's origins where it
  // stands; any other operation gives what it made the strictest origin of both sides.
  static Value joined(const std::string& op, const Value& left, const Value& right,
                      Value result) {
    if (!result.is_string() || !result.has_untraced()) return result;
    const bool join = op == "~" || (op == "+" && left.is_string() && right.is_string());
    if (!join) return result.traced(std::max(left.strictest_origin(), right.strictest_origin()));
    Origins origins;
    const std::size_t left_size = text_of(left, origins, 0);
    text_of(right, origins, left_size);
    return Value::traced_string(result.as_string(), std::move(origins), result.is_safe());
  }
  // The printed size of one side of a join, its origins appended at `offset`.
  static std::size_t text_of(const Value& v, Origins& origins, std::size_t offset) {
    if (v.is_string()) {
      const std::size_t size = v.as_string().size();
      if (const Origins* known = v.origins()) {
        origins.append(*known, offset);
      } else {
        origins.append(offset, offset + size, Origin::Outside);
      }
      return size;
    }
    const std::size_t size = v.render().size();
    origins.append(offset, offset + size, v.strictest_origin());
    return size;
  }

  Value eval(const Expr& expr) {
    consume(1);
    switch (expr.type) {
      case ExprType::Literal:
        return expr.value;
      case ExprType::Name:
        return lookup(expr.name);
      case ExprType::List:
      case ExprType::Tuple: {
        std::vector<Value> items;
        items.reserve(expr.children.size());
        for (const auto& child : expr.children) items.push_back(eval(*child));
        return expr.type == ExprType::Tuple ? Value::tuple(std::move(items))
                                            : Value::list(std::move(items));
      }
      case ExprType::Dict: {
        Map map;
        for (std::size_t i = 0; i + 1 < expr.children.size(); i += 2) {
          Value key = eval(*expr.children[i]);
          map.insert(std::move(key), eval(*expr.children[i + 1]));
        }
        return Value::map(std::move(map));
      }
      case ExprType::Attribute: {
        const Value holder = eval(*expr.children[0]);
        if (holder.is_undefined()) {
          throw Error(ErrorKind::UndefinedError,
                      "cannot look up attribute " + expr.name + " of an undefined value");
        }
        return holder.attribute(expr.name);
      }
      case ExprType::Item: {
        const Value holder = eval(*expr.children[0]);
        const Value key = eval(*expr.children[1]);
        if (holder.is_undefined()) {
          throw Error(ErrorKind::UndefinedError, "cannot look up an item of an undefined value");
        }
        Value found = holder.item(key);
        if (found.is_undefined() && holder.is_object() && key.is_string()) {
          found = holder.attribute(key.as_string());
        }
        // A string's character is a new string; a container's item keeps its own origins.
        return holder.is_string() ? found.traced(holder.strictest_origin()) : found;
      }
      case ExprType::Slice: {
        const Value holder = eval(*expr.children[0]);
        if (holder.is_undefined()) {
          throw Error(ErrorKind::UndefinedError, "cannot slice an undefined value");
        }
        Value parts[3];
        for (int i = 0; i < 3; ++i) {
          if (expr.children[static_cast<std::size_t>(i) + 1])
            parts[i] = eval(*expr.children[static_cast<std::size_t>(i) + 1]);
        }
        return slice(holder, parts[0], parts[1], parts[2]).traced(holder.strictest_origin());
      }
      case ExprType::Call:
        return invoke(*expr.children[0], evaluate_arguments(expr));
      case ExprType::Filter:
        return run_filter(expr, eval(*expr.children[0]));
      case ExprType::Test: {
        const Test* test = environment_.test(expr.name);
        if (test == nullptr)
          throw Error(ErrorKind::UnknownTest, "test " + expr.name + " is unknown");
        const bool result = (*test)(*this, eval(*expr.children[0]), evaluate_arguments(expr));
        return Value(result != expr.negated);
      }
      case ExprType::Not:
        return Value(!eval(*expr.children[0]).truthy());
      case ExprType::Negate: {
        const Value v = eval(*expr.children[0]);
        return negate(v).traced(v.strictest_origin());
      }
      case ExprType::Plus: {
        Value v = eval(*expr.children[0]);
        if (!v.is_number() && !v.is_bool()) {
          throw Error(ErrorKind::InvalidOperation,
                      "bad operand type for unary +: '" + std::string(python_type(v)) + "'");
        }
        return v.is_bool() ? Value(v.as_bool() ? 1 : 0) : v;
      }
      case ExprType::Binary: {
        const Value left = eval(*expr.children[0]);
        const Value right = eval(*expr.children[1]);
        Value result = binary_operation(expr.name, left, right);
        charge(result);
        return joined(expr.name, left, right, std::move(result));
      }
      case ExprType::Compare: {
        Value left = eval(*expr.children[0]);
        for (std::size_t i = 0; i < expr.operators.size(); ++i) {
          Value right = eval(*expr.children[i + 1]);
          charge(right);
          if (!comparison(expr.operators[i], left, right)) return Value(false);
          left = std::move(right);
        }
        return Value(true);
      }
      case ExprType::And: {
        Value left = eval(*expr.children[0]);
        return left.truthy() ? eval(*expr.children[1]) : left;
      }
      case ExprType::Or: {
        Value left = eval(*expr.children[0]);
        return left.truthy() ? left : eval(*expr.children[1]);
      }
      case ExprType::Condition:
        if (eval(*expr.children[1]).truthy()) return eval(*expr.children[0]);
        return expr.children.size() > 2 ? eval(*expr.children[2]) : Value();
    }
    return Value();
  }

  const Environment& environment_;
  std::shared_ptr<const Program> program_;
  std::optional<std::uint64_t> fuel_;
  std::vector<ScopePtr> scopes_;
};

Value Macro::call(State& state, const Arguments& arguments) const {
  auto& renderer = static_cast<Renderer&>(state);
  return renderer.call_macro(*this, *definition_, arguments, captured_);
}

}  // namespace

std::string render_program(const Environment& environment, std::shared_ptr<const Program> program,
                           const Value& context) {
  return render_traced(environment, std::move(program), context).text;
}

Traced render_traced(const Environment& environment, std::shared_ptr<const Program> program,
                     const Value& context) {
  Renderer renderer(environment, std::move(program), context);
  Output out = renderer.run();
  return Traced{std::move(out.text), std::move(out.origins)};
}

}  // namespace vorn::text::templates
