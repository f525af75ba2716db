#pragma once
// Reading corpora: a text file with one case per line,
//   <target> <input> => <expected>
// Blank lines and lines starting with '#' are skipped. Inputs and expectations are escaped:
// \t \n \r \\ \xHH, and $(N*text) repeats text N times.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

struct CorpusCase {
  int line = 0;
  std::string target;
  std::string input;
  std::string expected;
};

// Parameterised tests name a case by its line.
inline void PrintTo(const CorpusCase& c, std::ostream* os) { *os << "corpus line " << c.line; }

std::string unescape_corpus_text(std::string_view text);

// Reads every case of the file; a file that cannot be opened or a malformed line is a test
// failure (reported through GoogleTest), never a silently shorter corpus.
std::vector<CorpusCase> load_corpus(const std::string& path);

}  // namespace kestro::testing
