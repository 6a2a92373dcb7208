#pragma once

#include <string>

namespace test_support {

// `text` with every "{d}" replaced by `dir`: a row's own folder in its
// arguments and expected messages.
std::string Fill(const std::string& text, const std::string& dir);

// Whether `text` is `pattern`, where each "{n}" in the pattern stands for
// any whole number (such as the memory the machine has free).
bool MatchesMessage(const std::string& text, const std::string& pattern);

}  // namespace test_support
