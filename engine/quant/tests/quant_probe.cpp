// Command-line access to the weight readers for outside oracles (the NumPy checks in
// quant_oracle.py): each command reads files, runs one reader and writes plain results.
//
//   quant_probe dequant DIR OUTDIR        every integer/codebook tensor of a container,
//                                         dequantized to OUTDIR/<n>.f32; prints {name: n}
//   quant_probe scales DTYPE IN OUT       decodes the scales in IN to float32 OUT
//   quant_probe unpack BITS COUNT IN OUT  unpacks row-lsb rows of COUNT codes, a byte each
//   quant_probe sizes                     for each line "FORMAT ROWS COLS DTYPE" on standard
//                                         input, the section sizes as one JSON line, or
//                                         {"error": text}
//   quant_probe header FILE               {"header_size": N, "header": ...} or {"error": text}
//   quant_probe sections DIR              opens the container and prints, as one JSON object,
//                                         the hex of every tensor section's and aux section's
//                                         bytes: {"tensors": {name: {section: hex}}, "aux": ...}

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quant/container.hpp"
#include "engine/quant/row_codec.hpp"
#include "engine/quant/sections.hpp"
#include "engine/quant/weight_header.hpp"

namespace {

using namespace vorn;
using nlohmann::json;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

int dequant(const std::string& dir, const std::string& out_dir) {
  const quant::Container container(dir);
  json names = json::object();
  int n = 0;
  for (const auto& entry : container.tensors()) {
    const quant::Format& format = quant::format(entry.format);
    if (!entry.canonical || (format.family != "integer" && format.family != "codebook")) continue;
    const auto rows = entry.shape[0];
    const auto cols = entry.shape[1];
    const auto codes = container.bytes(entry.sections.find("codes")->second);
    const auto scales = container.bytes(entry.sections.find("scales")->second);
    std::vector<float> table;
    if (const auto t = entry.sections.find("table"); t != entry.sections.end()) {
      const auto bytes = container.bytes(t->second);
      table.resize(bytes.size() / 4);
      std::memcpy(table.data(), bytes.data(), table.size() * 4);
    }
    const size_t code_row = codes.size() / static_cast<size_t>(rows);
    const size_t scale_row = scales.size() / static_cast<size_t>(rows);
    std::vector<float> out(static_cast<size_t>(rows * cols));
    for (std::int64_t r = 0; r < rows; ++r) {
      quant::dequant_row(format, codes.data() + static_cast<size_t>(r) * code_row,
                         scales.data() + static_cast<size_t>(r) * scale_row, entry.scale_dtype,
                         table.empty() ? nullptr : table.data(), cols,
                         out.data() + static_cast<size_t>(r * cols));
    }
    write_file(out_dir + "/" + std::to_string(n) + ".f32", out.data(), out.size() * 4);
    names[entry.name] = n++;
  }
  std::cout << names.dump() << "\n";
  return 0;
}

int scales(const std::string& dtype, const std::string& in, const std::string& out) {
  const auto bytes = read_file(in);
  const size_t step = static_cast<size_t>(quant::scale_bytes(dtype));
  std::vector<float> values(bytes.size() / step);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = quant::scale_value(&bytes[i * step], dtype);
  write_file(out, values.data(), values.size() * 4);
  return 0;
}

int unpack(int bits, std::int64_t count, const std::string& in, const std::string& out) {
  const auto bytes = read_file(in);
  const auto row = static_cast<size_t>(quant::row_lsb_bytes(bits, count));
  const size_t rows = row == 0 ? 0 : bytes.size() / row;
  std::vector<std::uint8_t> codes(rows * static_cast<size_t>(count));
  for (size_t r = 0; r < rows; ++r) {
    // Each row goes through an exactly sized copy, so an over-read shows under ASan.
    std::vector<std::uint8_t> packed(bytes.begin() + static_cast<std::ptrdiff_t>(r * row),
                                     bytes.begin() + static_cast<std::ptrdiff_t>((r + 1) * row));
    quant::unpack_row_lsb(packed.data(), bits, count,
                          codes.data() + r * static_cast<size_t>(count));
  }
  write_file(out, codes.data(), codes.size());
  return 0;
}

int sizes() {
  std::string format, dtype;
  std::int64_t rows = 0, cols = 0;
  while (std::cin >> format >> rows >> cols >> dtype) {
    try {
      std::cout << json(quant::section_sizes(format, {rows, cols}, dtype)).dump() << "\n";
    } catch (const std::invalid_argument& error) {
      std::cout << json{{"error", error.what()}}.dump() << "\n";
    }
  }
  return 0;
}

int header(const std::string& path) {
  try {
    const MappedFile file(path);
    std::uint64_t size = 0;
    auto parsed = weight_header(file, size);
    std::cout << json{{"header_size", size}, {"header", parsed}}.dump() << "\n";
  } catch (const std::exception& error) {
    std::cout << json{{"error", error.what()}}.dump() << "\n";
  }
  return 0;
}



std::string hex_of(std::span<const std::uint8_t> bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

int sections(const std::string& dir) {
  const quant::Container container(dir);
  json out = {{"tensors", json::object()}, {"aux", json::object()}};
  for (const auto& entry : container.tensors()) {
    json& tensor = out["tensors"][entry.name];
    tensor = json::object();
    for (const auto& [name, section] : entry.sections) tensor[name] = hex_of(container.bytes(section));
  }
  for (const auto& [name, section] : container.aux()) out["aux"][name] = hex_of(container.bytes(section));
  std::cout << out.dump() << "\n";
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 3 && a[0] == "dequant") return dequant(a[1], a[2]);
    if (a.size() == 4 && a[0] == "scales") return scales(a[1], a[2], a[3]);
    if (a.size() == 5 && a[0] == "unpack")
      return unpack(std::stoi(a[1]), std::stoll(a[2]), a[3], a[4]);
    if (a.size() == 1 && a[0] == "sizes") return sizes();
    if (a.size() == 2 && a[0] == "header") return header(a[1]);
    if (a.size() == 2 && a[0] == "sections") return sections(a[1]);
  } catch (const std::exception& error) {
    std::cerr << "quant_probe: " << error.what() << "\n";
    return 1;
  }
  std::cerr << "usage: quant_probe dequant|scales|unpack|sizes|header|sections ...\n";
  return 2;
}
