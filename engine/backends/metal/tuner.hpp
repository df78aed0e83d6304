#pragma once
// Chooses among kernel variants by timing them on the device, and keeps the choices in a JSON
// file per device and OS build so that later starts reuse them without timing.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorn::metal {

class Tuner {
 public:
  struct Choice {
    std::string variant;
    double us = 0;
    std::uint64_t candidates = 0;
  };

  // Reads the choices of the file at `path` (none when it is empty, missing or malformed).
  explicit Tuner(std::string path);
  // HOME (or ".") + "/Library/Caches/vorn/metal-tuning-" + key + ".json".
  static std::string default_path(const std::string& key);
  // FNV-1a over the names and the preference line (see pick).
  static std::uint64_t fingerprint(const std::vector<std::string>& names, std::uint64_t preferred,
                                   double margin);

  // The index of the candidate to use for `key`: the recorded one when the file's choice was
  // made from the same list, else the fastest by measurement (run(i) runs candidate i once
  // and returns seconds), keeping the preferred one unless another is faster by `margin`.
  std::uint64_t pick(const std::string& key, const std::vector<std::string>& names,
                     const std::function<double(std::uint64_t)>& run, std::uint64_t preferred,
                     double margin);
  // Writes every choice when one was measured: a unique temporary beside the file, checked
  // writes, fsync and a rename, so that readers and other engines never see a partial file.
  // Throws std::runtime_error (or the file system error of making the folder) on failure.
  void save() const;

  const std::map<std::string, Choice>& choices() const { return choices_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::map<std::string, Choice> choices_;
  bool dirty_ = false;
};

}  // namespace vorn::metal
