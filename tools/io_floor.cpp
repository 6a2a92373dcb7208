// The cost floor of a run: read the cube into double planes and write a zero
// abundance file of K planes, through the same readers and writers the
// unmixing program uses, and nothing else.
// Usage: io_floor [-x width] [-y height] [-c channels] [-n components] <cube> <output>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/io/cube_files.h"

int main(int argc, char** argv) {
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  const char* names[2] = {nullptr, nullptr};
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0' && i + 1 < argc) {
      const int value = std::atoi(argv[i + 1]);
      switch (argv[i][1]) {
        case 'x': params.width = value; break;
        case 'y': params.height = value; break;
        case 'c': params.channels = value; break;
        case 'n': params.components = value; break;
        default: std::printf("unknown option %s\n", argv[i]); return 2;
      }
      ++i;
    } else if (positional < 2) {
      names[positional++] = argv[i];
    }
  }
  if (positional != 2 || params.width <= 0 || params.height <= 0 || params.channels <= 0 || params.components <= 0) {
    std::printf("usage: io_floor [-x width] [-y height] [-c channels] [-n components] <cube> <output>\n");
    return 2;
  }
  unmix::MessageSink messages(platform::StdConsole());
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  unmix::PlaneSet channels = unmix::AllocImagePlanes(params.channels, pixels);
  unmix::PlaneSet abundances = unmix::AllocImagePlanes(params.components, pixels);
  if (!channels || !abundances) return 1;
  if (unmix::ReadCube(platform::RealFiles(), platform::WidenUtf8(names[0]), channels, params, messages) != 0) return 1;
  params.channels = params.components;
  const int status = unmix::WriteAbundances(platform::RealFiles(), platform::WidenUtf8(names[1]), abundances, params,
                                            params.channels, messages);
  platform::StdConsole().Flush();
  return status == 0 ? 0 : 1;
}
