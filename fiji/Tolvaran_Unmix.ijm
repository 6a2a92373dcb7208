// Unmixes the current lambda stack with tolvaran and opens the result.
//
// Saves the current image (a stack whose slices, or a hyperstack whose
// channels, are the spectral channels) as TIFF, runs
//   python -m tolvaran unmix IN --components K --method M --out OUT.ome.tif
// and opens OUT.ome.tif as a hyperstack: one channel per component, named
// after its peak, over the input's z planes and time points.
//
// Install: Plugins > Macros > Install..., or copy this file into Fiji's
// plugins/ folder (its name has an underscore, so it appears in the Plugins
// menu). The Python is the one tolvaran is installed in, for instance
// /path/to/checkout/.venv/bin/python; the dialog remembers it.
//
// Without a window (batch), the argument names everything:
//   ImageJ -batch Tolvaran_Unmix.ijm "input=/a/stack.tif output=/a/result.ome.tif python=/a/.venv/bin/python components=3 method=nnls"

arguments = getArgument();
batch = (arguments != "");
python = call("ij.Prefs.get", "tolvaran.python", "python3");
components = 3;
method = "nnls";
wavelengths = "";
output = "";
if (batch) {
  setBatchMode(true);
  open(value(arguments, "input", ""));
  python = value(arguments, "python", python);
  components = parseInt(value(arguments, "components", "" + components));
  method = value(arguments, "method", method);
  wavelengths = value(arguments, "wavelengths", "");
  output = value(arguments, "output", "");
} else {
  if (nImages == 0) exit("Open a lambda stack first.");
  Dialog.create("Tolvaran unmixing");
  Dialog.addNumber("Components (0 estimates)", components);
  Dialog.addChoice("Method", newArray("nnls", "weighted", "lsq", "realtime"), method);
  Dialog.addString("Wavelengths (start:step nm, empty: from the file)", "", 20);
  Dialog.addString("Python with tolvaran", python, 40);
  Dialog.show();
  components = Dialog.getNumber();
  method = Dialog.getChoice();
  wavelengths = Dialog.getString();
  python = Dialog.getString();
  call("ij.Prefs.set", "tolvaran.python", python);
}

source = getImageID();
title = getTitle();
getDimensions(width, height, channels, slices, frames);
if (bitDepth() == 24 || bitDepth() == 32) exit("Tolvaran unmixes 8- or 16-bit stacks; this one is " + bitDepth() + "-bit.");
// The stack as saved goes beside the result (the provenance record names it):
// a new folder in the temporary folder, or the given output's folder.
if (output == "") {
  folder = getDirectory("temp") + "tolvaran-" + getTime() + File.separator;
  File.makeDirectory(folder);
  output = folder + "unmixed.ome.tif";
} else {
  folder = File.getParent(output) + File.separator;
}
input = folder + "tolvaran-lambda.tif";

// A plain stack is one lambda series: its slices are the channels.
setBatchMode(true);
run("Duplicate...", "title=tolvaran-lambda duplicate");
if (channels == 1 && frames == 1 && slices > 1) {
  run("Stack to Hyperstack...", "order=xyczt(default) channels=" + slices + " slices=1 frames=1 display=Grayscale");
  channels = slices;
  slices = 1;
}
saveAs("Tiff", input);
close();
selectImage(source);
if (!batch) setBatchMode(false);

// exec() takes each argument apart, so names with spaces stay whole.
if (wavelengths == "")
  said = exec(python, "-m", "tolvaran", "unmix", input, "--components", "" + components, "--method", method,
              "--out", output, "--quiet");
else
  said = exec(python, "-m", "tolvaran", "unmix", input, "--components", "" + components, "--method", method,
              "--out", output, "--quiet", "--wavelengths", wavelengths);
if (!File.exists(output)) exit("Tolvaran failed:\n" + said);

// Fiji reads the OME metadata (channel names, the spectra in the description);
// plain ImageJ reads the planes, which are ordered channel, z, time.
List.setCommands;
if (List.get("Bio-Formats Importer") != "") {
  run("Bio-Formats Importer", "open=[" + output + "] color_mode=Grayscale view=Hyperstack stack_order=XYCZT");
} else {
  open(output);
  k = nSlices / (slices * frames);
  if (k * slices * frames == nSlices && nSlices > 1)
    run("Stack to Hyperstack...", "order=xyczt(default) channels=" + k + " slices=" + slices + " frames=" + frames
        + " display=Grayscale");
}
rename("unmixed " + title);
if (batch) {
  getDimensions(w, h, k, z, t);
  print("tolvaran: " + output + " " + w + "x" + h + " components=" + k + " z=" + z + " t=" + t);
}

// The value of key=value in a space-separated argument, or the default.
function value(text, key, default) {
  items = split(text, " ");
  for (i = 0; i < items.length; i++) {
    if (startsWith(items[i], key + "=")) return substring(items[i], lengthOf(key) + 1);
  }
  return default;
}
