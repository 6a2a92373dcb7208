#include "view/view_run.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/wide_text.h"
#include "view/annotations.h"
#include "view/composite.h"
#include "view/output_files.h"
#include "view/raw_files.h"
#include "view/residual_map.h"
#include "view/sample_mask.h"
#include "view/spectra_plot.h"
#include "view/tiff_stack.h"
#include "view/view_memory.h"

namespace view {
namespace {

// The component count comes either from -n, bounded by ParseViewOptions, or from a file size
// through CountUnits. Both ways must end at the same limit.
static_assert(kMaxCountedUnits == kMaxViewComponents, "a counted file must not pass the bound of -n");

constexpr char kOutOfMemory[] = "not enough memory for the pictures\n";

using Bytes = std::vector<std::uint8_t>;

// A member is filled when its file was named, and PlanSteps takes an empty one as a missing input.
// The closures of the steps keep references into these objects, so they must not be moved, reset
// or destroyed before the steps.
struct Inputs {
  std::optional<RawImage> cube;
  std::optional<RawImage> abundances;
  std::optional<RawSpectra> spectra;
  std::optional<RawSpectra> truth;
};

// The input files, opened and measured before anything large is allocated.
struct OpenedInputs {
  // Stays below 2 when -n is below 2 and neither an abundance nor a spectra file is given; no file
  // is then opened or read with it.
  int components = 0;
  int truthComponents = 0;
  RawInput cube, abundances, spectra, truth;
};

// Tolvaran estimates the count when -n is below 2; its files then tell it.
int ResolveComponents(const ViewOptions& options, int& components, std::string& error) {
  components = options.components;
  if (components >= 2) return 0;
  // Widened before the product, since 50000 x 50000 pixels already pass the range of int.
  const std::int64_t pixels = static_cast<std::int64_t>(options.width) * options.height;
  // The abundance file is asked first. One component takes two bytes per pixel: at 512 x 512 that
  // is 524288 bytes, so a file of 1572864 bytes holds three.
  if (!options.abundanceFile.empty())
    return CountUnits(
        options.abundanceFile, "abundance", pixels * 2,
        std::to_string(options.width) + " x " + std::to_string(options.height) + " pixels of one 16-bit value",
        components, error);
  // One spectrum takes eight bytes per channel: with 32 channels that is 256 bytes, so 768 bytes
  // hold three components.
  if (!options.spectraFile.empty())
    return CountUnits(options.spectraFile, "spectra", static_cast<std::int64_t>(options.channels) * 8,
                      CountOf(options.channels, "channels") + " of one double", components, error);
  return 0;
}

int OpenInputs(const ViewOptions& options, OpenedInputs& opened, std::string& error) {
  // The count must be settled first, because the expected shapes of the abundance and spectra
  // files are built from it.
  if (ResolveComponents(options, opened.components, error) != 0) return -1;
  const int w = options.width, h = options.height, c = options.channels, k = opened.components;
  if (!options.cubeFile.empty() &&
      opened.cube.Open(options.cubeFile, ImageShape("cube", w, h, c, "channels", "-x, -y and -c"), error) != 0)
    return -1;
  if (!options.abundanceFile.empty() &&
      opened.abundances.Open(options.abundanceFile, ImageShape("abundance", w, h, k, "components", "-x, -y and -n"),
                             error) != 0)
    return -1;
  if (!options.spectraFile.empty() &&
      opened.spectra.Open(options.spectraFile, SpectraShape("spectra", c, k, "-c and -n"), error) != 0)
    return -1;
  if (!options.truthFile.empty()) {
    // The true spectra have a count of their own, taken from their file whatever -n says.
    // CountUnits has to stand left of the ||, as the shape on the right uses the truthComponents
    // it fills in.
    if (CountUnits(options.truthFile, "truth spectra", static_cast<std::int64_t>(c) * 8,
                   CountOf(c, "channels") + " of one double", opened.truthComponents, error, "check -c",
                   "save them to a file first") != 0 ||
        opened.truth.Open(options.truthFile, SpectraShape("truth spectra", c, opened.truthComponents, "-c"), error) !=
            0)
      return -1;
  }
  return 0;
}

ViewSizes SizesOf(const ViewOptions& options, const OpenedInputs& opened) {
  ViewSizes sizes;
  sizes.width = options.width;
  sizes.height = options.height;
  sizes.channels = options.channels;
  sizes.components = opened.components;
  sizes.truthComponents = opened.truthComponents;
  // The memory check runs before ReadInputs, while Inputs is still empty, so what the run holds is
  // told from the file names.
  sizes.cube = !options.cubeFile.empty();
  sizes.abundances = !options.abundanceFile.empty();
  sizes.spectra = !options.spectraFile.empty();
  sizes.truth = !options.truthFile.empty();
  return sizes;
}

int ReadInputs(const ViewOptions& options, OpenedInputs& opened, Inputs& inputs, std::string& error) {
  const int w = options.width, h = options.height, c = options.channels, k = opened.components;
  // emplace sits behind the &&, so a file not named leaves its optional empty. It fills the
  // optional before the read, however, so after a failed read the optional is set without good
  // data and the caller has to give up on -1.
  if (!options.cubeFile.empty() && ReadRawImage(opened.cube, w, h, c, inputs.cube.emplace(), error) != 0) return -1;
  if (!options.abundanceFile.empty() &&
      ReadRawImage(opened.abundances, w, h, k, inputs.abundances.emplace(), error) != 0)
    return -1;
  if (!options.spectraFile.empty() && ReadRawSpectra(opened.spectra, c, k, inputs.spectra.emplace(), error) != 0)
    return -1;
  if (!options.truthFile.empty() &&
      ReadRawSpectra(opened.truth, c, opened.truthComponents, inputs.truth.emplace(), error) != 0)
    return -1;
  return 0;
}

std::vector<std::string> Names(const std::string& word, int count, const ViewOptions* wavelengths) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = word + " " + std::to_string(i + 1);
    if (wavelengths != nullptr && wavelengths->hasWavelengths) {
      // Spreads the channels evenly between the two ends: 400 to 700 nm over 4 channels gives
      // channel 2 the value 400 + 300 * 1 / 3 = 500. The product is a double, so nothing is cut
      // off by integer division. A single channel takes the first wavelength, as count - 1 would
      // be 0.
      const double nm = count == 1 ? wavelengths->firstWavelength
                                   : wavelengths->firstWavelength +
                                         (wavelengths->lastWavelength - wavelengths->firstWavelength) * i / (count - 1);
      // The parser keeps wavelengths within 1e9 in magnitude, so the longest text has 19
      // characters and fits.
      char text[32];
      std::snprintf(text, sizeof text, " (%.1f nm)", nm);
      name += text;
    }
    names.push_back(name);
  }
  return names;
}

// One line of the run: a file to make, or what is skipped and why.
struct Step {
  std::string name;  // in the folder; empty for a skip
  std::string what;  // for "wrote": what the file shows; for a skip: the line
  // Makes the file's bytes; may add to `what`. Returns 0, or -1 with `error`.
  std::function<int(Bytes& bytes, std::string& what, std::string& error)> make;
  // Null until StartOutputs opens it, and for a skip throughout. Run writes through it and then
  // resets it.
  std::unique_ptr<platform::OutputFile> file;
};

// The empty name is the mark of a skip: StartOutputs and Run test it before they touch file or
// make, which are both empty here.
Step Skip(const std::string& names, const std::string& why) { return {"", "skipped " + names + ": " + why, {}, {}}; }

// Encodes into memory, so the output file is not touched until the whole picture exists. The path
// serves the message alone.
int EncodePng(const cv::Mat& picture, const std::string& path, Bytes& bytes, std::string& error) {
  if (cv::imencode(".png", picture, bytes)) return 0;
  error = "could not write " + path + ": PNG encoding failed\n";
  return -1;
}

std::string GiB(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  return text;
}

// A stack that would pass what a TIFF file addresses is skipped, not failed late.
bool StackFits(const RawImage& image, TiffSamples samples, const std::string& name, std::vector<Step>& steps) {
  // Worked out from the sizes before anything is encoded. On false the skip line is already in
  // steps, so the caller adds none.
  const std::uint64_t bytes = TiffStackBytes(image.width, image.height, image.planes, samples);
  if (bytes <= kLargestTiffBytes) return true;
  steps.push_back(Skip(name, GiB(bytes) + ", more than the 4 GiB a TIFF file holds"));
  return false;
}

std::vector<Step> PlanSteps(const ViewOptions& options, const Inputs& inputs, const std::filesystem::path& folder) {
  std::vector<Step> steps;
  const bool picturesFit = options.width <= kLargestPictureSide && options.height <= kLargestPictureSide;
  const std::string tooLarge = "pictures are made for images of at most " + std::to_string(kLargestPictureSide) +
                               " x " + std::to_string(kLargestPictureSide) +
                               " pixels (a PNG's limit, with room for the legend)";
  auto png = [&](const std::string& name, const std::string& what, std::function<cv::Mat()> draw) {
    const std::string path = (folder / name).string();
    steps.push_back({name,
                     what,
                     [draw = std::move(draw), path](Bytes& bytes, std::string&, std::string& error) {
                       return EncodePng(draw(), path, bytes, error);
                     },
                     {}});
  };
  auto tiff = [&](const std::string& name, const std::string& what, const RawImage& image,
                  std::vector<std::string> names, TiffSamples samples) {
    if (!StackFits(image, samples, name, steps)) return;
    const std::string path = (folder / name).string();
    steps.push_back({name,
                     what,
                     [&image, names = std::move(names), samples, path](Bytes& bytes, std::string&, std::string& error) {
                       return EncodeTiffStack(path, image, names, samples, bytes, error);
                     },
                     {}});
  };

  const ScaleBar bar = ChooseScaleBar(options.width, options.pixelSize);
  if (inputs.abundances) {
    const RawImage& a = *inputs.abundances;
    if (picturesFit) {
      const std::vector<std::string> labels =
          ComponentLabels(a.planes, inputs.spectra ? &*inputs.spectra : nullptr, options);
      // Shared by the composite and the grey pictures, made once when first needed.
      auto ranges = std::make_shared<std::vector<DisplayRange>>();
      auto rangesOf = [ranges, &a]() -> const std::vector<DisplayRange>& {
        if (ranges->empty()) *ranges = ComponentRanges(a);
        return *ranges;
      };
      png("composite.png", "colour composite of the abundances",
          [&a, rangesOf, labels, bar] { return CompositeWithLegend(a, rangesOf(), labels, bar); });
      for (int k = 0; k < a.planes; ++k) {
        const std::string& label = labels[static_cast<std::size_t>(k)];
        png("component-" + std::to_string(k + 1) + ".png",
            label + ", grey with a colour bar, same scaling as the composite", [&a, rangesOf, k, label, bar] {
              return ComponentPicture(a, k, rangesOf()[static_cast<std::size_t>(k)], label, bar);
            });
      }
    } else {
      steps.push_back(Skip("composite.png, component-<k>.png", tooLarge));
    }
    const std::vector<std::string> names = Names("component", a.planes, nullptr);
    tiff("abundances.tif", "abundances, 32-bit float, one page per component", a, names, TiffSamples::kFloat32);
    tiff("abundances-16bit.tif", "abundances as stored, 16-bit, one page per component", a, names,
         TiffSamples::kUnsigned16);
  } else {
    steps.push_back(Skip("composite.png, component-<k>.png, abundances.tif", "needs --abundances"));
  }
  if (inputs.spectra || inputs.truth) {
    auto plot = std::make_shared<SpectraPlot>(
        MakeSpectraPlot(inputs.spectra ? &*inputs.spectra : nullptr, inputs.truth ? &*inputs.truth : nullptr,
                        options.hasWavelengths, options.firstWavelength, options.lastWavelength));
    auto leftOut = [plot](std::string& what) {
      if (const std::int64_t count = LeftOutValues(*plot); count > 0) {
        what += "; " + std::to_string(count) + (count == 1 ? " value" : " values") +
                " left out: not finite, or beyond +-1e300";
      }
    };
    steps.push_back({"spectra.svg",
                     "spectra plot",
                     [plot, leftOut](Bytes& bytes, std::string& what, std::string&) {
                       const std::string svg = SpectraSvg(*plot);
                       bytes.assign(svg.begin(), svg.end());
                       leftOut(what);
                       return 0;
                     },
                     {}});
    const std::string path = (folder / "spectra.png").string();
    steps.push_back({"spectra.png",
                     "spectra plot",
                     [plot, leftOut, path](Bytes& bytes, std::string& what, std::string& error) {
                       leftOut(what);
                       return EncodePng(SpectraPng(*plot), path, bytes, error);
                     },
                     {}});
  } else {
    steps.push_back(Skip("spectra.svg, spectra.png", "needs --spectra or --truth"));
  }
  if (inputs.cube && inputs.spectra && inputs.abundances) {
    if (picturesFit) {
      const RawImage& cube = *inputs.cube;
      const RawSpectra& spectra = *inputs.spectra;
      const RawImage& abundances = *inputs.abundances;
      png("residual.png", "relative residual with colour bar", [&cube, &spectra, &abundances, bar] {
        return ResidualMap(RelativeResiduals(cube, spectra, abundances), cube.width, cube.height, bar);
      });
    } else {
      steps.push_back(Skip("residual.png", tooLarge));
    }
  } else {
    steps.push_back(Skip("residual.png", "needs --cube, --spectra and --abundances"));
  }
  if (inputs.cube) {
    const RawImage& cube = *inputs.cube;
    const int maxGrey = options.maxGrey;
    if (picturesFit)
      png("mask.png", "dark and saturated pixels",
          [&cube, maxGrey, bar] { return MaskPicture(cube, ClassifySamples(cube, maxGrey), maxGrey, bar); });
    else steps.push_back(Skip("mask.png", tooLarge));
    tiff("cube.tif", "cube, 16-bit, one page per channel", cube, Names("channel", cube.planes, &options),
         TiffSamples::kUnsigned16);
  } else {
    steps.push_back(Skip("mask.png, cube.tif", "needs --cube"));
  }
  return steps;
}

// Writing over an input would lose it (through a link, say); and any name
// that cannot be written is better known before the work.
int StartOutputs(const ViewOptions& options, const std::filesystem::path& folder, std::vector<Step>& steps,
                 std::string& error) {
  const std::pair<const char*, const std::string*> inputs[] = {{"cube", &options.cubeFile},
                                                               {"abundance", &options.abundanceFile},
                                                               {"spectra", &options.spectraFile},
                                                               {"truth spectra", &options.truthFile}};
  // When a later name is refused, the outputs opened so far are dropped together with the steps in
  // Run, and nothing has been put in place.
  for (Step& step : steps) {
    if (step.name.empty()) continue;
    const std::string path = (folder / step.name).string();
    for (const auto& [kind, input] : inputs) {
      // Has to come before OpenOutput for the same path, so an output that is really an input is
      // refused before it is opened.
      if (!input->empty() && platform::RealFiles().SameFile(platform::WidenUtf8(path), platform::WidenUtf8(*input))) {
        error = "output file " + path + " is the " + kind + " file " + *input + "; choose another folder\n";
        return -1;
      }
    }
    step.file = OpenOutput(path);
    if (!step.file) {
      error = OutputOpenMessage(path);
      return -1;
    }
  }
  return 0;
}

int Run(const ViewOptions& options, std::ostream& out, std::uint64_t memoryBytes) {
  // inputs is declared before steps and so destroyed after them, which the references in the
  // closures rely on.
  OpenedInputs opened;
  Inputs inputs;
  std::string error;
  if (OpenInputs(options, opened, error) != 0) {
    out << error;
    return 1;
  }
  // A caller's value replaces the system's figure. If the system gives 0 as well, CheckViewMemory
  // refuses only a size past counting.
  const std::uint64_t memory = memoryBytes != 0 ? memoryBytes : platform::AvailableMemoryBytes();
  if (const std::string refusal = CheckViewMemory(SizesOf(options, opened), memory); !refusal.empty()) {
    out << refusal;
    return 1;
  }
  if (ReadInputs(options, opened, inputs, error) != 0) {
    out << error;
    return 1;
  }
  const std::filesystem::path folder(options.outFolder);
  std::error_code ec;
  // An existing folder is no error here. The step comes after the reading, so a refused input does
  // not leave a new folder behind.
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    out << "output folder " << options.outFolder << " could not be created\n";
    return 1;
  }
  std::vector<Step> steps = PlanSteps(options, inputs, folder);
  if (StartOutputs(options, folder, steps, error) != 0) {
    out << error;
    return 1;
  }

  // A failed step does not end the loop: the remaining files are still made, and the exit status
  // alone becomes 1.
  bool ok = true;
  for (Step& step : steps) {
    if (step.name.empty()) {
      out << step.what << "\n";
      continue;
    }
    const std::string path = (folder / step.name).string();
    // Fresh for each step, so the encoded bytes of one file are released before the next is made.
    Bytes bytes;
    std::string what = step.what;
    // Starts as a failure, so a step left through an exception is not written or reported as done.
    int made = -1;
    try {
      made = step.make(bytes, what, error);
    } catch (const std::bad_alloc&) {
      error = "not enough memory to make " + path + "\n";
    } catch (const cv::Exception& e) {
      // OpenCV reports a failed allocation as its own exception with StsNoMem and not as
      // bad_alloc, so both handlers must give the same message.
      error = e.code == cv::Error::StsNoMem ? "not enough memory to make " + path + "\n"
                                            : "could not write " + path + ": " + e.err + "\n";
    }
    // Bytes are written only after make succeeded; a failed write turns the step into a failure
    // with its own message.
    if (made == 0 && WriteWhole(*step.file, bytes.data(), bytes.size()) != 0) {
      made = -1;
      error = OutputWriteMessage(path);
    }
    step.file.reset();  // an uncommitted file takes its temporary file with it
    if (made == 0) {
      out << "wrote " << path << "  (" << what << ")\n";
    } else {
      out << error;
      ok = false;
    }
  }
  if (!ok) return 1;
  out << "pictures are in " << options.outFolder << "\n";
  return 0;
}

}  // namespace

// Catches what the loop in Run does not, such as memory running out while the inputs are read or
// the spectra plot is built. The messages name no file because no single output is being made at
// that point.
int RunView(const ViewOptions& options, std::ostream& out, std::uint64_t memoryBytes) {
  // Memory the estimate did not foresee (reading, the plan): the files not
  // yet put in place are dropped with their temporary files.
  try {
    return Run(options, out, memoryBytes);
  } catch (const std::bad_alloc&) {
    out << kOutOfMemory;
  } catch (const cv::Exception& e) {
    out << (e.code == cv::Error::StsNoMem ? std::string(kOutOfMemory) : "could not make the pictures: " + e.err + "\n");
  }
  return 1;
}

}  // namespace view
