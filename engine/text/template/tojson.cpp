#include "engine/text/template/tojson.hpp"

#include <algorithm>
#include <cstdio>

#include <utf8proc.h>

#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/error.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::templates {
namespace {

void sort_members(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) sort_members(item);
    return;
  }
  if (!value.is_object()) return;
  auto& members = value.as_object().members();
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& member : members) sort_members(member.second);
}

void append_unit(std::string& out, unsigned unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xFFFFu);
  out += buffer;
}

std::string escape_non_ascii(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                       static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    i += static_cast<std::size_t>(used > 0 ? used : 1);
    if (cp >= 0x10000) {
      const auto v = static_cast<unsigned>(cp - 0x10000);
      append_unit(out, 0xD800 + (v >> 10));
      append_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_unit(out, static_cast<unsigned>(cp < 0 ? 0xFFFD : cp));
    }
  }
  return out;
}

bool keyword_flag(const Value& value, const std::string& name) {
  if (!value.is_bool()) {
    throw Error(ErrorKind::InvalidOperation, "argument " + name + " must be a boolean");
  }
  return value.as_bool();
}

}  // namespace

const json::Format& PythonSpacing::format() {
  static const json::Format kPython{", ", ": ", &PythonSpacing::number};
  return kPython;
}

void PythonSpacing::number(std::string& out, const json::Number& number) {
  if (number.is_integer()) {
    out += number.text;
    return;
  }
  out += float_repr(json::literal_double(number.text));
}

std::string tojson_text(const Value& value, bool ensure_ascii, bool sort_keys) {
  json::Value document;
  try {
    document = json::Compatible(value).to_json();
  } catch (const json::Error& e) {
    throw Error(ErrorKind::InvalidOperation, e.what());
  }
  if (sort_keys) sort_members(document);
  std::string text;
  json::write(text, document, PythonSpacing::format());
  if (!utf8::is_valid(text)) throw Error(ErrorKind::InvalidOperation, utf8::error_text(text));
  return ensure_ascii ? escape_non_ascii(text) : text;
}

Value tojson(const Value& value, const Arguments& arguments) {
  if (!arguments.positional.empty()) {
    throw Error(ErrorKind::TooManyArguments, "tojson takes no positional arguments");
  }
  bool ensure_ascii = false;
  bool sort_keys = false;
  for (const auto& [name, argument] : arguments.keywords) {
    if (name == "ensure_ascii") {
      ensure_ascii = keyword_flag(argument, name);
    } else if (name == "sort_keys") {
      sort_keys = keyword_flag(argument, name);
    } else {
      throw Error(ErrorKind::TooManyArguments, "unknown keyword argument '" + name + "'");
    }
  }
  return Value::safe_string(tojson_text(value, ensure_ascii, sort_keys));
}

}  // namespace vorn::text::templates
