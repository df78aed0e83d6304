#include "engine/text/template/objects.hpp"

#include "engine/text/template/error.hpp"

namespace vorn::text::templates {
namespace {

class BoundMethod final : public Callable {
 public:
  using Body = std::function<Value(State&, const Arguments&)>;
  BoundMethod(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string_view name() const override { return name_; }
  Value call(State& state, const Arguments& arguments) const override {
    return body_(state, arguments);
  }

 private:
  std::string name_;
  Body body_;
};

}  // namespace

void LoopObject::render(std::string& out) const {
  out += "<loop " + std::to_string(state_->index) + ">";
}

Value LoopObject::attribute(std::string_view name) const {
  const LoopState& s = *state_;
  const std::size_t n = s.items.size();
  const std::size_t i = s.index;
  if (name == "index") return Value(i + 1);
  if (name == "index0") return Value(i);
  if (name == "revindex") return Value(n - i);
  if (name == "revindex0") return Value(n - i - 1);
  if (name == "first") return Value(i == 0);
  if (name == "last") return Value(i + 1 == n);
  if (name == "length") return Value(n);
  if (name == "depth") return Value(s.depth + 1);
  if (name == "depth0") return Value(s.depth);
  if (name == "previtem") return i > 0 ? s.items[i - 1] : Value();
  if (name == "nextitem") return i + 1 < n ? s.items[i + 1] : Value();
  auto state = state_;
  if (name == "cycle") {
    return Value::object(
        std::make_shared<BoundMethod>("cycle", [state](State&, const Arguments& a) {
          if (a.positional.empty())
            throw Error(ErrorKind::MissingArgument, "no items for cycling given");
          return a.positional[state->index % a.positional.size()];
        }));
  }
  if (name == "changed") {
    return Value::object(
        std::make_shared<BoundMethod>("changed", [state](State&, const Arguments& a) {
          const Value current = Value::list(a.positional);
          if (state->last_changed && *state->last_changed == current) return Value(false);
          state->last_changed = current;
          return Value(true);
        }));
  }
  return Value();
}

Value LoopObject::call(State&, const Arguments& arguments) const {
  if (!state_->recurse) {
    throw Error(ErrorKind::InvalidOperation, "cannot call loop outside of a recursive loop");
  }
  if (arguments.positional.size() != 1 || !arguments.keywords.empty()) {
    throw Error(
        arguments.positional.empty() ? ErrorKind::MissingArgument : ErrorKind::TooManyArguments,
        "loop() takes exactly one argument");
  }
  return state_->recurse(arguments.positional[0]);
}

void Namespace::render(std::string& out) const {
  out += "<Namespace ";
  Value::map(members_).repr(out);
  out += ">";
}

Value Namespace::attribute(std::string_view name) const {
  const Value* found = members_.find(name);
  return found != nullptr ? *found : Value();
}

namespace {
bool holds_namespace(const Value& value) {
  switch (value.kind()) {
    case Kind::Object:
      return dynamic_cast<const Namespace*>(value.as_object().get()) != nullptr ||
             dynamic_cast<const LoopObject*>(value.as_object().get()) != nullptr;
    case Kind::List:
      for (const Value& item : value.as_list()) {
        if (holds_namespace(item)) return true;
      }
      return false;
    case Kind::Map:
      for (const auto& entry : value.as_map().entries()) {
        if (holds_namespace(entry.second)) return true;
      }
      return false;
    default:
      return false;
  }
}
}  // namespace

void Namespace::set(const std::string& name, Value value) const {
  // A namespace inside a namespace could come to hold itself: a cycle that printing would
  // follow for ever and that would never be freed.
  if (holds_namespace(value)) {
    throw Error(ErrorKind::InvalidOperation, "a namespace cannot hold a namespace");
  }
  members_.insert(Value(name), std::move(value));
}

}  // namespace vorn::text::templates
