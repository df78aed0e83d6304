#include "manager/tui/draw/chat_draw.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "manager/text.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/draw/wrap.hpp"

namespace vorn::ai::tui::draw {
namespace {

using term::Color;
using widgets::Line;
using widgets::Rect;
using widgets::Span;

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

double seconds(chat::Duration d) {
  return std::chrono::duration<double>(d).count();
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    term::next_code_point(s, i);
    ++n;
  }
  return n;
}

void add_wrapped(std::vector<Line>& out, std::string_view text, std::size_t width,
                 term::Style style) {
  for (auto& piece : wrap_words(text, width)) out.emplace_back("  " + piece, style);
}

// An entry's texts are set once or grow at their end while streaming: a text's length with
// this hash of its first and last 4 KiB tells a change apart without reading a long paste
// every frame.
std::size_t ends_hash(std::string_view text) {
  constexpr std::size_t kEnds = 4096;
  return text.size() <= 2 * kEnds ? std::hash<std::string_view>{}(text)
                                  : std::hash<std::string_view>{}(text.substr(0, kEnds)) ^
                                        (std::hash<std::string_view>{}(text.substr(text.size() - kEnds)) * 31);
}

// The entry's reasoning's length in characters, from the entry's keeping when it did not change.
std::size_t reasoning_characters(const chat::Entry& e) {
  chat::CountedText& kept = e.counted;
  const std::size_t hash = ends_hash(e.reasoning);
  if (kept.size != e.reasoning.size() || kept.hash != hash) {
    kept.characters = characters(e.reasoning);
    kept.size = e.reasoning.size();
    kept.hash = hash;
  }
  return kept.characters;
}

// The end of `text` that holds its last `pieces` line-feed-separated pieces (all of it when
// it has no more). The word wrapper wraps each piece on its own, so the lines of this end
// are the last lines of the whole text, and there are at least `pieces` of them.
std::string_view last_pieces(std::string_view text, std::size_t pieces) {
  std::size_t end = text.size();
  for (std::size_t n = 0; n < pieces; ++n) {
    const std::size_t lf = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    if (lf == std::string_view::npos) return text;
    end = lf;
  }
  return text.substr(end + 1);
}

// The entry's text wrapped, from the entry's keeping when neither the text nor the width
// changed since the last frame and the kept lines reach back far enough. With `only_end`
// just the end that holds the last `wanted` lines is laid out; a kept layout saves even
// finding that end again in a long answer.
void add_wrapped_kept(std::vector<Line>& out, const chat::Entry& e, std::string_view text, std::size_t width,
                      term::Style style, std::size_t wanted, bool only_end) {
  chat::WrappedText& kept = e.wrapped;
  const std::size_t hash = ends_hash(text);
  if (kept.width != width || kept.size != text.size() || kept.hash != hash || kept.pieces < wanted) {
    const std::string_view shown = only_end ? last_pieces(text, wanted) : text;
    kept.lines = wrap_words(shown, width);
    kept.width = width;
    kept.size = text.size();
    kept.hash = hash;
    kept.pieces = shown.size() == text.size() ? SIZE_MAX : wanted;
  }
  // Only the last `wanted` lines can be seen: the rest is not laid out at all.
  const std::size_t skip = kept.lines.size() > wanted ? kept.lines.size() - wanted : 0;
  for (std::size_t i = skip; i < kept.lines.size(); ++i) out.emplace_back("  " + kept.lines[i], style);
}

std::string_view without_leading_breaks(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

// The reasoning's last four lines, trimmed as one block.
std::string reasoning_tail(std::string_view reasoning) {
  std::size_t start = reasoning.size();
  for (int lines = 0; lines < 4 && start > 0;) {
    --start;
    if (reasoning[start] == '\n' && ++lines == 4) {
      ++start;
      break;
    }
  }
  return text::trim(reasoning.substr(start));
}

std::string statistics(const chat::Summary& s) {
  std::vector<std::string> parts;
  parts.push_back(fixed(seconds(s.total), 2) + " s");
  if (s.first_token) parts.push_back("first token " + fixed(seconds(*s.first_token), 2) + " s");
  if (s.usage) {
    const auto& u = *s.usage;
    parts.push_back(u.cached != 0 ? std::to_string(u.prompt) + " in (" + std::to_string(u.cached) + " cached)"
                                  : std::to_string(u.prompt) + " in");
    parts.push_back(std::to_string(u.completion) + " out");
    if (s.first_token && s.total >= *s.first_token && u.completion >= 2) {
      const double generation = seconds(s.total - *s.first_token);
      if (generation > 0)
        parts.push_back(fixed(static_cast<double>(u.completion - 1) / generation, 1) + " tok/s");
    }
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " · ") + p;
  return joined;
}

}  // namespace

std::string live_tokens_text(const chat::Entry& entry) {
  if (!entry.live) return "";
  const auto& live = *entry.live;
  std::string out = " " + std::to_string(live.tokens) + " tokens";
  if (live.rate) out += " · " + fixed(*live.rate, 1) + " tok/s";
  return out;
}

namespace {

// The lines of one transcript entry, appended to `out`. Only its last `wanted` lines need to
// be right (the rest of the transcript's view lies in newer entries): an answer of a million
// short lines lays out only the end that can be seen, not the whole answer every frame.
void entry_lines(std::vector<Line>& out, const chat::Entry& e, std::size_t width,
                 std::size_t wanted = SIZE_MAX) {
  const term::Style dim = term::mods(term::kDim);
  out.emplace_back("");
  if (e.from_user) {
    out.emplace_back("You", term::fg(Color::Cyan, term::kBold));
    add_wrapped_kept(out, e, e.content, width, {}, wanted, false);
    return;
  }

  out.emplace_back("Model", term::fg(Color::Green, term::kBold));
  const std::string_view content = without_leading_breaks(e.content);
  // The end laid out is empty when the text ends in a line break.
  const bool end_empty = content.empty() || (wanted != SIZE_MAX && content.back() == '\n');
  if (!e.reasoning.empty()) {
    if (!e.content.empty() || e.failed || e.stopped) {
      out.emplace_back("  (thought: " + std::to_string(reasoning_characters(e)) + " characters)", dim);
    } else {
      out.emplace_back("  thinking…" + live_tokens_text(e), term::mods(term::kDim | term::kItalic));
      add_wrapped(out, reasoning_tail(e.reasoning), width, dim);
    }
  }
  add_wrapped_kept(out, e, content, width, e.failed ? term::fg(Color::Red) : term::Style{}, wanted,
                   wanted != SIZE_MAX);
  if (e.stopped) {
    out.emplace_back("  ■ Stopped (Esc). Write \"continue\" to go on.", term::fg(Color::Yellow));
  } else if (!e.summary) {
    if (!end_empty && e.live) out.emplace_back("  …" + live_tokens_text(e), dim);
  } else {
    add_wrapped(out, statistics(*e.summary), width, dim);
  }
}

}  // namespace

std::vector<Line> chat_lines(const chat::ChatScreen& screen, std::size_t width) {
  std::vector<Line> out;
  for (const auto& e : screen.transcript) entry_lines(out, e, width);
  return out;
}

void draw_chat(term::Buffer& buf, Rect body, const chat::ChatScreen& screen) {
  const widgets::Constraint c[] = {widgets::min(3), widgets::length(3)};
  const auto rows = widgets::split_rows(body, c);
  const std::string title = screen.title + " · thinking " + (screen.thinking ? "on" : "off") +
                            (screen.streaming ? " · answering…" : "");
  const Rect inside = titled_box(buf, rows[0], title);
  const std::size_t width = rows[0].width > 6 ? rows[0].width - 6u : 0u;
  const std::size_t visible = rows[0].height > 2 ? rows[0].height - 2u : 0u;
  // Only the newest entries that fill the view (and the scroll back) are laid out: their
  // lines are the transcript's last ones, so a long chat costs no more than a short one.
  const std::size_t needed = screen.scroll > SIZE_MAX - visible ? SIZE_MAX : screen.scroll + visible;
  std::vector<std::vector<Line>> newest;  // newest entry first
  std::size_t count = 0;
  for (auto it = screen.transcript.rbegin(); it != screen.transcript.rend() && count < needed; ++it) {
    newest.emplace_back();
    entry_lines(newest.back(), *it, width, needed - count);
    count += newest.back().size();
  }
  std::vector<Line> lines;
  lines.reserve(count);
  for (auto it = newest.rbegin(); it != newest.rend(); ++it)
    for (Line& l : *it) lines.push_back(std::move(l));
  // With every entry laid out this is the whole transcript and the offset is held to it;
  // otherwise the lines reach past scroll + visible, so the offset needs no holding.
  const std::size_t most = lines.size() > visible ? lines.size() - visible : 0;
  const std::size_t offset = std::min<std::size_t>(screen.scroll, most);
  screen.scroll_top = count < needed ? most : UINT64_MAX;
  const std::size_t end = lines.size() - offset;
  const std::size_t start = end > visible ? end - visible : 0;
  const std::vector<Line> shown(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                lines.begin() + static_cast<std::ptrdiff_t>(end));
  widgets::paragraph(buf, inside, shown, false);

  const Rect input = titled_box(buf, rows[1], "Message");
  // The cursor is at the line's end: a line longer than the box shows its end after "…", so
  // what is typed stays in view.
  const std::size_t room = input.width > 3 ? input.width - 3u : 0u;  // after "› ", before the cursor
  const std::string shown_input = tail_that_fits(screen.input, room) + "▏";
  widgets::paragraph(buf, input, {Line(std::vector<Span>{{"› ", term::fg(Color::Cyan)}, {shown_input, {}}})},
                     false);
}

}  // namespace vorn::ai::tui::draw
