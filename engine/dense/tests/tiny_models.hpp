#pragma once
// Tiny random-weight model folders made by tools/reference/tinymodel.py in the build tree, and
// the NumPy reference pass over them. Both run through Debian's python3 (VORN_PYTHON).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::test {

inline std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

inline std::string python() {
  return env_or("VORN_PYTHON", "/usr/bin/python3");
}

inline std::filesystem::path source_dir() {
  return env_or("VORN_SOURCE_DIR", VORN_SOURCE_FALLBACK);
}

inline std::filesystem::path work_dir() {
  const std::filesystem::path dir =
      std::filesystem::path(env_or("VORN_BINARY_DIR", "/tmp")) / "dense-test-models";
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs a shell command and returns its standard output; throws when it fails.
inline std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe.release());
  if (status != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// A model folder made once per build tree; `args` are tinymodel.py's options.
inline std::filesystem::path tiny_model(const std::string& name, const std::string& args) {
  const auto folder = work_dir() / name;
  if (!std::filesystem::exists(folder / "config.json")) {
    const auto partial = work_dir() / (name + ".partial");
    std::filesystem::remove_all(partial);
    run(python() + " " + (source_dir() / "tools/reference/tinymodel.py").string() + " " +
        partial.string() + " " + args + " >/dev/null");
    std::filesystem::remove_all(folder);
    std::filesystem::rename(partial, folder);
  }
  return folder;
}

// The I4 container (bf16 scales) of a model folder, made once per build tree by
// tools/modelgen.
inline std::filesystem::path i4_container(const std::filesystem::path& model, const std::string& name) {
  const auto folder = work_dir() / name;
  if (!std::filesystem::exists(folder / "manifest.json")) {
    const auto partial = work_dir() / (name + ".partial");
    std::filesystem::remove_all(partial);
    run(python() + " " + (source_dir() / "tools/modelgen/modelgen.py").string() + " container --from " +
        model.string() + " --out " + partial.string() + " --format I4 --scale-dtype bf16 >/dev/null");
    std::filesystem::remove_all(folder);
    std::filesystem::rename(partial, folder);
  }
  return folder;
}

// What a call throws ("(no exception)" when it returns).
template <typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

inline std::string join(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
  return text;
}

// The NumPy reference's answer for a prompt: {"logits": [...], "generated": [...], ...}.
inline nlohmann::json reference(const std::filesystem::path& model,
                                const std::vector<std::int64_t>& ids, int generate,
                                bool every_row) {
  std::string command = python() + " " + (source_dir() / "tools/reference/reference.py").string() +
                        " " + model.string() + " --tokens " + join(ids);
  if (generate > 0) command += " --generate " + std::to_string(generate);
  if (every_row) command += " --every-row";
  return nlohmann::json::parse(run(command));
}

}  // namespace vorn::test
