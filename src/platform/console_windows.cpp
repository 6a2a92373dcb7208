#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// Messages end their lines with a line feed; a Windows console program
// writes CR LF (what the C runtime's text mode would make of them), into a
// console, a file or a pipe alike. A console gets the text as UTF-16, so
// every name shows as typed; a file or pipe gets UTF-8, the same bytes as on
// Linux apart from the line ends.
class WindowsConsole : public Console {
 public:
  WindowsConsole() {
    handle_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    isConsole_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle_, &mode) != 0;
  }
  void Write(std::string_view utf8) override {
    for (char c : utf8) {
      if (c == '\n') pending_ += '\r';
      pending_ += c;
    }
    // Large pieces into a file or pipe, line by line into a console.
    if (pending_.size() >= kBufferBytes || (isConsole_ && !pending_.empty() && pending_.back() == '\n')) Flush();
  }
  void Flush() override {
    if (pending_.empty() || handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
      pending_.clear();
      return;
    }
    if (isConsole_) {
      const std::wstring wide = WidenUtf8(pending_);
      DWORD written = 0;
      ::WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
      std::size_t done = 0;
      while (done < pending_.size()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(pending_.size() - done, 1u << 20));
        if (::WriteFile(handle_, pending_.data() + done, piece, &written, nullptr) == 0 || written == 0) break;
        done += written;
      }
    }
    pending_.clear();
  }

 private:
  static constexpr std::size_t kBufferBytes = 1 << 16;
  HANDLE handle_ = nullptr;
  bool isConsole_ = false;
  std::string pending_;
};

}  // namespace

Console& StdConsole() {
  // Never destroyed: the last messages are flushed after other objects' ends.
  static WindowsConsole* const console = new WindowsConsole;
  return *console;
}

}  // namespace platform
