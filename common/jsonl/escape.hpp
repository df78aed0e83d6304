#pragma once
// JSON's one-letter escapes, shared by every JSON reader of the project.

namespace vorn::jsonl {

// The character that the escape "\" c stands for, for the one-letter escapes
// (\" \\ \/ \b \f \n \r \t); -1 for any other c, \u included.
constexpr int short_escape(int c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

}  // namespace vorn::jsonl
