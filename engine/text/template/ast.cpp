#include "engine/text/template/ast.hpp"

namespace vorn::text::templates {

namespace {

void take_children(Expr& expr, std::vector<ExprPtr>& stack) {
  for (ExprPtr& child : expr.children)
    if (child) stack.push_back(std::move(child));
  for (auto& keyword : expr.keywords)
    if (keyword.second) stack.push_back(std::move(keyword.second));
}

}  // namespace

Expr::~Expr() {
  std::vector<ExprPtr> stack;
  take_children(*this, stack);
  while (!stack.empty()) {
    ExprPtr expr = std::move(stack.back());
    stack.pop_back();
    take_children(*expr, stack);
  }
}

}  // namespace vorn::text::templates
