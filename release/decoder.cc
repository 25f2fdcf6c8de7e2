#include "decoder.h"

#include <utility>
#include <vector>

#include "resource_store.h"

namespace tarvelion {

StagedDecoder::StagedDecoder(std::string dir, std::string path)
    : dir_(std::move(dir)), path_(std::move(path)) {}

StagedDecoder::~StagedDecoder() { release(); }

StagedDecoder::StagedDecoder(StagedDecoder&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

StagedDecoder& StagedDecoder::operator=(StagedDecoder&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void StagedDecoder::release() {
  if (!path_.empty()) platform::removeFile(path_);
  if (!dir_.empty()) platform::removeDirectory(dir_);
  path_.clear();
  dir_.clear();
}

StagedDecoder extractXdelta() {
  // A directory of our own, so nobody else can plant or swap the file we are about to run,
  // and two runs at once don't share it.
  std::string dir;
  if (platform::makePrivateDirectory(platform::tempDirectory(), &dir)) return {};
  std::string xdeltaPath = platform::joinPath(dir, "xdelta_temp.exe");
  if (platform::writeNewExecutable(xdeltaPath, readResource("resources/xdelta.exe"))) {
    platform::removeFile(xdeltaPath);
    return StagedDecoder(dir, "");
  }
  return StagedDecoder(dir, xdeltaPath);
}

Error runXdelta(const std::string& xdeltaPath, const std::string& imagePath,
                const std::string& newFileName) {
  bool outputWasAbsent = platform::isAbsent(newFileName);
  Error err = platform::runProcess(xdeltaPath, {"-d", "-s", imagePath, "patch.tvl", newFileName});
  // A failed decode leaves a partial image behind; it must not pass for a finished one.
  if (err && outputWasAbsent) platform::removeFile(newFileName);
  return err;
}

}  // namespace tarvelion
