#include "testing/corpus.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestro::testing {

std::string unescape_corpus_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      size_t star = s.find('*', i);
      size_t close = s.find(')', star);
      size_t count = std::stoul(std::string(s.substr(i + 2, star - i - 2)));
      std::string piece = unescape_corpus_text(s.substr(star + 1, close - star - 1));
      for (size_t k = 0; k < count; ++k) out += piece;
      i = close;
      continue;
    }
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += '\\';
        out += e;
    }
  }
  return out;
}

std::vector<CorpusCase> load_corpus(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<CorpusCase> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find(' ');
    size_t arrow = line.rfind(" => ");
    if (space == std::string::npos || arrow == std::string::npos || arrow < space) {
      ADD_FAILURE() << path << " line " << number << " is malformed";
      continue;
    }
    std::string_view view(line);
    cases.push_back({number, line.substr(0, space),
                     unescape_corpus_text(view.substr(space + 1, arrow - space - 1)),
                     unescape_corpus_text(view.substr(arrow + 4))});
  }
  return cases;
}

}  // namespace kestro::testing
