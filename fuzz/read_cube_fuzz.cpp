// ReadCube on arbitrary bytes and dimensions.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/console.h"
#include "support/fake_files.h"
#include "unmix/core/messages.h"
#include "unmix/io/cube_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  params.width = 1 + data[0] % 16;
  params.height = 1 + data[1] % 16;
  params.channels = 1 + data[2] % 40;
  test_support::FakeFiles files;
  files.files[L"cube"] = std::vector<unsigned char>(data + 3, data + size);
  platform::StringConsole console;
  unmix::MessageSink sink(console);
  unmix::PlaneSet planes =
      unmix::AllocPlaneSet(params.channels, static_cast<std::int64_t>(params.width) * params.height);
  const int result = unmix::ReadCube(files, L"cube", planes, params, sink);
  const std::size_t needed = static_cast<std::size_t>(params.width) * params.height * params.channels * 2;
  // A cube is read exactly when the file holds all of it.
  if ((result == 0) != (size - 3 >= needed)) __builtin_trap();
  if (result == 0) {
    const std::uint8_t* bytes = data + 3;
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(params.width) * params.height; ++p)
      for (int c = 0; c < params.channels; ++c, bytes += 2)
        if (planes[c][p] != static_cast<double>(bytes[0] | (bytes[1] << 8))) __builtin_trap();
  }
  return 0;
}
