#include "engine/text/template/parser.hpp"

#include <charconv>
#include <initializer_list>

#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/error.hpp"

namespace vorn::text::templates {
namespace {

constexpr std::size_t kMaxExpressionDepth = 256;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Body document() {
    std::string end;
    Body body = parse_body({}, end);
    if (!end.empty()) fail("unexpected '" + end + "'");
    return body;
  }

 private:
  // ---- token helpers ----
  const Token& current() const { return tokens_[at_]; }
  const Token& advance() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }
  bool is_op(std::string_view op) const {
    return current().type == TokenType::Operator && current().text == op;
  }
  bool is_name(std::string_view name) const {
    return current().type == TokenType::Name && current().text == name;
  }
  bool accept_op(std::string_view op) {
    if (!is_op(op)) return false;
    advance();
    return true;
  }
  bool accept_name(std::string_view name) {
    if (!is_name(name)) return false;
    advance();
    return true;
  }
  [[noreturn]] void fail(const std::string& detail) const {
    throw Error(ErrorKind::SyntaxError, detail + " (line " + std::to_string(current().line) + ")");
  }
  std::string describe() const {
    switch (current().type) {
      case TokenType::End:
        return "end of input";
      case TokenType::BlockEnd:
        return "end of block";
      case TokenType::VariableEnd:
        return "end of variable block";
      case TokenType::Data:
        return "template data";
      default:
        return "'" + current().text + "'";
    }
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail("expected '" + std::string(op) + "', got " + describe());
  }
  std::string expect_identifier() {
    if (current().type != TokenType::Name) fail("expected a name, got " + describe());
    return advance().text;
  }
  void expect_block_end() {
    if (current().type != TokenType::BlockEnd) fail("expected end of block, got " + describe());
    advance();
  }

  ExprPtr make(ExprType type, int line) {
    auto e = std::make_unique<Expr>();
    e->type = type;
    e->line = line;
    return e;
  }

  // ---- statements ----

  // Parses until one of the end tags; returns the tag found in end (empty at end of input).
  // Leaves the parser just after the end tag's name.
  Body parse_body(std::initializer_list<std::string_view> ends, std::string& end) {
    Body body;
    end.clear();
    for (;;) {
      const Token& token = current();
      switch (token.type) {
        case TokenType::End:
          return body;
        case TokenType::Data: {
          auto node = std::make_unique<Node>();
          node->type = NodeType::Text;
          node->line = token.line;
          node->text = token.text;
          advance();
          body.push_back(std::move(node));
          break;
        }
        case TokenType::VariableBegin: {
          advance();
          auto node = std::make_unique<Node>();
          node->type = NodeType::Output;
          node->line = token.line;
          node->expr = expression();
          if (current().type != TokenType::VariableEnd)
            fail("expected end of print statement, got " + describe());
          advance();
          body.push_back(std::move(node));
          break;
        }
        case TokenType::BlockBegin: {
          advance();
          if (current().type == TokenType::Name) {
            for (std::string_view candidate : ends) {
              if (current().text == candidate) {
                end = advance().text;
                return body;
              }
            }
          }
          body.push_back(statement());
          break;
        }
        default:
          fail("unexpected " + describe());
      }
    }
  }

  NodePtr statement() {
    DepthGuard guard(*this);
    const Token& token = current();
    if (token.type != TokenType::Name) fail("expected statement, got " + describe());
    const std::string keyword = token.text;
    auto node = std::make_unique<Node>();
    node->line = token.line;
    advance();
    if (keyword == "if") return parse_if(std::move(node));
    if (keyword == "for") return parse_for(std::move(node));
    if (keyword == "set") return parse_set(std::move(node));
    if (keyword == "macro") return parse_macro(std::move(node));
    if (keyword == "call") return parse_call_block(std::move(node));
    if (keyword == "filter") return parse_filter_block(std::move(node));
    if (keyword == "with") return parse_with(std::move(node));
    if (keyword == "break" || keyword == "continue") {
      if (loop_depth_ == 0) fail("'" + keyword + "' outside of a loop");
      node->type = keyword == "break" ? NodeType::Break : NodeType::Continue;
      expect_block_end();
      return node;
    }
    if (keyword == "generation") {
      // The block Hugging Face's chat rendering adds to mark assistant text; it renders its
      // body unchanged.
      node->type = NodeType::With;
      expect_block_end();
      std::string end;
      node->body = body_until({"endgeneration"}, end, "generation");
      expect_block_end();
      return node;
    }
    if (keyword == "do") {
      node->type = NodeType::Do;
      node->expr = expression();
      expect_block_end();
      return node;
    }
    fail("unknown statement '" + keyword + "'");
  }

  Body body_until(std::initializer_list<std::string_view> ends, std::string& end,
                  const char* what) {
    Body body = parse_body(ends, end);
    if (end.empty()) fail(std::string("unexpected end of template, expected end of ") + what);
    return body;
  }

  NodePtr parse_if(NodePtr node) {
    node->type = NodeType::If;
    ExprPtr condition = expression();
    expect_block_end();
    for (;;) {
      std::string end;
      Body body = body_until({"elif", "else", "endif"}, end, "if");
      node->branches.emplace_back(std::move(condition), std::move(body));
      if (end == "elif") {
        condition = expression();
        expect_block_end();
        continue;
      }
      if (end == "else") {
        expect_block_end();
        node->else_body = body_until({"endif"}, end, "if");
      }
      expect_block_end();
      return node;
    }
  }

  NodePtr parse_for(NodePtr node) {
    node->type = NodeType::For;
    node->target = assign_target(true);
    if (!accept_name("in")) fail("expected 'in', got " + describe());
    node->expr = or_expression();
    if (accept_name("if")) node->condition = or_expression();
    if (accept_name("recursive")) node->recursive = true;
    expect_block_end();
    ++loop_depth_;
    std::string end;
    node->body = body_until({"else", "endfor"}, end, "for");
    --loop_depth_;
    if (end == "else") {
      expect_block_end();
      node->else_body = body_until({"endfor"}, end, "for");
    }
    expect_block_end();
    return node;
  }

  ExprPtr assign_target(bool allow_tuple) {
    const int line = current().line;
    auto first = make(ExprType::Name, line);
    first->name = expect_identifier();
    if (accept_op(".")) {
      auto attribute = make(ExprType::Attribute, line);
      attribute->name = expect_identifier();
      attribute->children.push_back(std::move(first));
      return attribute;
    }
    if (!allow_tuple || !is_op(",")) return first;
    auto tuple = make(ExprType::Tuple, line);
    tuple->children.push_back(std::move(first));
    while (accept_op(",")) {
      auto name = make(ExprType::Name, current().line);
      name->name = expect_identifier();
      tuple->children.push_back(std::move(name));
    }
    return tuple;
  }

  // An expression, or a tuple without brackets ("1, 2" or "1,") as the right side of set.
  ExprPtr expression_or_tuple() {
    ExprPtr first = expression();
    if (!is_op(",")) return first;
    auto tuple = make(ExprType::Tuple, first->line);
    tuple->children.push_back(std::move(first));
    while (accept_op(",")) {
      if (current().type == TokenType::BlockEnd) break;
      tuple->children.push_back(expression());
    }
    return tuple;
  }

  NodePtr parse_set(NodePtr node) {
    node->target = assign_target(true);
    if (accept_op("=")) {
      node->type = NodeType::Set;
      node->expr = expression_or_tuple();
      expect_block_end();
      return node;
    }
    node->type = NodeType::SetBlock;
    if (is_op("|")) node->filter = filter_chain(make(ExprType::Literal, node->line));
    expect_block_end();
    std::string end;
    node->body = body_until({"endset"}, end, "set");
    expect_block_end();
    return node;
  }

  void parameters(std::vector<Parameter>& out) {
    expect_op("(");
    while (!accept_op(")")) {
      if (!out.empty()) expect_op(",");
      if (accept_op(")")) break;
      Parameter parameter;
      parameter.name = expect_identifier();
      if (accept_op("=")) parameter.default_value = expression();
      out.push_back(std::move(parameter));
    }
  }

  NodePtr parse_macro(NodePtr node) {
    node->type = NodeType::Macro;
    node->name = expect_identifier();
    parameters(node->parameters);
    expect_block_end();
    const int saved = loop_depth_;
    loop_depth_ = 0;
    std::string end;
    macro_uses_.push_back(0);
    node->body = body_until({"endmacro"}, end, "macro");
    node->uses = macro_uses_.back();
    macro_uses_.pop_back();
    loop_depth_ = saved;
    if (current().type == TokenType::Name) advance();  // {% endmacro name %}
    expect_block_end();
    return node;
  }

  NodePtr parse_call_block(NodePtr node) {
    node->type = NodeType::CallBlock;
    if (is_op("(")) parameters(node->parameters);
    node->expr = expression();
    if (node->expr->type != ExprType::Call) fail("expected a call");
    expect_block_end();
    std::string end;
    macro_uses_.push_back(0);
    node->body = body_until({"endcall"}, end, "call");
    node->uses = macro_uses_.back();
    macro_uses_.pop_back();
    expect_block_end();
    return node;
  }

  NodePtr parse_filter_block(NodePtr node) {
    node->type = NodeType::FilterBlock;
    node->filter = filter_chain(make(ExprType::Literal, node->line), true);
    expect_block_end();
    std::string end;
    node->body = body_until({"endfilter"}, end, "filter");
    expect_block_end();
    return node;
  }

  NodePtr parse_with(NodePtr node) {
    node->type = NodeType::With;
    while (current().type != TokenType::BlockEnd) {
      if (!node->assignments.empty()) expect_op(",");
      ExprPtr target = assign_target(false);
      expect_op("=");
      node->assignments.emplace_back(std::move(target), expression());
    }
    expect_block_end();
    std::string end;
    node->body = body_until({"endwith"}, end, "with");
    expect_block_end();
    return node;
  }

  // ---- expressions ----

  struct DepthGuard {
    Parser& parser;
    explicit DepthGuard(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxExpressionDepth) parser.fail("expression nests too deeply");
    }
    ~DepthGuard() { --parser.depth_; }
  };

  // Each operator of a left-associative chain (a + b + c, x.a.b, x | f | g) nests the tree one
  // level deeper, so a chain counts toward the same limit as brackets do.
  struct ChainDepth {
    Parser& parser;
    std::size_t added = 0;
    explicit ChainDepth(Parser& p) : parser(p) {}
    ChainDepth(const ChainDepth&) = delete;
    ChainDepth& operator=(const ChainDepth&) = delete;
    void deeper() {
      ++added;
      if (++parser.depth_ > kMaxExpressionDepth) parser.fail("expression nests too deeply");
    }
    ~ChainDepth() { parser.depth_ -= added; }
  };

  ExprPtr expression() {
    DepthGuard guard(*this);
    ExprPtr value = or_expression();
    if (!is_name("if")) return value;
    const int line = advance().line;
    auto condition = make(ExprType::Condition, line);
    condition->children.push_back(std::move(value));
    condition->children.push_back(or_expression());
    if (accept_name("else")) condition->children.push_back(expression());
    return condition;
  }

  ExprPtr or_expression() {
    ExprPtr left = and_expression();
    ChainDepth chain_depth(*this);
    while (is_name("or")) {
      chain_depth.deeper();
      auto node = make(ExprType::Or, advance().line);
      node->children.push_back(std::move(left));
      node->children.push_back(and_expression());
      left = std::move(node);
    }
    return left;
  }

  ExprPtr and_expression() {
    ExprPtr left = not_expression();
    ChainDepth chain_depth(*this);
    while (is_name("and")) {
      chain_depth.deeper();
      auto node = make(ExprType::And, advance().line);
      node->children.push_back(std::move(left));
      node->children.push_back(not_expression());
      left = std::move(node);
    }
    return left;
  }

  ExprPtr not_expression() {
    if (is_name("not")) {
      DepthGuard guard(*this);
      auto node = make(ExprType::Not, advance().line);
      node->children.push_back(not_expression());
      return node;
    }
    return comparison();
  }

  ExprPtr comparison() {
    ExprPtr left = additive();
    ExprPtr chain;
    for (;;) {
      std::string op;
      if (current().type == TokenType::Operator &&
          (current().text == "==" || current().text == "!=" || current().text == "<" ||
           current().text == ">" || current().text == "<=" || current().text == ">=")) {
        op = advance().text;
      } else if (is_name("in")) {
        advance();
        op = "in";
      } else if (is_name("not") && tokens_[at_ + 1].type == TokenType::Name &&
                 tokens_[at_ + 1].text == "in") {
        advance();
        advance();
        op = "not in";
      } else {
        break;
      }
      if (!chain) {
        chain = make(ExprType::Compare, left->line);
        chain->children.push_back(std::move(left));
      }
      chain->operators.push_back(op);
      chain->children.push_back(additive());
    }
    return chain ? std::move(chain) : std::move(left);
  }

  ExprPtr binary(ExprPtr left, std::string op, ExprPtr right) {
    auto node = make(ExprType::Binary, left->line);
    node->name = std::move(op);
    node->children.push_back(std::move(left));
    node->children.push_back(std::move(right));
    return node;
  }

  ExprPtr additive() {
    ExprPtr left = concatenation();
    ChainDepth chain_depth(*this);
    while (is_op("+") || is_op("-")) {
      chain_depth.deeper();
      std::string op = advance().text;
      left = binary(std::move(left), op, concatenation());
    }
    return left;
  }

  ExprPtr concatenation() {
    ExprPtr left = multiplicative();
    ChainDepth chain_depth(*this);
    while (is_op("~")) {
      chain_depth.deeper();
      advance();
      left = binary(std::move(left), "~", multiplicative());
    }
    return left;
  }

  ExprPtr multiplicative() {
    ExprPtr left = power();
    ChainDepth chain_depth(*this);
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      chain_depth.deeper();
      std::string op = advance().text;
      left = binary(std::move(left), op, power());
    }
    return left;
  }

  ExprPtr power() {
    ExprPtr left = unary();
    ChainDepth chain_depth(*this);
    while (is_op("**")) {
      chain_depth.deeper();
      advance();
      left = binary(std::move(left), "**", unary());
    }
    return left;
  }

  ExprPtr unary() {
    DepthGuard guard(*this);
    if (is_op("-") || is_op("+")) {
      const bool minus = advance().text == "-";
      auto node = make(minus ? ExprType::Negate : ExprType::Plus, current().line);
      node->children.push_back(unary_no_filter());
      return filters(std::move(node));
    }
    return filters(postfix(primary()));
  }

  ExprPtr unary_no_filter() {
    DepthGuard guard(*this);
    if (is_op("-") || is_op("+")) {
      const bool minus = advance().text == "-";
      auto node = make(minus ? ExprType::Negate : ExprType::Plus, current().line);
      node->children.push_back(unary_no_filter());
      return node;
    }
    return postfix(primary());
  }

  ExprPtr primary() {
    DepthGuard guard(*this);
    const Token& token = current();
    switch (token.type) {
      case TokenType::Name: {
        advance();
        const std::string& n = token.text;
        if (n == "true" || n == "True") return literal(Value(true), token.line);
        if (n == "false" || n == "False") return literal(Value(false), token.line);
        if (n == "none" || n == "None") return literal(Value::none(), token.line);
        auto name = make(ExprType::Name, token.line);
        name->name = n;
        note_use(n);
        return name;
      }
      case TokenType::String: {
        std::string text = advance().text;
        while (current().type == TokenType::String) text += advance().text;
        return literal(Value(std::move(text)), token.line);
      }
      case TokenType::Integer: {
        advance();
        return literal(json::from_json(json::Value(json::Number{token.text})), token.line);
      }
      case TokenType::Float: {
        advance();
        return literal(Value(json::literal_double(token.text)), token.line);
      }
      case TokenType::Operator:
        if (token.text == "(") return parenthesised();
        if (token.text == "[") return list_literal();
        if (token.text == "{") return dict_literal();
        break;
      default:
        break;
    }
    fail("unexpected " + describe());
  }

  ExprPtr literal(Value value, int line) {
    auto node = make(ExprType::Literal, line);
    node->value = value.traced(Origin::Template);  // the template's own text
    return node;
  }

  ExprPtr parenthesised() {
    const int line = advance().line;
    if (accept_op(")")) return make(ExprType::Tuple, line);
    ExprPtr first = expression();
    if (accept_op(")")) return first;
    auto tuple = make(ExprType::Tuple, line);
    tuple->children.push_back(std::move(first));
    while (accept_op(",")) {
      if (is_op(")")) break;
      tuple->children.push_back(expression());
    }
    expect_op(")");
    return tuple;
  }

  ExprPtr list_literal() {
    auto list = make(ExprType::List, advance().line);
    while (!accept_op("]")) {
      if (!list->children.empty()) {
        expect_op(",");
        if (accept_op("]")) break;
      }
      list->children.push_back(expression());
    }
    return list;
  }

  ExprPtr dict_literal() {
    auto dict = make(ExprType::Dict, advance().line);
    while (!accept_op("}")) {
      if (!dict->children.empty()) {
        expect_op(",");
        if (accept_op("}")) break;
      }
      dict->children.push_back(expression());
      expect_op(":");
      dict->children.push_back(expression());
    }
    return dict;
  }

  void call_arguments(Expr& call) {
    expect_op("(");
    bool first = true;
    while (!accept_op(")")) {
      if (!first) {
        expect_op(",");
        if (accept_op(")")) break;
      }
      first = false;
      if (current().type == TokenType::Name && tokens_[at_ + 1].type == TokenType::Operator &&
          tokens_[at_ + 1].text == "=") {
        std::string key = advance().text;
        advance();
        call.keywords.emplace_back(std::move(key), expression());
        continue;
      }
      if (!call.keywords.empty()) fail("positional argument after keyword argument");
      call.children.push_back(expression());
    }
  }

  ExprPtr postfix(ExprPtr node) {
    ChainDepth chain_depth(*this);
    for (;;) {
      chain_depth.deeper();
      if (is_op(".")) {
        const int line = advance().line;
        auto attribute = make(ExprType::Attribute, line);
        if (current().type == TokenType::Integer) {
          // x.0 is x[0]
          auto item = make(ExprType::Item, line);
          item->children.push_back(std::move(node));
          item->children.push_back(
              literal(json::from_json(json::Value(json::Number{advance().text})), line));
          node = std::move(item);
          continue;
        }
        attribute->name = expect_identifier();
        attribute->children.push_back(std::move(node));
        node = std::move(attribute);
      } else if (is_op("[")) {
        node = subscript(std::move(node));
      } else if (is_op("(")) {
        auto call = make(ExprType::Call, current().line);
        call->children.push_back(std::move(node));
        call_arguments(*call);
        node = std::move(call);
      } else {
        return node;
      }
    }
  }

  ExprPtr subscript(ExprPtr node) {
    const int line = advance().line;
    ExprPtr parts[3];
    int colons = 0;
    for (;;) {
      if (is_op("]")) break;
      if (accept_op(":")) {
        if (++colons > 2) fail("invalid slice");
        continue;
      }
      if (parts[colons]) fail("expected ']' or ':', got " + describe());
      parts[colons] = expression();
    }
    advance();
    if (colons == 0) {
      if (!parts[0]) fail("expected a subscript");
      auto item = make(ExprType::Item, line);
      item->children.push_back(std::move(node));
      item->children.push_back(std::move(parts[0]));
      return item;
    }
    auto slice = make(ExprType::Slice, line);
    slice->children.push_back(std::move(node));
    for (auto& part : parts) slice->children.push_back(std::move(part));
    return slice;
  }

  // x | f | g(1) is x (then further filters and tests).
  ExprPtr filter_chain(ExprPtr node, bool first_without_bar = false) {
    bool first = first_without_bar;
    ChainDepth chain_depth(*this);
    while (first || is_op("|")) {
      chain_depth.deeper();
      if (!first) advance();
      first = false;
      auto filter = make(ExprType::Filter, current().line);
      filter->name = expect_identifier();
      filter->children.push_back(std::move(node));
      if (is_op("(")) call_arguments(*filter);
      node = std::move(filter);
    }
    return node;
  }

  ExprPtr filters(ExprPtr node) {
    ChainDepth chain_depth(*this);
    for (;;) {
      chain_depth.deeper();
      if (is_op("|")) {
        node = filter_chain(std::move(node));
      } else if (is_name("is")) {
        node = test(std::move(node));
      } else if (is_op("(")) {
        auto call = make(ExprType::Call, current().line);
        call->children.push_back(std::move(node));
        call_arguments(*call);
        node = std::move(call);
      } else {
        return node;
      }
    }
  }

  ExprPtr test(ExprPtr node) {
    const int line = advance().line;
    auto test = make(ExprType::Test, line);
    test->negated = accept_name("not");
    test->name = expect_identifier();
    test->children.push_back(std::move(node));
    if (is_op("(")) {
      call_arguments(*test);
    } else if ((current().type == TokenType::Name && !is_name("else") && !is_name("or") &&
                !is_name("and") && !is_name("is") && !is_name("if") && !is_name("in") &&
                !is_name("not")) ||
               current().type == TokenType::String || current().type == TokenType::Integer ||
               current().type == TokenType::Float || is_op("[") || is_op("{")) {
      test->children.push_back(postfix(primary()));
    }
    return test;
  }

  // A macro body that names varargs, kwargs or caller takes extra positional arguments, extra
  // keyword arguments or a caller; one entry per macro or call block being parsed.
  void note_use(const std::string& name) {
    const unsigned use = name == "varargs"  ? kUsesVarargs
                         : name == "kwargs" ? kUsesKwargs
                         : name == "caller" ? kUsesCaller
                                            : 0u;
    for (unsigned& uses : macro_uses_) uses |= use;
  }
  std::vector<unsigned> macro_uses_;

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  int loop_depth_ = 0;
};

}  // namespace

Program parse_template(std::string name, std::string_view source, const Syntax& syntax) {
  Program program;
  program.name = std::move(name);
  program.body = Parser(tokenize(source, syntax)).document();
  return program;
}

}  // namespace vorn::text::templates
