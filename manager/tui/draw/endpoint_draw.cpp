#include "manager/tui/draw/endpoint_draw.hpp"

#include "manager/tui/app/views.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/draw/wrap.hpp"

#include <algorithm>

namespace vorn::ai::tui::draw {

namespace {

using term::Style;
using widgets::Line;
using widgets::Rect;
using widgets::Span;

constexpr std::size_t kLabelWidth = 10;

// A text's line-feed-separated pieces (one empty piece for an empty text).
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

Line labelled(const char* label, std::string value, Style value_style = {}) {
  std::string padded(label);
  if (padded.size() < kLabelWidth) padded.append(kLabelWidth - padded.size(), ' ');
  return Line(std::vector<Span>{{std::move(padded), term::mods(term::kDim)}, {std::move(value), value_style}});
}

uint16_t rows_of(std::size_t n, uint16_t extra) {
  return static_cast<uint16_t>(std::min<std::size_t>(n + extra, 0xFFFF));
}

// Valid UTF-8: bytes that are not become the replacement character.
std::string valid_text(std::string_view bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) term::append_utf8(out, term::next_code_point(bytes, pos));
  return out;
}

}  // namespace

void draw_endpoint(term::Buffer& buf, Rect body, const app::EndpointTexts& t) {
  std::vector<Line> info;
  info.push_back(labelled("Base URL", t.base_url, term::mods(term::kBold)));
  for (std::size_t i = 1; i < t.places.size(); ++i)
    info.push_back(labelled("Also", t.places[i].url + "  (" + t.places[i].where + ")"));
  info.push_back(labelled("Model", t.served));
  info.push_back(labelled("Format", t.format));
  info.push_back(labelled("API key", t.api_key.value_or("not needed (this machine only)")));
  if (t.layout && *t.layout != "single") info.push_back(labelled("GPUs", app::layout_label(*t.layout)));
  if (t.boot) info.push_back(labelled("At boot", "starts at boot (a systemd unit)"));

  std::vector<Line> curl;
  for (std::string& l : pieces(t.curl_chat)) curl.emplace_back(std::move(l));
  curl.emplace_back("");
  for (std::string& l : pieces(t.curl_health)) curl.emplace_back(std::move(l));
  const std::size_t curl_lines = curl.size() - 1;

  std::vector<Line> python;
  for (std::string& l : pieces(t.python)) python.emplace_back(std::move(l));

  const widgets::Constraint c[] = {widgets::length(rows_of(info.size(), 2)),
                                   widgets::length(rows_of(curl_lines, 3)),
                                   widgets::length(rows_of(python.size(), 2)), widgets::min(0)};
  const auto rows = widgets::split_rows(body, c);
  widgets::paragraph(buf, titled_box(buf, rows[0], "OpenAI-compatible API"), info, false);
  widgets::paragraph(buf, titled_box(buf, rows[1], "curl"), curl, false);
  widgets::paragraph(buf, titled_box(buf, rows[2], "Python (pip install openai)"), python, false);

  const Rect rest = rows[3];
  if (rest.width < 2) return;
  const char* note =
      t.container_main
          ? "The container's main process: Docker restarts and stops it. Other machines reach it at "
            "the host's address and the port the container publishes (the addresses above are the "
            "container's own)."
      : t.is_public
          ? "Open to the network: other machines connect with the API key. Beyond a trusted "
            "network, put HTTPS in front of it (a reverse proxy). o makes it this machine only."
          : "Only this machine can connect. o restarts it on the network, with an API key.";
  const Rect inner{static_cast<uint16_t>(rest.x + 1), rest.y, static_cast<uint16_t>(rest.width - 2), rest.height};
  widgets::paragraph(buf, inner, {Line(note, term::mods(term::kDim))}, true);
}

void draw_server_log(term::Buffer& buf, Rect body, const data::LogTail& tail) {
  const std::string title = valid_text(tail.path.native()) + (tail.scroll == 0 ? "  (following)" : "");
  const Rect inside = titled_box(buf, body, title);
  const std::size_t n = tail.lines.size();
  const std::size_t visible = body.height > 2 ? body.height - 2u : 0u;
  tail.view_rows = visible;
  const std::size_t end = n > tail.scroll ? n - tail.scroll : 0;
  const std::size_t start = end > visible ? end - visible : 0;
  std::vector<Line> shown;
  shown.reserve(end - start);
  // A row shows the start of its line: a long line is not copied and laid out whole every frame.
  for (std::size_t i = start; i < end; ++i)
    shown.emplace_back(std::string(head_that_fits(tail.lines[i], inside.width)));
  widgets::paragraph(buf, inside, shown, false);
}

}  // namespace vorn::ai::tui::draw
