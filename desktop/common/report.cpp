#include "desktop/common/report.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace kestro::desktop {

std::string error_report(const Error& error) {
  std::string out = error.message();
  std::vector<const Error*> causes;
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes.size() > 1;
  const std::string continuation(numbered ? 7 : 4, ' ');
  for (size_t i = 0; i < causes.size(); ++i) {
    out += '\n';
    out += numbered ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
    std::string_view text = causes[i]->message();
    for (size_t start = 0;;) {
      size_t end = text.find('\n', start);
      out.append(text.substr(start, end - start));
      if (end == std::string_view::npos) break;
      out += '\n';
      out += continuation;
      start = end + 1;
    }
  }
  return out;
}

}  // namespace kestro::desktop
