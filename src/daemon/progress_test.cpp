#include "daemon/progress.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace brimfetch::daemon {
namespace {

void Write(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
}

TEST(FolderProgress, CountsNewFilesWholeAndGrownFilesByTheirGrowth) {
  std::string tmpl = ::testing::TempDir() + "progress-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::create_directories(dir + "/elsewhere");
  Write(dir + "/grows.bin", "12345");
  Write(dir + "/shrinks.bin", "1234567890");
  Write(dir + "/goes.bin", "123");
  Write(dir + "/elsewhere/big.bin", std::string(1000, 'x'));
  const FolderSizes before = ScanFolder(dir);
  EXPECT_TRUE(before.complete);
  EXPECT_EQ(before.files.size(), 4u);

  Write(dir + "/grows.bin", "678", std::ios::app);     // +3
  Write(dir + "/shrinks.bin", "1");                    // counts nothing
  std::filesystem::remove(dir + "/goes.bin");          // counts nothing
  Write(dir + "/sub/new.part", std::string(40, 'y'));  // +40, in a subfolder
  // A link is not the tool's writing, wherever it points.
  std::filesystem::create_directory_symlink(dir + "/elsewhere", dir + "/link");
  EXPECT_EQ(BytesWritten(before, ScanFolder(dir)), 43);

  // A missing folder reads as empty, never as an error.
  EXPECT_TRUE(ScanFolder(dir + "/missing").files.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimfetch::daemon
