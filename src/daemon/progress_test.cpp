#include "daemon/progress.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Sets a file's change time to a fixed past, so that the test does not
// depend on how fine the kernel's clock is.
void Age(const std::string& path) {
  const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(FolderProgress, CountsTheFilesChangedSinceTheMarkWhole) {
  std::string tmpl = ::testing::TempDir() + "progress-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::create_directories(dir + "/elsewhere");
  for (const char* name : {"/grows.bin", "/untouched.bin", "/goes.bin"}) Write(dir + name, "12345");
  Write(dir + "/elsewhere/big.bin", std::string(1000, 'x'));
  for (const char* name : {"/grows.bin", "/untouched.bin", "/goes.bin", "/elsewhere/big.bin"}) Age(dir + name);
  const int64_t mark = ChangeMarkNow();
  EXPECT_EQ(BytesWritten(ScanFolder(dir), mark), 0);

  Write(dir + "/grows.bin", "678", std::ios::app);     // 8 bytes, changed
  std::filesystem::remove(dir + "/goes.bin");          // counts nothing
  Write(dir + "/sub/new.part", std::string(40, 'y'));  // 40, in a subfolder
  // A link is not the tool's writing, wherever it points.
  std::filesystem::create_directory_symlink(dir + "/elsewhere", dir + "/link");
  const FolderSizes now = ScanFolder(dir);
  EXPECT_TRUE(now.complete);
  EXPECT_EQ(now.files.size(), 4u);
  EXPECT_EQ(BytesWritten(now, mark), 48);

  // A missing folder reads as empty, never as an error.
  EXPECT_TRUE(ScanFolder(dir + "/missing").files.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimfetch::daemon
