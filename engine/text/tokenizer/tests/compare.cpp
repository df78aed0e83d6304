// Compares our tokenizer with expected results written by the reference package.
//   text_tokenizer_compare TOKENIZER_JSON CASES_JSONL [MAX_REPORTS]
// Each case line: {"t": text, "a": ids, "b": ids with special tokens, "c": decode of "b",
// "d": decode of "b" skipping special tokens, "r": ids, "e"/"f": decode of "r" keeping/skipping}.
// Prints every difference (up to MAX_REPORTS) and exits 1 when there is any.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/tokenizer/tokenizer.hpp"

namespace {

std::string show(const std::vector<std::uint32_t>& ids) { return nlohmann::json(ids).dump(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: text_tokenizer_compare TOKENIZER_JSON CASES_JSONL [MAX_REPORTS]\n";
        return 2;
    }
    const int max_reports = argc > 3 ? std::stoi(argv[3]) : 20;
    using vorn_text::tokenizer::Tokenizer;
    const Tokenizer tok = Tokenizer::from_file(argv[1]);
    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 2;
    }
    std::size_t cases = 0, failures = 0;
    int reports = 0;
    std::string line;
    const auto report = [&](const std::string& what, const std::string& text, const std::string& want,
                            const std::string& got) {
        ++failures;
        if (reports++ >= max_reports) return;
        std::cerr << "MISMATCH " << what << " for " << nlohmann::json(text).dump() << "\n  want " << want << "\n  got  "
                  << got << "\n";
    };
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto c = nlohmann::json::parse(line);
        ++cases;
        const std::string text = c.value("t", "");
        try {
            if (c.contains("a")) {
                const auto got = tok.encode(text, false);
                const auto want = c["a"].get<std::vector<std::uint32_t>>();
                if (got != want) report("encode", text, show(want), show(got));
            }
            if (c.contains("b")) {
                const auto got = tok.encode(text, true);
                const auto want = c["b"].get<std::vector<std::uint32_t>>();
                if (got != want) report("encode+special", text, show(want), show(got));
                if (c.contains("c")) {
                    const auto dec = tok.decode(want, false);
                    if (dec != c["c"].get<std::string>())
                        report("decode", text, nlohmann::json(c["c"]).dump(), nlohmann::json(dec).dump());
                }
                if (c.contains("d")) {
                    const auto dec = tok.decode(want, true);
                    if (dec != c["d"].get<std::string>())
                        report("decode-skip", text, nlohmann::json(c["d"]).dump(), nlohmann::json(dec).dump());
                }
            }
            if (c.contains("r")) {
                const auto ids = c["r"].get<std::vector<std::uint32_t>>();
                const auto keep = tok.decode(ids, false);
                if (keep != c["e"].get<std::string>())
                    report("decode-random " + show(ids), text, nlohmann::json(c["e"]).dump(), nlohmann::json(keep).dump());
                const auto skip = tok.decode(ids, true);
                if (skip != c["f"].get<std::string>())
                    report("decode-random-skip " + show(ids), text, nlohmann::json(c["f"]).dump(),
                           nlohmann::json(skip).dump());
            }
        } catch (const std::exception& e) {
            report("exception", text, "no exception", e.what());
        }
    }
    std::cout << argv[1] << ": " << cases << " cases, " << failures << " differences\n";
    return failures == 0 && cases > 0 ? 0 : 1;
}
