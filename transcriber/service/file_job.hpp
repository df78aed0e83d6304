#pragma once
// File transcription: a `file` request decodes the file to 16 kHz mono, opens a
// recogniser of its own and recognises the audio in windows of at most 30 s, sending
// each window's segments as it goes; it ends with one "file-done" or one "file-error".
// At most two jobs run at once (each holds a recogniser and its audio); later ones wait
// in order, silent until they start, and `cancel` ends a waiting job at once. Jobs that
// share an id are all reached by a `cancel` of that id, however their ends interleave.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "transcriber/service/asr.hpp"
#include "transcriber/service/protocol.hpp"

namespace vorn::transcriber {

// Walks 16 kHz samples in windows of at most 30 s: silent windows are skipped, the others
// recognised and cut at the last sentence end or widest pause before 28.5 s. emit gets
// each window's segments (file time) and the time reached; false stops the walk.
using WindowEmit = std::function<bool(std::vector<Segment> segments, double t)>;
bool walk_windows(std::span<const float> samples, asr::Recognizer& recognizer,
                  const WindowEmit& emit);

class FileJobs : public std::enable_shared_from_this<FileJobs> {
 public:
  static constexpr std::size_t kRunning = 2;

  FileJobs(std::shared_ptr<const asr::ModelFiles> files, std::shared_ptr<EventWriter> writer)
      : files_(std::move(files)), writer_(std::move(writer)) {}

  void start(const std::string& id, const std::string& path);
  void cancel(const std::string& id);

 private:
  struct Job {
    std::string id;
    std::string path;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  void run_thread(Job job);
  // Removes the entry of this job alone, under mu_.
  void forget(const Job& job);
  void run(const Job& job);

  std::shared_ptr<const asr::ModelFiles> files_;
  std::shared_ptr<EventWriter> writer_;
  std::mutex mu_;
  // Every job that has not ended, by id; a job's entry is told apart by its flag.
  std::unordered_multimap<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
  std::deque<Job> waiting_;
  std::size_t running_ = 0;
};

}  // namespace vorn::transcriber
