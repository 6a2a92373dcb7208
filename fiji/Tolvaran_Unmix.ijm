// Unmixes the current lambda stack with tolvaran and opens the result.
//
// Saves the current image (a stack whose slices, or a hyperstack whose
// channels, are the spectral channels) as TIFF, runs
//   python -m tolvaran unmix IN --components K --method M --out OUT.ome.tif
// and opens OUT.ome.tif as a hyperstack: one channel per component, named
// after its peak, over the input's z planes and time points, with the input's
// pixel size.
//
// Install: Plugins > Macros > Install..., or copy this file into Fiji's
// plugins/ folder (its name has an underscore, so it appears in the Plugins
// menu). The Python is the one tolvaran is installed in, for instance
// /path/to/checkout/.venv/bin/python; the dialog remembers it.
//
// Without a window (batch), the argument names everything (a value with
// spaces in [brackets]):
//   java -jar /usr/share/java/ij.jar -batch Tolvaran_Unmix.ijm "input=/a/stack.tif output=/a/result.ome.tif python=/a/.venv/bin/python components=3 method=nnls"
// It prints "tolvaran: OUT WxH components=K z=Z t=T" and ends with status 0,
// or prints "tolvaran failed: <the reason>" and ends with a status other than
// 0 (ImageJ's batch mode always ends with 0 by itself, so the macro ends its
// own Java process then: status 143 on Linux, 1 on Windows).

// Runs beside the stack command line in the same Python: the command's
// standard error joined to its output and its status (exec() keeps neither),
// the wavelengths of the original file, the result's channel names.
var HELPER = "import subprocess, sys\n"
  + "mode, args = sys.argv[1], sys.argv[2:]\n"
  + "if mode == 'run':\n"
  + "    done = subprocess.run([sys.executable, '-m', 'tolvaran'] + args, stdout=subprocess.PIPE,\n"
  + "                          stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)\n"
  + "    print(done.stdout.strip())\n"
  + "    print('tolvaran-status=%d' % done.returncode)\n"
  + "elif mode == 'wavelengths':\n"
  + "    from tolvaran import io\n"
  + "    saved = io.read_stack(args[0])\n"
  + "    try:\n"
  + "        original = io.read_stack(args[1]) if saved.wavelengths is None else None\n"
  + "    except Exception:\n"
  + "        original = None\n"
  + "    if original is not None and original.wavelengths is not None and original.channels == saved.channels:\n"
  + "        print(','.join('%.6g' % w for w in original.wavelengths))\n"
  + "elif mode == 'names':\n"
  + "    from tolvaran import io\n"
  + "    print('\\n'.join(io.read_result(args[0]).names))\n";

// Global: fail() uses them.
var batch = false;
var python = "python3";

arguments = getArgument();
batch = (arguments != "");
python = call("ij.Prefs.get", "tolvaran.python", "python3");
components = 3;
method = "nnls";
wavelengths = "";
output = "";
if (batch) {
  setBatchMode(true);
  python = value(arguments, "python", python);
  given = value(arguments, "input", "");
  if (given == "" || !File.exists(given)) fail("no input stack " + given + " (give input=PATH)");
  open(given);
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
original = getInfo("image.directory") + getInfo("image.filename");
getDimensions(width, height, channels, slices, frames);
getVoxelSize(pixelWidth, pixelHeight, pixelDepth, unit);
frameInterval = Stack.getFrameInterval();
if (bitDepth() == 24) fail("Tolvaran unmixes grey stacks; this one is RGB colour.");
// The stack as saved goes beside the result (the provenance record names it):
// a new folder of its own in the temporary folder, or the given output's folder.
if (output == "") {
  folder = newFolder(getDirectory("temp"));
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

// Plain ImageJ drops an OME-TIFF's wavelengths; the original file still has them.
if (wavelengths == "" && original != "" && File.exists(original)) {
  wavelengths = String.trim(exec(python, "-c", HELPER, "wavelengths", input, original));
  // Anything but a list of numbers is a failure to run, told by the run below.
  if (!matches(wavelengths, "[0-9.eE+-]+(,[0-9.eE+-]+)*")) wavelengths = "";
}

// exec() takes each argument apart, so names with spaces stay whole.
if (wavelengths == "")
  said = exec(python, "-c", HELPER, "run", "unmix", input, "--components", "" + components, "--method", method,
              "--out", output);
else
  said = exec(python, "-c", HELPER, "run", "unmix", input, "--components", "" + components, "--method", method,
              "--out", output, "--wavelengths", wavelengths);
status = statusOf(said);
if (status != "0") {
  reason = String.trim(replace(said, "tolvaran-status=-?[0-9]+\\s*$", ""));
  if (status == "")
    reason = "could not run " + python + " (the Python with tolvaran installed): " + reason;
  else if (reason == "")
    reason = "the stack command line ended with status " + status + " and no message";
  fail(reason);
}
if (!File.exists(output)) fail("the stack command line ended with 0 but wrote no " + output);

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
// The components have the input's pixels: its calibration, and their names
// from the result (plain ImageJ shows none of the OME channel names).
setVoxelSize(pixelWidth, pixelHeight, pixelDepth, unit);
if (frameInterval > 0) Stack.setFrameInterval(frameInterval);
names = split(String.trim(exec(python, "-c", HELPER, "names", output)), "\n");
getDimensions(w, h, k, z, t);
if (names.length == k) {
  for (c = 1; c <= k; c++) {
    for (zz = 1; zz <= z; zz++) {
      for (tt = 1; tt <= t; tt++) {
        Stack.setPosition(c, zz, tt);
        setMetadata("Label", names[c - 1]);
      }
    }
  }
  Stack.setPosition(1, 1, 1);
}
if (batch) {
  getPixelSize(u, pw, ph);
  print("tolvaran: " + output + " " + w + "x" + h + " components=" + k + " z=" + z + " t=" + t);
  print("tolvaran: pixel " + pw + " x " + ph + " " + u + "; channels " + String.join(names, ", "));
}

// The value of key=value in the argument (ImageJ's own option syntax: a
// value with spaces in [brackets]), or the default.
function value(text, key, default) {
  return call("ij.Macro.getValue", text + " ", key, default);
}

// The status the helper printed last ("" when it did not run at all).
function statusOf(text) {
  lines = split(text, "\n");
  for (i = lines.length - 1; i >= 0; i--) {
    if (startsWith(lines[i], "tolvaran-status=")) return substring(lines[i], lengthOf("tolvaran-status="));
  }
  return "";
}

// A folder of its own for this run: the time in milliseconds written whole
// (getTime() prints as 1.7990E12, the same for hours) and a random part; a
// name already taken is never reused.
function newFolder(parent) {
  do {
    name = parent + "tolvaran-" + d2s(getTime(), 0) + "-" + d2s(floor(random() * 1000000), 0) + File.separator;
  } while (File.exists(name));
  File.makeDirectory(name);
  if (!File.isDirectory(name)) fail("could not make the folder " + name);
  return name;
}

// Shows (or in batch mode prints) the reason and ends: in batch mode with a
// status other than 0, which ImageJ itself never gives.
function fail(reason) {
  if (!batch) exit("Tolvaran failed:\n" + reason);
  print("tolvaran failed: " + reason);
  pid = call("java.lang.ProcessHandle.current");
  if (startsWith(getInfo("os.name"), "Windows"))
    exec("taskkill", "/F", "/PID", pid);
  else
    exec("kill", "-TERM", pid);
  // Java's own exit on the signal must come before ImageJ's exit with 0.
  wait(30000);
  exit();
}
