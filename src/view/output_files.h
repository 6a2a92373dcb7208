#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/files.h"

namespace view {

// An output of the run, started before the work: a temporary file beside
// `path` that takes the place of any earlier file only once complete and
// synced (platform::OutputFile). Null when it cannot be started.
std::unique_ptr<platform::OutputFile> OpenOutput(const std::string& path);

// Writes `size` bytes as the file's whole content and puts it in place.
// Returns 0, or -1 when a write, the sync or the rename failed; the earlier
// file is then unchanged, and the temporary file goes with `file`.
[[nodiscard]] int WriteWhole(platform::OutputFile& file, const void* data, std::size_t size);

// The messages, shared by code and tests.
std::string OutputOpenMessage(const std::string& path);
std::string OutputWriteMessage(const std::string& path);

}  // namespace view
