// Whole runs on small random cubes: any size up to 16 x 16, 1 to 40
// channels, component counts -2 to 6, methods -1 to 7, with and without both
// filters, now and then the input named as an output. A run must end with 0
// or -1, and the files it writes must have exactly their sizes and no NaN
// among the spectra; a refused run leaves the cube alone and writes nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "support/fake_files.h"
#include "unmix/driver/run.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  int Byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const int width = 1 + in.Byte() % 16;
  const int height = 1 + in.Byte() % 16;
  const int channels = 1 + in.Byte() % 40;
  const int components = in.Byte() % 9 - 2;
  const int method = in.Byte() % 9 - 1;
  const int flags = in.Byte();
  const int maxGrey = (flags & 0x40) ? 1 + in.Byte() * 16 : 4096;
  std::wstring line = L"Tolvaran -x " + std::to_wstring(width) + L" -y " + std::to_wstring(height) + L" -c " +
                      std::to_wstring(channels) + L" -n " + std::to_wstring(components) + L" -u " +
                      std::to_wstring(method) + L" -m " + std::to_wstring(maxGrey);
  if (flags & 1) line += L" -g " + std::to_wstring(0.25 + (in.Byte() % 16) * 0.25);
  if (flags & 2) line += L" -f " + std::to_wstring(3 + in.Byte() % 4);
  if (flags & 4) line += L" -t " + std::to_wstring((in.Byte() % 8) * 0.05);
  // Now and then name the input as an output: the run must refuse and keep the cube.
  const bool outputIsInput = (flags & 0x38) == 0x38;
  const bool spectraIsInput = (flags & 0x38) == 0x30;
  line += spectraIsInput ? L" -s cube" : L" -s spectra";
  line += outputIsInput ? L" cube cube" : L" cube out";

  // The rest of the input is the cube, repeated to fill it; values scaled to the grey range.
  std::vector<unsigned char> cube(static_cast<std::size_t>(width) * height * channels * 2);
  const std::size_t rest = in.at < size ? size - in.at : 0;
  for (std::size_t i = 0; i + 1 < cube.size(); i += 2) {
    unsigned value = rest == 0 ? 0 : (data[in.at + (i / 2) % rest]) * ((flags & 0x80) ? 257u : 16u);
    cube[i] = static_cast<unsigned char>(value & 0xFF);
    cube[i + 1] = static_cast<unsigned char>(value >> 8);
  }
  test_support::FakeFiles files;
  files.files[L"cube"] = cube;
  platform::StringConsole console;
  unmix::RunEnvironment env{console, files, 1ull << 30};
  const int status = unmix::RunUnmix(line, env);
  if (status != 0 && status != -1) __builtin_trap();
  if (outputIsInput || spectraIsInput) {
    if (status != -1 || files.files[L"cube"] != cube || files.files.size() != 1) __builtin_trap();
    return 0;
  }
  if (status == 0) {
    const int k = components < 2 ? -1 : components;
    const auto& out = files.files[L"out"];
    const auto& spectra = files.files[L"spectra"];
    if (out.size() % (static_cast<std::size_t>(width) * height * 2) != 0) __builtin_trap();
    const std::size_t written = out.size() / (static_cast<std::size_t>(width) * height * 2);
    if (k > 0 && written != static_cast<std::size_t>(k)) __builtin_trap();
    if (spectra.size() != static_cast<std::size_t>(channels) * written * 8) __builtin_trap();
    for (std::size_t i = 0; i + 8 <= spectra.size(); i += 8) {
      double v = 0;
      std::memcpy(&v, spectra.data() + i, 8);
      if (std::isnan(v)) __builtin_trap();
    }
  }
  return 0;
}
