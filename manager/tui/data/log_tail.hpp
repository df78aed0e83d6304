#pragma once
// The tail of the server log as the menu shows it: each check reads what the file gained
// since the last one. The file is opened without blocking and only a regular file is read,
// so a FIFO or a device in its place never stops the menu; a check reads at most the last
// 1 MiB of the new bytes, so a log that grew by gigabytes costs no more than that.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::ai::tui::data {

struct LogTail {
  std::filesystem::path path;
  uint64_t offset = 0;             // bytes of the file already taken
  std::vector<std::string> lines;  // oldest first
  std::size_t scroll = 0;          // lines between the view's bottom and the last line
  // The raw bytes of a last line whose end has not been written yet (it is shown as the
  // last of `lines`): the next check completes that line instead of starting a new one.
  std::string unfinished;
  // Which file the offset belongs to (device and inode), once one was read: a new file
  // moved into the log's place starts the tail over even when it is longer than the old.
  std::optional<std::pair<uint64_t, uint64_t>> file;
  // Rows the last frame's view had (0 before the first): scrolling back stops where the
  // oldest line reaches the view's top, so the view never goes blank.
  mutable std::size_t view_rows = 0;
};

// The most lines a tail keeps and the most new bytes one check reads.
inline constexpr std::size_t kLogLines = 5000;
inline constexpr uint64_t kLogReadBytes = 1ull << 20;

// One check: a file that shrank (truncated) or is another file now (replaced) starts the
// tail over; one that grew
// adds its new lines (split at CR and LF, empty ones dropped, a last line without its end
// shown and completed in place by the next check, so a line or a character written in two
// pieces stays whole; invalid UTF-8 replaced); when more than the read limit is new, only the last
// bytes are read and their first, cut line is dropped. A file that cannot be opened or is
// not a regular file counts as empty; a failed read changes nothing.
void check_log(LogTail& tail);

}  // namespace vorn::ai::tui::data
