#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"

namespace test_support {

// An in-memory file system that keeps the replace-on-commit contract of the
// real one and can be told to fail: a write stops after `writeLimit` bytes of
// one output (a full disk), or the commit itself fails.
class FakeFiles : public platform::FileSystem {
 public:
  using Bytes = std::vector<unsigned char>;

  std::map<std::wstring, Bytes> files;
  std::set<std::wstring> unopenable;  // names that neither open for reading nor for writing
  std::int64_t writeLimit = -1;       // bytes one output may take; -1 for no limit
  bool failCommit = false;
  bool holdBackCommit = false;  // the commit finds the name now leads to the kept file

  int outputsOpened = 0;
  int outputsCommitted = 0;
  int outputsAbandoned = 0;  // dropped uncommitted: their bytes never reached the name

  std::unique_ptr<platform::InputFile> OpenRead(std::wstring_view name) override;
  using platform::FileSystem::OpenWrite;
  std::unique_ptr<platform::OutputFile> OpenWrite(std::wstring_view name, std::wstring_view keep) override;
  bool SameFile(std::wstring_view a, std::wstring_view b) override;
  bool SameWriteTarget(std::wstring_view a, std::wstring_view b) override;
};

}  // namespace test_support
