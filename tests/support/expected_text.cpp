/*
 * Fills folder markers into expected texts and compares messages with patterns in one forward
 * pass, without backtracking.
 */
#include "support/expected_text.h"

#include <cctype>
#include <cstddef>

namespace test_support {

std::string Fill(const std::string& text, const std::string& dir) {
  std::string filled;
  std::size_t from = 0;
  // The search goes on in `text`, not in the result, so a "{d}" inside `dir` is not expanded.
  for (std::size_t at = text.find("{d}"); at != std::string::npos; from = at + 3, at = text.find("{d}", from))
    filled += text.substr(from, at - from) + dir;
  return filled + text.substr(from);
}

bool MatchesMessage(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (std::size_t p = 0; p < pattern.size();) {
    // Takes every digit it can: "{n}5" cannot match "125", as the 5 is already used up.
    if (pattern.compare(p, 3, "{n}") == 0) {
      const std::size_t digits = t;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
      if (t == digits) return false;
      p += 3;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return false;
      ++t;
      ++p;
    }
  }
  return t == text.size();
}

}  // namespace test_support
