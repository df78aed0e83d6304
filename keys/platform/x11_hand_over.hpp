#pragma once
// The hand-over to the clipboard keeper: the message that carries what the helper serves
// on the clipboard (its owner window and every entry) over the socket to the keeper, in
// the host's byte order (both ends are the same program on the same machine):
//   u64 owner window, u32 entry count, then per entry: text target, text type,
//   i32 format, text data; a text is a u64 length and its bytes.
// The reader bounds what a message can make it hold (entries, bytes in all, the format)
// and gives nothing for a message that is short, over a limit or malformed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keys/platform/clipboard.hpp"

namespace vorn::keys::platform::x11 {

// How long the hand-over may take, and how large the message may be.
inline constexpr auto kHandOverLimit = std::chrono::seconds(3);
inline constexpr std::uint64_t kHandOverSizeLimit = std::uint64_t{1} << 30;
inline constexpr std::uint32_t kMaxHandOverEntries = 4096;

struct HandOver {
  std::uint64_t owner = 0;  // the window that owned the clipboard when it was handed over
  std::vector<ClipboardEntry> entries;
};

std::string encode_hand_over(const HandOver& hand_over);

// Reads one message from `fd` (blocking); nullopt at the end of input, on an error, for an
// empty hand-over or one over a limit.
std::optional<HandOver> read_hand_over(int fd);

// Writes all of `data` to the socket `fd` before `deadline`; false on an error or time-out.
bool send_all(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline);

// The keeper's clipboard (x11_clipboard.cpp): takes the clipboard with the entries handed
// over when its owner is still the one that handed them over, tells `answer` whether it
// did, and returns once the clipboard is lost.
void keep_clipboard(HandOver hand_over, const std::function<void(bool)>& answer);

}  // namespace vorn::keys::platform::x11
