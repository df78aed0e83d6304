// The handle functions of the C interface. Every answer is built here as one compact JSON
// object in memory from malloc, and no exception leaves a function.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/model/text.hpp"
#include "engine/text/template/error.hpp"
#include "engine/text/utf8/utf8.hpp"
#include "engine/text/vorn_text.h"

struct vorn_text_handle {
  vorn::text::model::Text text;
};

namespace {

using namespace vorn::text;

// An operation's own refusal, reported with its message.
struct Refused {
  std::string message;
};

char* copy_out(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

char* answer(std::string_view member, const json::Value& value) {
  std::string out = "{";
  json::write_string(out, member);
  out += ':';
  json::write(out, value);
  out += '}';
  return copy_out(out);
}

char* error_answer(const std::string& message) {
  return answer("error", json::Value(utf8::repair(message)));
}

std::string_view checked(const char* text) {
  const std::string_view view(text);
  if (const std::string bad = utf8::error_text(view); !bad.empty()) throw Refused{bad};
  return view;
}

json::Value read_json(const char* text) {
  try {
    return json::parse(checked(text));
  } catch (const json::Error& e) {
    throw Refused{e.what()};
  }
}

std::string read_string(const char* text) {
  json::Value v = read_json(text);
  if (!v.is_string()) throw Refused{"invalid type: expected a JSON string"};
  return v.as_string();
}

std::vector<std::uint32_t> read_ids(const char* text) {
  const json::Value v = read_json(text);
  if (!v.is_array()) throw Refused{"invalid type: expected a JSON array of token ids"};
  std::vector<std::uint32_t> ids;
  ids.reserve(v.as_array().size());
  for (const json::Value& item : v.as_array()) {
    const std::string* digits = item.is_number() ? &item.as_number().text : nullptr;
    const bool plain = digits && !digits->empty() && digits->size() <= 10 &&
                       digits->find_first_not_of("0123456789") == std::string::npos;
    const unsigned long long id = plain ? std::stoull(*digits) : 0;
    if (!plain || id > 0xFFFFFFFFull) {
      // The offending value is quoted, cut short: it may be any size.
      const std::string found = item.is_number() ? *digits : json::write(item);
      std::string shown(utf8::cut(found, 64));
      if (shown.size() < found.size()) shown += "...";
      throw Refused{"invalid value: a token id must be an integer from 0 to 4294967295, found " +
                    shown};
    }
    ids.push_back(static_cast<std::uint32_t>(id));
  }
  return ids;
}

json::Value number(std::uint64_t n) {
  return json::Number{std::to_string(n)};
}

json::Value strings(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(utf8::repair(s));
  return out;
}

// The frame of every JSON operation: the null check, then the operation under a guard that
// turns every failure into an error answer.
char* run(bool arguments_present, const char* null_message,
          const std::function<json::Value()>& operation) {
  try {
    if (!arguments_present) return error_answer(null_message);
    try {
      return answer("result", operation());
    } catch (const Refused& r) {
      return error_answer(r.message);
    } catch (const templates::Error& e) {
      return error_answer(e.what());
    } catch (const std::invalid_argument& e) {
      return error_answer(e.what());
    } catch (const std::runtime_error& e) {
      return error_answer(e.what());
    } catch (...) {
      return error_answer("native text operation panicked");
    }
  } catch (...) {
    return nullptr;  // not even an error text could be allocated
  }
}

const model::Text& text_of(const vorn_text_handle* handle) {
  return handle->text;
}

}  // namespace

extern "C" {

vorn_text_handle* vorn_text_open(const char* path, char** error) {
  if (error) *error = nullptr;
  std::string message;
  try {
    try {
      if (!path) throw Refused{"model path is null"};
      const std::string_view checked_path = checked(path);
      return std::make_unique<vorn_text_handle>(
                 vorn_text_handle{model::Text::open(std::string(checked_path))})
          .release();
    } catch (const Refused& r) {
      message = r.message;
    } catch (const templates::Error& e) {
      message = e.what();
    } catch (const std::invalid_argument& e) {
      message = e.what();
    } catch (const std::runtime_error& e) {
      message = e.what();
    } catch (...) {
      message = "native text open panicked";
    }
    if (error) {
      std::erase(message, '\0');
      *error = copy_out(utf8::repair(message));
    }
  } catch (...) {
  }
  return nullptr;
}

char* vorn_text_prepare(const vorn_text_handle* handle, const char* request) {
  return run(handle && request, "null text handle or request",
             [&] { return text_of(handle).prepare_mode(read_json(request)); });
}

char* vorn_text_metadata(const vorn_text_handle* handle) {
  return run(handle, "null text handle", [&] {
    const auto& files = text_of(handle).files();
    json::Array stops;
    for (const auto id : files.stop_ids()) stops.push_back(number(id));
    json::Object out;
    out.set("family", utf8::repair(files.family()));
    out.set("stop_ids", std::move(stops));
    out.set("vocab_size", number(files.tokenizer().vocab_size()));
    return json::Value(std::move(out));
  });
}

char* vorn_text_special_tokens(const vorn_text_handle* handle) {
  return run(handle, "null text handle",
             [&] { return strings(text_of(handle).files().special_tokens()); });
}

char* vorn_text_vocabulary(const vorn_text_handle* handle) {
  return run(handle, "null text handle",
             [&] { return strings(text_of(handle).files().vocabulary()); });
}

char* vorn_text_token_id(const vorn_text_handle* handle, const char* token) {
  return run(handle && token, "null text handle or string", [&] {
    const auto id = text_of(handle).files().token_id(read_string(token));
    return id ? number(*id) : json::Value();
  });
}

char* vorn_text_tokens(const vorn_text_handle* handle, const char* ids) {
  return run(handle && ids, "null text handle or ids", [&] {
    json::Array out;
    for (const auto& s : text_of(handle).files().token_strings(read_ids(ids)))
      out.push_back(s ? json::Value(utf8::repair(*s)) : json::Value());
    return json::Value(std::move(out));
  });
}

char* vorn_text_encode_special(const vorn_text_handle* handle, const char* text,
                               uint8_t add_special_tokens) {
  return run(handle && text, "null text handle or string", [&] {
    json::Array out;
    for (const auto id :
         text_of(handle).files().encode_special(read_string(text), add_special_tokens != 0))
      out.push_back(number(id));
    return json::Value(std::move(out));
  });
}

char* vorn_text_decode_special(const vorn_text_handle* handle, const char* ids,
                               uint8_t skip_special_tokens) {
  return run(handle && ids, "null text handle or ids", [&] {
    return json::Value(
        utf8::repair(text_of(handle).files().decode(read_ids(ids), skip_special_tokens != 0)));
  });
}

void vorn_text_free_string(char* text) {
  std::free(text);
}

void vorn_text_close(vorn_text_handle* handle) {
  std::unique_ptr<vorn_text_handle> owned(handle);
}

}  // extern "C"
