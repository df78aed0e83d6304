// The compiled form of a template: expression and statement trees.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/text/template/value.hpp"

namespace vorn::text::templates {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprType {
  Literal,    // value
  Name,       // name
  List,       // children
  Tuple,      // children
  Dict,       // children: key, value, key, value...
  Attribute,  // children[0].name
  Item,       // children[0][children[1]]
  Slice,      // children[0][children[1]:children[2]:children[3]] (null parts absent)
  Call,       // children[0](children[1:], keywords)
  Filter,     // name: children[0] | name(children[1:], keywords)
  Test,       // name: children[0] is [not] name(children[1:]); negated
  Not,        // not children[0]
  Negate,     // -children[0]
  Plus,       // +children[0]
  Binary,     // name is the operator: + - * / // % ** ~ in "not in"
  Compare,    // children[0] op children[1] op ...; ops in operators
  And,
  Or,
  Condition,  // children[0] if children[1] else children[2] (else optional)
};

struct Expr {
  Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  // Frees the subtree without recursion, however deep it is.
  ~Expr();

  ExprType type;
  int line = 0;
  Value value;
  std::string name;
  bool negated = false;
  std::vector<ExprPtr> children;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  std::vector<std::string> operators;
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

enum class NodeType {
  Text,       // text
  Output,     // {{ expr }}
  If,         // branches: (condition, body)...; else body
  For,        // targets in iterable [if condition]; body; else body; recursive
  Set,        // target = expr
  SetBlock,   // {% set target %}body{% endset %}, optional filter
  Macro,      // name, parameters, body
  CallBlock,  // {% call(params) macro(...) %}body{% endcall %}
  FilterBlock,
  With,  // assignments, body
  Break,
  Continue,
  Do,  // {% do expr %}
};

struct Parameter {
  std::string name;
  ExprPtr default_value;  // may be null
};

// What a macro or call block body names: it then takes extra positional arguments (varargs),
// extra keyword arguments (kwargs) or a caller.
inline constexpr unsigned kUsesVarargs = 1, kUsesKwargs = 2, kUsesCaller = 4;

struct Node {
  NodeType type;
  int line = 0;
  std::string text;
  ExprPtr expr;       // Output, Set, Do, For iterable, CallBlock call
  ExprPtr target;     // Set / SetBlock / For target (Name, Tuple or Attribute)
  ExprPtr condition;  // For filter
  ExprPtr filter;     // SetBlock / FilterBlock: a Filter chain over a Literal slot
  std::vector<std::pair<ExprPtr, Body>> branches;  // If
  Body body;
  Body else_body;
  bool recursive = false;
  std::string name;                                      // Macro
  std::vector<Parameter> parameters;                     // Macro, CallBlock caller
  unsigned uses = 0;                                     // Macro, CallBlock: kUses... bits
  std::vector<std::pair<ExprPtr, ExprPtr>> assignments;  // With
};

// A compiled template.
struct Program {
  std::string name;
  Body body;
};

}  // namespace vorn::text::templates
