// A model folder in a temporary directory for tests: the tokenizer of a fixture, a
// configuration naming the family, and an optional chat template file.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::text::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A copy of a tokenizer fixture with the DeepSeek end-of-sentence token added, which DeepSeek
// folders need; made once per process.
inline std::string deepseek_tokenizer(const std::string& fixture) {
  static const std::string kPath = [&] {
    std::ifstream in(fixture, std::ios::binary);
    nlohmann::json j = nlohmann::json::parse(in);
    const auto id = j["added_tokens"].back()["id"].get<int>() + 1;
    j["added_tokens"].push_back(
        {{"id", id}, {"content", "<｜end▁of▁sentence｜>"}, {"special", true}});
    const auto out = std::filesystem::temp_directory_path() /
                     ("vorn-deepseek-" + std::to_string(::getpid()) + ".tokenizer.json");
    write_file(out, j.dump());
    return out.string();
  }();
  return kPath;
}

class ModelFolder {
 public:
  ModelFolder(const std::string& tokenizer_fixture, const std::string& family,
              const std::string& chat_template, const std::string& tokenizer_config = "{}") {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("vorn-text-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
    std::filesystem::copy_file(tokenizer_fixture, path_ / "tokenizer.json");
    write_file(path_ / "tokenizer_config.json", tokenizer_config);
    write_file(path_ / "config.json", "{\"model_type\":\"" + family + "\"}");
    write_file(path_ / "generation_config.json", "{\"eos_token_id\":2}");
    if (!chat_template.empty()) write_file(path_ / "chat_template.jinja", chat_template);
  }
  ~ModelFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ModelFolder(const ModelFolder&) = delete;
  ModelFolder& operator=(const ModelFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::text::testing
