#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace fuzzing {

// Files held in memory, so a fuzzer can run thousands of whole runs a second
// without touching the disk. Writes land only at Commit, like the real ones.
class MemoryFiles : public platform::FileSystem {
 public:
  std::map<std::wstring, std::vector<unsigned char>> files;

  std::unique_ptr<platform::InputFile> OpenRead(std::wstring_view name) override {
    auto it = files.find(std::wstring(name));
    if (it == files.end()) return nullptr;
    return std::make_unique<Reader>(it->second);
  }
  std::unique_ptr<platform::OutputFile> OpenWrite(std::wstring_view name, std::wstring_view /*keep*/) override {
    if (name.empty()) return nullptr;
    return std::make_unique<Writer>(files[std::wstring(name)]);
  }
  bool SameFile(std::wstring_view a, std::wstring_view b) override {
    return a == b && files.count(std::wstring(a)) != 0;
  }
  // Names are the only places here: no links, no other spellings.
  bool SameWriteTarget(std::wstring_view a, std::wstring_view b) override { return a == b; }

 private:
  class Reader : public platform::InputFile {
   public:
    explicit Reader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    std::int64_t Read(void* buffer, std::size_t size) override {
      const std::size_t n = std::min(size, bytes_.size() - at_);
      if (n != 0) std::memcpy(buffer, bytes_.data() + at_, n);
      at_ += n;
      return static_cast<std::int64_t>(n);
    }

   private:
    const std::vector<unsigned char>& bytes_;
    std::size_t at_ = 0;
  };
  class Writer : public platform::OutputFile {
   public:
    explicit Writer(std::vector<unsigned char>& target) : target_(target) {}
    std::int64_t Write(const void* data, std::size_t size) override {
      const auto* bytes = static_cast<const unsigned char*>(data);
      pending_.insert(pending_.end(), bytes, bytes + size);
      return static_cast<std::int64_t>(size);
    }
    bool Commit() override {
      target_ = std::move(pending_);
      return true;
    }

   private:
    std::vector<unsigned char>& target_;
    std::vector<unsigned char> pending_;
  };
};

}  // namespace fuzzing
