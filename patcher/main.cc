// The patcher's whole run: banner, decoder staged, source image found, patched copy made,
// staged decoder removed, result reported, Enter awaited. A run cut short undoes what it did,
// in that order, and ends without a word more.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "image_name.h"
#include "interrupt.h"
#include "platform.h"
#include "run_lock.h"
#include "spinner.h"
#include "staged_decoder.h"

namespace tarvelion {
namespace {

const std::string rule(62, '-');

const std::string welcomeMessage =
    "\n" + rule + "\n" +
    R"(  _______       _______      ________ _      _____ ____  _   _ 
 |__   __|/\   |  __ \ \    / /  ____| |    |_   _/ __ \| \ | |
    | |  /  \  | |__) \ \  / /| |__  | |      | || |  | |  \| |
    | | / /\ \ |  _  / \ \/ / |  __| | |      | || |  | | . ` |
    | |/ ____ \| | \ \  \  /  | |____| |____ _| || |__| | |\  |
    |_/_/    \_\_|  \_\  \/   |______|______|_____\____/|_| \_|
)"
    "  \n" +
    // The closing rule's line ends in 174 spaces: they are part of the banner as the program
    // prints it (236 columns on that line), which the tests compare byte for byte
    // (tests/integration/expected.py).
    rule + std::string(174, ' ') + "\n" +
    "欢迎使用PS2 Tarvelion 汉化补丁工具\n"
    "\n"
    "正在检测当前目录中的Tarvelion镜像文件...\n";

const char* const helpText =
    "\n打补丁失败，可能的原因包括：\n"
    "1.未找到符合要求的镜像（iso大小应为 3,207,659,520 字节）\n"
    "2.镜像文件损坏，或路径错误，请将正确的Tarvelion镜像文件放置在当前目录下\n"
    "3.权限问题（提示access denied），请以管理员身份运行本exe";

// How the part of the run that needs the staged decoder ended.
enum class Outcome { patched, failed, folderUnavailable, interrupted };

// Patches the image `name` in `currentDir`.
Outcome patchImage(const std::string& currentDir, const std::string& name,
                   const StagedDecoder& decoder) {
  printFormatted("发现目标文件: %s\n", name);
  // From here until the spinner has stopped, it alone writes to the console.
  Spinner spinner;
  std::string imagePath = platform::joinPath(currentDir, name);
  std::string newFileName;
  Error err;
  {
    // Another run in this folder waits here, so it chooses its name once our output exists.
    FolderLock lock = lockFolder(currentDir);
    if (!platform::interrupted()) {
      newFileName = getUniqueFileName(name);
      err = runXdelta(decoder, imagePath, newFileName);
    }
  }
  spinner.stop();
  platform::writeOut("\r                    ");
  platform::writeOut("\r");
  if (platform::interrupted()) return Outcome::interrupted;
  if (err) {
    printFormatted("\n打补丁失败，请重试: %v\n", err.text);
    return Outcome::failed;
  }
  printFormatted("\n成功生成中文镜像!\n文件名: %s", newFileName);
  return Outcome::patched;
}

// Everything that needs the staged decoder, which is removed again when this returns.
Outcome stageAndPatch() {
  StagedDecoder decoder = extractXdelta();
  if (platform::interrupted()) return Outcome::interrupted;

  std::string currentDir;
  if (Error err = platform::currentDirectory(&currentDir)) {
    printLine("获取当前目录时出错:", err);
    return Outcome::folderUnavailable;
  }
  std::vector<std::string> files;
  if (Error err = platform::listDirectory(currentDir, &files)) {
    printLine("读取目录时出错:", err);
    return Outcome::folderUnavailable;
  }
  std::sort(files.begin(), files.end());

  for (const std::string& name : files) {
    if (platform::interrupted()) return Outcome::interrupted;
    std::uint64_t size = 0;
    if (platform::entrySize(platform::joinPath(currentDir, name), &size)) continue;
    if (!isTargetImage(name, size)) continue;
    return patchImage(currentDir, name, decoder);
  }
  return Outcome::failed;
}

int run() {
  printLine(welcomeMessage);
  Outcome outcome = stageAndPatch();
  if (outcome == Outcome::interrupted || outcome == Outcome::folderUnavailable) return 1;
  if (outcome == Outcome::failed) printLine(helpText);
  // Nothing is left to undo. Enter pressed while the image was made must not dismiss it unseen.
  platform::endAtOnceOnInterrupt();
  platform::discardPendingInput();
  printLine("\n\n按回车键退出...");
  platform::skipInputLine();
  return outcome == Outcome::patched ? 0 : 1;
}

}  // namespace
}  // namespace tarvelion

int main() {
  tarvelion::platform::watchInterrupts();
  int status = tarvelion::run();
  // Everything is undone by now; the end is the interrupt's.
  if (tarvelion::platform::interrupted()) tarvelion::platform::endByInterrupt();
  return status;
}
