#include "view/view_run.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "view/composite.h"
#include "view/raw_files.h"
#include "view/residual_map.h"
#include "view/sample_mask.h"
#include "view/spectra_plot.h"
#include "view/tiff_stack.h"

namespace view {
namespace {

struct Inputs {
  std::optional<RawImage> cube;
  std::optional<RawImage> abundances;
  std::optional<RawSpectra> spectra;
  std::optional<RawSpectra> truth;
};

// Tolvaran estimates the count when -n is below 2; its files then tell it.
int ResolveComponents(const ViewOptions& options, int& components, std::string& error) {
  components = options.components;
  if (components >= 2) return 0;
  const std::int64_t pixels = static_cast<std::int64_t>(options.width) * options.height;
  if (!options.abundanceFile.empty())
    return CountUnits(options.abundanceFile, "abundance", pixels * 2,
                      std::to_string(options.width) + " x " + std::to_string(options.height) +
                          " pixels of one 16-bit value",
                      components, error);
  if (!options.spectraFile.empty())
    return CountUnits(options.spectraFile, "spectra", static_cast<std::int64_t>(options.channels) * 8,
                      std::to_string(options.channels) + " channels of one double", components, error);
  return 0;
}

int ReadInputs(const ViewOptions& options, Inputs& inputs, std::string& error) {
  int components = 0;
  if (ResolveComponents(options, components, error) != 0) return -1;
  const int w = options.width, h = options.height;
  if (!options.cubeFile.empty()) {
    inputs.cube.emplace();
    if (ReadRawImage(options.cubeFile, "cube", w, h, options.channels, "channels", "-x, -y and -c", *inputs.cube,
                     error) != 0)
      return -1;
  }
  if (!options.abundanceFile.empty()) {
    inputs.abundances.emplace();
    if (ReadRawImage(options.abundanceFile, "abundance", w, h, components, "components", "-x, -y and -n",
                     *inputs.abundances, error) != 0)
      return -1;
  }
  if (!options.spectraFile.empty()) {
    inputs.spectra.emplace();
    if (ReadRawSpectra(options.spectraFile, "spectra", options.channels, components, "-c and -n", *inputs.spectra,
                       error) != 0)
      return -1;
  }
  if (!options.truthFile.empty()) {
    int truthComponents = 0;
    if (CountUnits(options.truthFile, "truth spectra", static_cast<std::int64_t>(options.channels) * 8,
                   std::to_string(options.channels) + " channels of one double", truthComponents, error) != 0)
      return -1;
    inputs.truth.emplace();
    if (ReadRawSpectra(options.truthFile, "truth spectra", options.channels, truthComponents, "-c", *inputs.truth,
                       error) != 0)
      return -1;
  }
  return 0;
}

std::vector<std::string> Names(const std::string& word, int count, const ViewOptions* wavelengths) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = word + " " + std::to_string(i + 1);
    if (wavelengths != nullptr && wavelengths->hasWavelengths) {
      const double nm = count == 1 ? wavelengths->firstWavelength
                                   : wavelengths->firstWavelength +
                                         (wavelengths->lastWavelength - wavelengths->firstWavelength) * i / (count - 1);
      char text[32];
      std::snprintf(text, sizeof text, " (%.1f nm)", nm);
      name += text;
    }
    names.push_back(name);
  }
  return names;
}

class Writer {
 public:
  Writer(const std::filesystem::path& folder, std::ostream& out) : folder_(folder), out_(out) {}

  bool Png(const std::string& name, const cv::Mat& picture, const std::string& what) {
    const std::string path = (folder_ / name).string();
    bool ok = false;
    try {
      ok = cv::imwrite(path, picture);
    } catch (const cv::Exception&) {
      ok = false;
    }
    return Report(ok, path, what, "could not write " + path + "\n");
  }

  bool Text(const std::string& name, const std::string& text, const std::string& what) {
    const std::string path = (folder_ / name).string();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return Report(static_cast<bool>(file), path, what, "could not write " + path + "\n");
  }

  bool Tiff(const std::string& name, const RawImage& image, const std::vector<std::string>& names, TiffSamples samples,
            const std::string& what) {
    const std::string path = (folder_ / name).string();
    std::string error;
    const bool ok = WriteTiffStack(path, image, names, samples, error) == 0;
    return Report(ok, path, what, error);
  }

  void Skip(const std::string& name, const std::string& why) { out_ << "skipped " << name << ": " << why << "\n"; }

 private:
  bool Report(bool ok, const std::string& path, const std::string& what, const std::string& error) {
    if (ok) out_ << "wrote " << path << "  (" << what << ")\n";
    else out_ << error;
    return ok;
  }

  std::filesystem::path folder_;
  std::ostream& out_;
};

}  // namespace

int RunView(const ViewOptions& options, std::ostream& out) {
  Inputs inputs;
  std::string error;
  if (ReadInputs(options, inputs, error) != 0) {
    out << error;
    return 1;
  }
  const std::filesystem::path folder(options.outFolder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    out << "output folder " << options.outFolder << " could not be created\n";
    return 1;
  }

  Writer writer(folder, out);
  bool ok = true;
  if (inputs.abundances) {
    const RawImage& a = *inputs.abundances;
    const std::vector<DisplayRange> ranges = ComponentRanges(a);
    ok = writer.Png("composite.png", CompositeWithLegend(a, ranges), "colour composite of the abundances") && ok;
    for (int k = 0; k < a.planes; ++k)
      ok = writer.Png("component-" + std::to_string(k + 1) + ".png", ComponentGrey(a, k, ranges[static_cast<std::size_t>(k)]),
                      "component " + std::to_string(k + 1) + ", grey, same scaling as the composite") && ok;
    const std::vector<std::string> names = Names("component", a.planes, nullptr);
    ok = writer.Tiff("abundances.tif", a, names, TiffSamples::kFloat32, "abundances, 32-bit float, one page per component") && ok;
    ok = writer.Tiff("abundances-16bit.tif", a, names, TiffSamples::kUnsigned16,
                     "abundances as stored, 16-bit, one page per component") && ok;
  } else {
    writer.Skip("composite.png, component-<k>.png, abundances.tif", "needs --abundances");
  }
  if (inputs.spectra || inputs.truth) {
    const SpectraPlot plot =
        MakeSpectraPlot(inputs.spectra ? &*inputs.spectra : nullptr, inputs.truth ? &*inputs.truth : nullptr,
                        options.hasWavelengths, options.firstWavelength, options.lastWavelength);
    ok = writer.Text("spectra.svg", SpectraSvg(plot), "spectra plot") && ok;
    ok = writer.Png("spectra.png", SpectraPng(plot), "spectra plot") && ok;
  } else {
    writer.Skip("spectra.svg, spectra.png", "needs --spectra or --truth");
  }
  if (inputs.cube && inputs.spectra && inputs.abundances) {
    const std::vector<double> residuals = RelativeResiduals(*inputs.cube, *inputs.spectra, *inputs.abundances);
    ok = writer.Png("residual.png", ResidualMap(residuals, options.width, options.height),
                    "relative residual with colour bar") && ok;
  } else {
    writer.Skip("residual.png", "needs --cube, --spectra and --abundances");
  }
  if (inputs.cube) {
    const RawImage& cube = *inputs.cube;
    ok = writer.Png("mask.png", MaskPicture(cube, ClassifySamples(cube, options.maxGrey), options.maxGrey),
                    "dark and saturated pixels") && ok;
    ok = writer.Tiff("cube.tif", cube, Names("channel", cube.planes, &options), TiffSamples::kUnsigned16,
                     "cube, 16-bit, one page per channel") && ok;
  } else {
    writer.Skip("mask.png, cube.tif", "needs --cube");
  }
  if (!ok) return 1;
  out << "pictures are in " << options.outFolder << "\n";
  return 0;
}

}  // namespace view
