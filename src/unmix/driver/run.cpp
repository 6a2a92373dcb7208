#include "unmix/driver/run.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/wide_text.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/driver/command_line.h"
#include "unmix/engine/run_sizes.h"
#include "unmix/engine/run_stages.h"
#include "unmix/io/cube_files.h"

namespace unmix {

namespace {

int OutOfMemory(MessageSink& messages) {
  messages.Print(kOutOfMemoryForRun);
  return -1;
}

// The files a run writes, opened before the work.
struct RunOutputs {
  std::unique_ptr<platform::OutputFile> spectra;
  std::unique_ptr<platform::OutputFile> abundances;
  // -1 once a file could not be opened or written: the run ends with it.
  int status = 0;
};

// Fills params and names from the command line; prints the usage when it
// cannot be read or leaves out the input or the output. Returns 0 or -1.
[[nodiscard]] int TakeCommandLine(std::wstring_view commandLine, UnmixParams& params, RunNames& names,
                                  MessageSink& messages) {
  SetDefaults(params);
  if (ParseCommandLine(commandLine, params, names, messages) < 0 || names.input[0] == L'\0' ||
      names.output[0] == L'\0') {
    PrintUsage(messages);
    return -1;
  }
  params.inputChannels = params.channels;
  params.searchWidth = params.width;
  params.searchHeight = params.height;
  return 0;
}

// Refuses sizes no run could take or that need more memory than there is.
[[nodiscard]] int CheckSizes(const UnmixParams& params, const RunEnvironment& env, MessageSink& messages) {
  const std::uint64_t memory = env.memoryBytes != 0 ? env.memoryBytes : platform::AvailableMemoryBytes();
  if (const std::string refusal = CheckRunSizes(params, memory); !refusal.empty()) {
    messages.Print(refusal);
    return -1;
  }
  return 0;
}

// Refuses output names that would destroy the input or each other.
[[nodiscard]] int CheckNames(const RunNames& names, platform::FileSystem& files, MessageSink& messages) {
  // Writing over the input would destroy the user's cube (the output) or
  // leave it replaced by a few doubles (the spectra); links and other
  // spellings of the same file count too.
  for (const wchar_t* written : {names.spectra, names.output}) {
    if (written[0] != L'\0' && files.SameFile(written, names.input)) {
      messages.Print(SameAsInputMessage(written, names.input));
      return -1;
    }
  }
  // The later of the two writes would replace the earlier one, also when a
  // link, dangling or not, leads one name to the other.
  if (names.spectra[0] != L'\0' && files.SameWriteTarget(names.spectra, names.output)) {
    messages.Print(SpectraAsOutputMessage(names.spectra, names.output));
    return -1;
  }
  return 0;
}

// Opened before the work, so a name that cannot be written is told at once;
// the replace checks again that it does not land on the input. A file that
// cannot be opened sets the status, and the run goes on for the other one.
// Returns -1 when neither could be opened.
[[nodiscard]] int OpenOutputs(const RunNames& names, platform::FileSystem& files, RunOutputs& outputs,
                              MessageSink& messages) {
  if (names.spectra[0] != L'\0' && !(outputs.spectra = files.OpenWrite(names.spectra, names.input))) {
    messages.Print(OutputOpenMessage(names.spectra));
    outputs.status = -1;
  }
  outputs.abundances = files.OpenWrite(names.output, names.input);
  if (!outputs.abundances) {
    messages.Print(OutputOpenMessage(names.output));
    outputs.status = -1;
    // Nothing the run could find would reach a file.
    if (!outputs.spectra) return -1;
  }
  return 0;
}

// Writes the files that were opened, spectra first; returns the run's status.
[[nodiscard]] int WriteResults(const RunNames& names, const UnmixParams& params, const SearchResult& result,
                               RunOutputs& outputs, MessageSink& messages) {
  const auto finished = [&](platform::OutputFile& file, const wchar_t* name, int written) {
    if (written == 0) return;
    if (file.HeldBackForKeptFile()) messages.Print(SameAsInputMessage(name, names.input));
    outputs.status = -1;
  };
  if (outputs.spectra)
    finished(
        *outputs.spectra, names.spectra,
        WriteSpectra(*outputs.spectra, names.spectra, result.spectra, params.channels, result.components, messages));
  if (outputs.abundances)
    finished(
        *outputs.abundances, names.output,
        WriteAbundances(*outputs.abundances, names.output, result.abundances, params, result.components, messages));
  return outputs.status;
}

// The run after its command line, whose record no step changes.
int RunParsed(const UnmixParams& params, const RunNames& names, RunEnvironment& env, MessageSink& messages) {
  if (CheckSizes(params, env, messages) != 0 || CheckNames(names, env.files, messages) != 0) return -1;
  RunOutputs outputs;
  if (OpenOutputs(names, env.files, outputs, messages) != 0) return -1;

  SearchResult result;
  // Tables a stage was refused are zeros, not a finding: nothing is written.
  if (RunBetweenFiles(env.files, names.input, params, messages, result) != 0)
    return messages.RanOut() ? OutOfMemory(messages) : -1;
  return WriteResults(names, params, result, outputs, messages);
}

int RunSteps(std::wstring_view commandLine, RunEnvironment& env, MessageSink& messages) {
  UnmixParams params;
  RunNames names;
  if (TakeCommandLine(commandLine, params, names, messages) != 0) return -1;
  return RunParsed(params, names, env, messages);
}

}  // namespace

int RunUnmix(std::wstring_view commandLine, RunEnvironment& env) {
  MessageSink messages(env.console);
  try {
    return RunSteps(commandLine, env, messages);
  } catch (const ProcessEnd& end) {
    return end.status;
  } catch (const std::bad_alloc&) {
    // A stage's own working memory: the tables it was refused are not written.
    return OutOfMemory(messages);
  } catch (const cv::Exception& error) {
    // OpenCV reports its own allocations this way; it raises nothing else
    // on the matrices the stages hand it.
    if (error.code == cv::Error::StsNoMem) return OutOfMemory(messages);
    messages.Print(kInternalError);
    return -1;
  } catch (const std::exception&) {
    messages.Print(kInternalError);
    return -1;
  }
}

}  // namespace unmix
