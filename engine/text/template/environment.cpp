#include "engine/text/template/environment.hpp"

#include "engine/text/template/error.hpp"
#include "engine/text/template/parser.hpp"
#include "engine/text/template/render.hpp"

namespace vorn::text::templates {
namespace {

class NativeFunction final : public Callable {
 public:
  NativeFunction(std::string name, Function function)
      : name_(std::move(name)), function_(std::move(function)) {}
  std::string_view name() const override { return name_; }
  Value call(State& state, const Arguments& arguments) const override {
    return function_(state, arguments);
  }

 private:
  std::string name_;
  Function function_;
};

}  // namespace

void Callable::render(std::string& out) const {
  out += "<function ";
  out += name();
  out += ">";
}

Value make_function(std::string name, Function function) {
  return Value::object(std::make_shared<NativeFunction>(std::move(name), std::move(function)));
}

std::string_view python_type(const Value& value) {
  switch (value.kind()) {
    case Kind::Undefined:
      return "Undefined";
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "dict";
    case Kind::Object:
      return value.as_object()->type_name();
  }
  return "object";
}

Environment::Environment() {
  add_builtins(*this);
}

void Environment::add_filter(std::string name, Filter filter) {
  filters_[std::move(name)] = std::move(filter);
}
void Environment::add_test(std::string name, Test test) {
  tests_[std::move(name)] = std::move(test);
}
void Environment::add_global(std::string name, Value value) {
  globals_[std::move(name)] = std::move(value);
}

void Environment::add_function(std::string name, Function function) {
  Value callable = make_function(name, std::move(function));
  globals_[std::move(name)] = std::move(callable);
}

void Environment::add_template(std::string name, std::string_view source) {
  auto program = std::make_shared<Program>(parse_template(name, source, syntax_));
  templates_[std::move(name)] = std::move(program);
}

bool Environment::has_template(std::string_view name) const {
  return templates_.find(name) != templates_.end();
}

std::string Environment::render(std::string_view name, const Value& context) const {
  return render_traced(name, context).text;
}

Traced Environment::render_traced(std::string_view name, const Value& context) const {
  const auto found = templates_.find(name);
  if (found == templates_.end()) {
    throw Error(ErrorKind::TemplateNotFound, "template " + std::string(name) + " does not exist");
  }
  return templates::render_traced(*this, found->second, context);
}

const Filter* Environment::filter(std::string_view name) const {
  const auto found = filters_.find(name);
  return found == filters_.end() ? nullptr : &found->second;
}

const Test* Environment::test(std::string_view name) const {
  const auto found = tests_.find(name);
  return found == tests_.end() ? nullptr : &found->second;
}

const Value* Environment::global(std::string_view name) const {
  const auto found = globals_.find(name);
  return found == globals_.end() ? nullptr : &found->second;
}

}  // namespace vorn::text::templates
