// The patcher's whole run: banner, decoder staged, source image found, patched copy made,
// result reported, Enter awaited.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "decoder.h"
#include "image_name.h"
#include "platform.h"
#include "spinner.h"

namespace tarvelion {
namespace {

// Must stay above welcomeMessage: objects in one source file are initialised in the order they are
// defined, and the banner copies this string while it is being built.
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
    rule + std::string(174, ' ') + "\n" +
    "欢迎使用PS2 Tarvelion 汉化补丁工具\n"
    "\n"
    "正在检测当前目录中的Tarvelion镜像文件...\n";

const char* const helpText =
    "\n打补丁失败，可能的原因包括：\n"
    "1.未找到符合要求的镜像（iso大小应为 3,207,659,520 字节）\n"
    "2.镜像文件损坏，或路径错误，请将正确的Tarvelion镜像文件放置在当前目录下\n"
    "3.权限问题（提示access denied），请以管理员身份运行本exe";

// Patches the image `name` in `currentDir`; true when the patched copy was made.
bool patchImage(const std::string& currentDir, const std::string& name,
                const std::string& xdeltaPath) {
  printFormatted("发现目标文件: %s\n", name);
  // From here until the spinner has stopped, it alone writes to the console.
  Spinner spinner;
  // The source gets a full path, while the output name goes to the decoder as getUniqueFileName
  // returns it.
  std::string imagePath = platform::joinPath(currentDir, name);
  std::string newFileName = getUniqueFileName(name);
  Error err = runXdelta(xdeltaPath, imagePath, newFileName);
  spinner.stop();
  // Blanks overwrite what the spinner left on the line, and the second carriage return puts the
  // cursor back at column 0.
  print("\r                    ");
  print("\r");
  if (err) {
    printFormatted("\n打补丁失败，请重试: %v\n", err.text);
    return false;
  }
  printFormatted("\n成功生成中文镜像!\n文件名: %s", newFileName);
  return true;
}

int run() {
  printLine(welcomeMessage);
  // Held until run() returns, because patchImage starts the program at decoder.path() from inside
  // the loop.
  StagedDecoder decoder = extractXdelta();

  std::string currentDir;
  if (Error err = platform::currentDirectory(&currentDir)) {
    printLine("获取当前目录时出错:", err);
    return 1;
  }
  std::vector<std::string> files;
  if (Error err = platform::listDirectory(currentDir, &files)) {
    printLine("读取目录时出错:", err);
    return 1;
  }
  // Directory order is arbitrary. Sorting by bytes makes the choice repeatable: if a.iso and b.iso
  // both qualify, a.iso is taken.
  std::sort(files.begin(), files.end());

  bool success = false;
  for (const std::string& name : files) {
    std::uint64_t size = 0;
    // An Error converts to true on failure, so an entry whose size can't be read, such as one
    // deleted since the listing, is passed over without ending the run.
    if (platform::entrySize(platform::joinPath(currentDir, name), &size)) continue;
    if (!isTargetImage(name, size)) continue;
    success = patchImage(currentDir, name, decoder.path());
    // The first match is final, even if patching it fails. success is therefore false both when
    // nothing matched and when the patch failed, and the help text covers both cases.
    break;
  }
  if (!success) printLine(helpText);
  printLine("\n\n按回车键退出...");
  waitForEnter();
  return success ? 0 : 1;
}

}  // namespace
}  // namespace tarvelion

int main() { return tarvelion::run(); }
