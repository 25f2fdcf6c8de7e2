#include "staged_decoder.h"

#include <utility>
#include <vector>

#include "resource_store.h"

namespace tarvelion {

StagedDecoder::StagedDecoder(std::string dir, std::string path, Error error)
    : dir_(std::move(dir)), path_(std::move(path)), error_(std::move(error)) {}

StagedDecoder::~StagedDecoder() { release(); }

StagedDecoder::StagedDecoder(StagedDecoder&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      path_(std::exchange(other.path_, {})),
      error_(std::exchange(other.error_, {})) {}

StagedDecoder& StagedDecoder::operator=(StagedDecoder&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
    error_ = std::exchange(other.error_, {});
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
  std::string temp;
  if (Error err = platform::tempDirectory(&temp)) return StagedDecoder("", "", err);
  std::string dir;
  if (Error err = platform::makePrivateDirectory(temp, &dir)) return StagedDecoder("", "", err);
  std::string xdeltaPath = platform::joinPath(dir, "xdelta_temp.exe");
  if (Error err = platform::writeNewExecutable(xdeltaPath, readResource("resources/xdelta.exe"))) {
    platform::removeFile(xdeltaPath);
    return StagedDecoder(dir, "", err);
  }
  return StagedDecoder(dir, xdeltaPath);
}

Error runXdelta(const StagedDecoder& xdelta, const std::string& imagePath,
                const std::string& newFileName) {
  if (xdelta.path().empty()) return xdelta.error();
  bool outputWasAbsent = platform::isAbsent(newFileName);
  Error err =
      platform::runProcess(xdelta.path(), {"-d", "-s", imagePath, "patch.tvl", newFileName});
  // A failed decode leaves a partial image behind; it must not pass for a finished one. What is
  // removed is the file found under the name once the decoder has been reaped, and only while
  // it is still that file: never one put in its place after that look.
  platform::FileId written;
  if (err && outputWasAbsent && platform::fileIdentity(newFileName, &written)) {
    platform::removeFileIfSame(newFileName, written);
  }
  return err;
}

}  // namespace tarvelion
