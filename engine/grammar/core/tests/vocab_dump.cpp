// Writes the decoded vocabulary of a tokenizer.json as the grammar library sees it: the
// vocabulary kind on the first line, then one line per id with the id and the hex bytes
// of its text (empty for ids without text).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/grammar/core/tokenizer_info.hpp"
#include "engine/text/tokenizer/tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: grammar_vocab_dump TOKENIZER_JSON\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "cannot read " << argv[1] << '\n';
    return 1;
  }
  auto tok = vorn::text::tokenizer::Tokenizer::from_json(text.str());
  std::vector<std::string> strings;
  for (const auto& [s, id] : tok.vocabulary()) {
    if (id >= strings.size()) strings.resize(id + 1);
    strings[id] = s;
  }
  auto type = vorn::grammar::vocab_type_of(text.str());
  vorn::grammar::TokenizerInfo info(strings, type);
  std::printf("%d\n", static_cast<int>(type));
  const auto& dec = info.GetDecodedVocab();
  for (std::size_t id = 0; id < dec.size(); ++id) {
    std::printf("%zu ", id);
    for (unsigned char c : dec[id]) std::printf("%02x", c);
    std::printf("\n");
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
