/*
 * Opens output files from UTF-8 paths, writes their content in a single call and words the failure
 * messages.
 */
#include "view/output_files.h"

#include "platform/wide_text.h"

namespace view {

std::unique_ptr<platform::OutputFile> OpenOutput(const std::string& path) {
  return platform::RealFiles().OpenWrite(platform::WidenUtf8(path));
}

// Commit runs only after a full write; a short one returns -1. Size 0 skips Write but still
// commits.
int WriteWhole(platform::OutputFile& file, const void* data, std::size_t size) {
  const bool written = size == 0 || file.Write(data, size) == static_cast<std::int64_t>(size);
  const bool committed = written && file.Commit();
  return committed ? 0 : -1;
}

std::string OutputOpenMessage(const std::string& path) { return "output file " + path + " could not be opened\n"; }

std::string OutputWriteMessage(const std::string& path) {
  return "output file " + path + " could not be written completely; any earlier file of that name is unchanged\n";
}

}  // namespace view
