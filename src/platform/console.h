#pragma once

#include <string>
#include <string_view>

namespace platform {

// The one output path for a console program's messages. Text is UTF-8; the
// standard console writes it to standard output unchanged and never to
// standard error, so wide and narrow printing can never be mixed.
class Console {
 public:
  virtual ~Console() = default;
  virtual void Write(std::string_view utf8) = 0;
  virtual void Flush() {}
};

// Standard output, buffered; flushed at Flush and at process end.
Console& StdConsole();

// Collects everything written, for tests and for callers that want the text.
class StringConsole : public Console {
 public:
  void Write(std::string_view utf8) override { text_.append(utf8); }
  const std::string& Text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace platform
