/*
 * Serves file contents from the map in FakeFiles. A reader gets its own copy of the bytes when it
 * is opened, so later commits do not change what it reads. A writer stages its bytes and puts them
 * under the name only when Commit succeeds. It refers back to FakeFiles for the failure switches
 * and counters, so FakeFiles must outlive its writers.
 */
#include "support/fake_files.h"

#include <algorithm>
#include <cstring>

namespace test_support {
namespace {

class FakeInput : public platform::InputFile {
 public:
  explicit FakeInput(FakeFiles::Bytes bytes) : bytes_(std::move(bytes)) {}
  std::int64_t Read(void* buffer, std::size_t size) override {
    // at_ never passes the size, so the subtraction cannot wrap; at the end it gives 0, which is
    // returned as end of file.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    if (n != 0) std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<std::int64_t>(n);
  }

 private:
  FakeFiles::Bytes bytes_;
  std::size_t at_ = 0;
};

class FakeOutput : public platform::OutputFile {
 public:
  FakeOutput(FakeFiles& files, std::wstring name) : files_(files), name_(std::move(name)) {}
  ~FakeOutput() override {
    // A writer whose Commit failed counts as abandoned too.
    if (!committed_) ++files_.outputsAbandoned;
  }
  std::int64_t Write(const void* data, std::size_t size) override {
    std::size_t n = size;
    if (files_.writeLimit >= 0) {
      // The limit covers the whole output, not one call: with a limit of 10 and 8 bytes staged, a
      // write of 5 stores 2 and returns 2. The min keeps the unsigned subtraction from wrapping.
      const auto room = static_cast<std::size_t>(files_.writeLimit) -
                        std::min(staged_.size(), static_cast<std::size_t>(files_.writeLimit));
      n = std::min(n, room);
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    staged_.insert(staged_.end(), bytes, bytes + n);
    // One short write is enough to make every later Commit fail.
    if (n != size) failed_ = true;
    return static_cast<std::int64_t>(n);
  }
  bool Commit() override {
    // Stays set once seen, even if the switch is cleared before another Commit.
    if (files_.holdBackCommit) heldBack_ = true;
    if (failed_ || files_.failCommit || heldBack_) return false;
    files_.files[name_] = staged_;
    committed_ = true;
    ++files_.outputsCommitted;
    return true;
  }
  bool HeldBackForKeptFile() const override { return heldBack_; }

 private:
  FakeFiles& files_;
  std::wstring name_;
  FakeFiles::Bytes staged_;
  bool failed_ = false;
  bool committed_ = false;
  bool heldBack_ = false;
};

}  // namespace

std::unique_ptr<platform::InputFile> FakeFiles::OpenRead(std::wstring_view name) {
  const std::wstring key(name);
  const auto found = files.find(key);
  if (found == files.end() || unopenable.count(key) != 0) return nullptr;
  return std::make_unique<FakeInput>(found->second);
}

std::unique_ptr<platform::OutputFile> FakeFiles::OpenWrite(std::wstring_view name, std::wstring_view keep) {
  const std::wstring key(name);
  if (key.empty() || unopenable.count(key) != 0 || (!keep.empty() && SameFile(name, keep))) return nullptr;
  ++outputsOpened;
  return std::make_unique<FakeOutput>(*this, key);
}

bool FakeFiles::SameFile(std::wstring_view a, std::wstring_view b) {
  return a == b && files.count(std::wstring(a)) != 0;
}

// Unlike SameFile, this does not ask that the name exists, as an output may not have been created
// yet.
bool FakeFiles::SameWriteTarget(std::wstring_view a, std::wstring_view b) { return !a.empty() && a == b; }

}  // namespace test_support
