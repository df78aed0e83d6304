#include "manager/tui/term/keys.hpp"

#include "manager/tui/term/cell.hpp"

#include <utf8proc.h>

namespace vorn::ai::tui::term {

namespace {

// A CSI sequence longer than this is not a key; it is dropped whole. One that has not ended
// after kMaxUnfinished bytes is dropped as far as it came.
constexpr std::size_t kMaxSequence = 32;
constexpr std::size_t kMaxUnfinished = 4096;

// xterm's modifier parameter: 1 + (Shift 1, Alt 2, Control 4, Meta 8).
uint8_t modifiers_of(unsigned param) {
  if (param < 2) return 0;
  const unsigned bits = param - 1;
  uint8_t m = 0;
  if (bits & 1) m |= kShift;
  if (bits & 2) m |= kAlt;
  if (bits & 4) m |= kControl;
  if (bits & 8) m |= kAlt;
  return m;
}

// The key of a letter final (CSI or SS3): cursor keys, Home, End, F1 to F4.
std::optional<KeyEvent> letter_key(char final) {
  switch (final) {
    case 'A':
      return KeyEvent{KeyCode::Up, 0, 0};
    case 'B':
      return KeyEvent{KeyCode::Down, 0, 0};
    case 'C':
      return KeyEvent{KeyCode::Right, 0, 0};
    case 'D':
      return KeyEvent{KeyCode::Left, 0, 0};
    case 'H':
      return KeyEvent{KeyCode::Home, 0, 0};
    case 'F':
      return KeyEvent{KeyCode::End, 0, 0};
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return KeyEvent{KeyCode::F, static_cast<char32_t>(final - 'P' + 1), 0};
    default:
      return std::nullopt;
  }
}

// The key of "CSI n ~".
std::optional<KeyEvent> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return KeyEvent{KeyCode::Home, 0, 0};
    case 4:
    case 8:
      return KeyEvent{KeyCode::End, 0, 0};
    case 2:
      return KeyEvent{KeyCode::Insert, 0, 0};
    case 3:
      return KeyEvent{KeyCode::Delete, 0, 0};
    case 5:
      return KeyEvent{KeyCode::PageUp, 0, 0};
    case 6:
      return KeyEvent{KeyCode::PageDown, 0, 0};
    default:
      break;
  }
  // F1..F12 as xterm numbers them, with gaps at 16 and 22.
  static constexpr unsigned kF[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (unsigned i = 0; i < 12; ++i)
    if (kF[i] == n) return KeyEvent{KeyCode::F, static_cast<char32_t>(i + 1), 0};
  return std::nullopt;
}

// The key of one control byte or printable ASCII byte.
KeyEvent byte_key(unsigned char b) {
  switch (b) {
    case 0x0D:
    case 0x0A:
      return {KeyCode::Enter, 0, 0};
    case 0x09:
      return {KeyCode::Tab, 0, 0};
    case 0x7F:
    case 0x08:
      return {KeyCode::Backspace, 0, 0};
    case 0x1B:
      return {KeyCode::Esc, 0, 0};
    case 0x00:
      return {KeyCode::Char, ' ', kControl};
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) return {KeyCode::Char, static_cast<char32_t>('a' + b - 1), kControl};
  if (b >= 0x1C && b <= 0x1F) return {KeyCode::Char, static_cast<char32_t>('4' + b - 0x1C), kControl};
  return {KeyCode::Char, b, 0};
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
  bytes_.erase(0, pos_);
  pos_ = 0;
  bytes_.append(bytes);
  flushing_ = false;
}

KeyDecoder::Parse KeyDecoder::parse_escape(KeyEvent& key, std::size_t& used) const {
  const std::string_view rest = std::string_view(bytes_).substr(pos_);
  if (rest.size() < 2) return Parse::NeedMore;
  const char intro = rest[1];
  if (intro == '[') {
    // CSI: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one final byte.
    std::size_t i = 2;
    while (i < rest.size()) {
      const auto b = static_cast<unsigned char>(rest[i]);
      if (b >= 0x40 && b <= 0x7E) break;
      if (b < 0x20 || b > 0x3F) {
        // Not a sequence after all: Esc, then the bytes on their own.
        used = 1;
        key = {KeyCode::Esc, 0, 0};
        return Parse::Key;
      }
      ++i;
    }
    if (i >= rest.size()) {
      if (i < kMaxUnfinished) return Parse::NeedMore;
      used = i;  // no final byte in sight: not a key, and not worth keeping
      return Parse::Skip;
    }
    if (i > kMaxSequence) {
      used = i + 1;
      return Parse::Skip;
    }
    used = i + 1;
    const std::string_view params = rest.substr(2, i - 2);
    const char final = rest[i];
    if (!params.empty() && (params[0] < '0' || params[0] > ';')) return Parse::Skip;  // private
    unsigned values[2] = {0, 0};
    std::size_t count = 0;
    for (const char c : params) {
      if (c == ';') {
        if (++count >= 2) break;
      } else if (c >= '0' && c <= '9') {
        if (values[count] < 1000) values[count] = values[count] * 10 + static_cast<unsigned>(c - '0');
      } else {
        return Parse::Skip;
      }
    }
    std::optional<KeyEvent> found;
    if (final == 'Z') {
      found = KeyEvent{KeyCode::BackTab, 0, kShift};
    } else if (final == '~') {
      found = tilde_key(values[0]);
    } else {
      found = letter_key(final);
    }
    if (!found) return Parse::Skip;
    key = *found;
    key.modifiers |= modifiers_of(values[1]);
    return Parse::Key;
  }
  if (intro == 'O') {
    if (rest.size() < 3) return Parse::NeedMore;
    used = 3;
    const std::optional<KeyEvent> found = letter_key(rest[2]);
    if (!found) return Parse::Skip;
    key = *found;
    return Parse::Key;
  }
  if (intro == '\x1b') {
    used = 1;
    key = {KeyCode::Esc, 0, 0};
    return Parse::Key;
  }
  // Esc and then a key: that key with Alt.
  const auto b = static_cast<unsigned char>(intro);
  if (b < 0x80) {
    used = 2;
    key = byte_key(b);
    key.modifiers |= kAlt;
    return Parse::Key;
  }
  std::size_t at = pos_ + 1;
  const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (rest.size() - 1 < need && !flushing_) return Parse::NeedMore;
  key = {KeyCode::Char, next_code_point(bytes_, at), kAlt};
  used = at - pos_;
  return Parse::Key;
}

KeyDecoder::Parse KeyDecoder::parse(KeyEvent& key, std::size_t& used) const {
  const auto b = static_cast<unsigned char>(bytes_[pos_]);
  if (b == 0x1B) {
    const Parse p = parse_escape(key, used);
    if (p != Parse::NeedMore || !flushing_) return p;
    used = 1;  // a lone or cut escape once no more bytes came
    key = {KeyCode::Esc, 0, 0};
    return Parse::Key;
  }
  if (b < 0x80) {
    used = 1;
    key = byte_key(b);
    return Parse::Key;
  }
  const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  const std::size_t have = bytes_.size() - pos_;
  if (have < need && !flushing_) {
    // Wait only while the bytes so far can still begin a character.
    bool can_continue = true;
    for (std::size_t i = 1; i < have; ++i)
      if ((static_cast<unsigned char>(bytes_[pos_ + i]) & 0xC0) != 0x80) can_continue = false;
    if (can_continue) return Parse::NeedMore;
  }
  std::size_t at = pos_;
  const char32_t cp = next_code_point(bytes_, at);
  used = at - pos_;
  key = {KeyCode::Char, cp, 0};
  return Parse::Key;
}

std::optional<KeyEvent> KeyDecoder::next() {
  while (pos_ < bytes_.size()) {
    KeyEvent key;
    std::size_t used = 0;
    const Parse p = parse(key, used);
    if (p == Parse::NeedMore) return std::nullopt;
    pos_ += used;
    if (p == Parse::Key) return key;
  }
  flushing_ = false;
  return std::nullopt;
}

}  // namespace vorn::ai::tui::term
