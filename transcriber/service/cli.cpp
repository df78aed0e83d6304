#include "transcriber/service/cli.hpp"

#include <variant>

#include "common/jsonl/text.hpp"
#include "transcriber/service/error.hpp"

namespace vorn::transcriber::cli {

Options parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!jsonl::is_utf8(a)) throw fail("an argument is not valid UTF-8");
    auto value = [&](const char* missing) -> std::string {
      if (i + 1 >= args.size()) throw fail(missing);
      const std::string& v = args[++i];
      if (!jsonl::is_utf8(v)) throw fail("an argument is not valid UTF-8");
      return v;
    };
    if (a == "--model") {
      o.model = value("--model needs a folder");
    } else if (a == "--engine") {
      o.engine = value("--engine needs vorn or pelko");
    } else if (a == "--threads") {
      const std::string v = value("--threads needs a number");
      const auto r = jsonl::parse_int<std::uint64_t>(v);
      if (const auto* err = std::get_if<jsonl::IntErrorKind>(&r)) {
        throw fail(std::string(jsonl::int_error_text(*err)));
      }
      o.threads = std::get<std::uint64_t>(r);
    } else if (a == "--check") {
      o.check = value("--check needs a file");
    } else if (a == "--version") {
      Options v;
      v.version = true;
      return v;
    } else {
      throw fail("Unknown argument " + a);
    }
  }
  if (o.model.empty()) throw fail(kUsage);
  if (o.threads > kMaxThreads) throw fail("--threads must be at most 256");
  return o;
}

}  // namespace vorn::transcriber::cli
