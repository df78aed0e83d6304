#include "manager/format_choice.hpp"

#include "manager/json_util.hpp"
#include "manager/text.hpp"

#include <algorithm>

namespace vorn::ai::commands {
namespace {

using catalog::ModelRating;
using catalog::RatedFormat;

std::string p(std::string_view s) {
  return text::printable(s);
}

using text::code_points;
using text::pad_left;
using text::pad_right;

const RatedFormat* first_fitting(const ModelRating& m) {
  const RatedFormat* first = nullptr;
  for (const auto& f : m.formats) {
    if (!f.fits) continue;
    if (f.is_default) return &f;
    if (!first) first = &f;
  }
  return first;
}

Result<const RatedFormat*> from_model(const ModelRating& m, const FormatRequest& request) {
  const auto& name = m.model->name;
  if (!request.format) {
    if (const auto* f = first_fitting(m)) return f;
    return Failure{p(name) + " does not fit this machine: " + p(catalog::unavailable_reason(m.formats)),
                   1};
  }
  for (const auto& f : m.formats) {
    if (f.format_name != *request.format) continue;
    if (!f.fits) {
      return Failure{p(catalog::format_label(f)) + " does not fit this machine: " + p(f.reason), 1};
    }
    return &f;
  }
  std::vector<std::string> names;
  for (const auto& f : m.formats) names.push_back(p(f.format_name));
  return Failure::usage(p(name) + " has no format " + text::quoted(*request.format) + " here" +
                        (names.empty() ? std::string() : "; its formats: " + text::join(names, ", ")));
}

std::string download_text(const RatedFormat& r) {
  if (r.installed) return "installed";
  if (r.fetch_bytes == 0) return "on disk";
  if (r.fetch_bytes < catalog::format_bytes(r)) return cli::size_text(r.fetch_bytes) + " to download";
  return cli::size_text(r.fetch_bytes);
}

}  // namespace

std::optional<uint64_t> row_number(std::string_view answer, uint64_t rows) {
  if (!answer.empty() && answer.front() == '+') answer.remove_prefix(1);
  if (answer.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0 || n > rows) return std::nullopt;
  return n;
}

Result<const RatedFormat*> choose_format(const std::vector<ModelRating>& rated,
                                         const home::HomeState& state,
                                         const FormatRequest& request, bool interactive,
                                         const cli::Console& io) {
  if (request.model) {
    for (const auto& m : rated) {
      if (m.model->id == *request.model || text::ascii_iequal(m.model->name, *request.model)) {
        return from_model(m, request);
      }
    }
    std::vector<std::string> ids;
    for (const auto& m : rated) ids.push_back(p(m.model->id));
    return Failure::usage("no model " + text::quoted(*request.model) + " on the site; its models: " +
                          text::join(ids, ", "));
  }
  if (request.format) {
    std::vector<const ModelRating*> having;
    for (const auto& m : rated) {
      if (std::any_of(m.formats.begin(), m.formats.end(), [&](const RatedFormat& f) {
            return f.fits && f.format_name == *request.format;
          })) {
        having.push_back(&m);
      }
    }
    if (having.empty()) {
      return Failure::usage("no model has a format " + text::quoted(*request.format) +
                            " that fits this machine: see `vorn-ai models`");
    }
    if (having.size() > 1) {
      std::vector<std::string> ids;
      for (const auto* m : having) ids.push_back(p(m->model->id));
      return Failure::usage("several models have a format " + text::quoted(*request.format) +
                            ": name one (" + text::join(ids, ", ") + "), as in `vorn-ai install " +
                            ids.front() + " --format " + p(*request.format) + "`");
    }
    return from_model(*having.front(), request);
  }

  std::vector<const RatedFormat*> rows;
  std::vector<std::string> unfit;
  for (const auto& m : rated) {
    const bool any = std::any_of(m.formats.begin(), m.formats.end(),
                                 [](const RatedFormat& f) { return f.fits; });
    if (!any) {
      unfit.push_back(p(m.model->name) + ": " + p(catalog::unavailable_reason(m.formats)));
      continue;
    }
    for (const auto& f : m.formats) {
      if (f.fits) {
        rows.push_back(&f);
      } else {
        unfit.push_back(p(catalog::format_label(f)) + ": " + p(f.reason));
      }
    }
  }
  if (rows.empty()) {
    std::string message = "no model of the catalog fits this machine:";
    for (const auto& line : unfit) message += "\n  " + line;
    return Failure{message, 1};
  }

  size_t default_row = 0;
  bool found = false;
  const bool any_installed =
      std::any_of(rows.begin(), rows.end(), [](const RatedFormat* f) { return f->installed; });
  if (any_installed) {
    std::optional<std::string> served_model;
    std::optional<std::string> served_format;
    if (state.is_object()) {
      const auto service = state.find("service");
      if (service != state.end() && service->is_object()) {
        served_model = json::string_member(*service, "model");
        served_format = json::string_member(*service, "format");
      }
    }
    for (size_t i = 0; i < rows.size() && !found; ++i) {
      if (rows[i]->installed && served_model && served_format &&
          rows[i]->model->id == *served_model && rows[i]->format_name == *served_format) {
        default_row = i;
        found = true;
      }
    }
    for (size_t i = 0; i < rows.size() && !found; ++i) {
      if (rows[i]->installed) {
        default_row = i;
        found = true;
      }
    }
  } else {
    for (const auto& m : rated) {
      if (const auto* f = first_fitting(m)) {
        default_row = static_cast<size_t>(std::find(rows.begin(), rows.end(), f) - rows.begin());
        break;
      }
    }
  }

  std::vector<std::string> labels;
  size_t width = 0;
  for (const auto* f : rows) {
    labels.push_back(p(catalog::format_label(*f)));
    width = std::max(width, code_points(labels.back()));
  }
  std::string out = "Models for this machine:\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    out += "  " + pad_left(std::to_string(i + 1), 2) + ") " + pad_right(labels[i], width) + "  " +
           pad_left(download_text(*rows[i]), 16) + "  " +
           p(catalog::format_description(*rows[i])) + (i == default_row ? "  (default)" : "") +
           "\n";
  }
  if (!unfit.empty()) {
    out += "Not for this machine:\n";
    for (const auto& line : unfit) out += "      " + line + "\n";
  }
  if (!interactive) {
    cli::print_flush(out + "Model: " + labels[default_row] + "\n", io);
    return rows[default_row];
  }
  cli::print_flush(out, io);
  const std::string default_answer = std::to_string(default_row + 1);
  for (;;) {
    const auto answer = cli::ask("Model", default_answer, io);
    if (const auto n = row_number(answer, rows.size())) return rows[*n - 1];
    for (const auto* f : rows) {
      if (f->model->id == answer) return f;
    }
    cli::print_flush("  Answer a number from 1 to " + std::to_string(rows.size()) + ".\n", io);
  }
}

}  // namespace vorn::ai::commands
