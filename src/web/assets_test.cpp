#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "web/assets.h"

namespace brimfetch::web {
namespace {

namespace fs = std::filesystem;

const fs::path kAssetDir = fs::path(BRIMFETCH_SOURCE_DIR) / "src/web/assets";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table is the folder: every file, byte for byte, with the type its
// extension calls for, and nothing else.
TEST(WebAssets, TableHoldsEveryFileOfTheFolder) {
  std::set<std::string> onDisk;
  for (const auto& entry : fs::directory_iterator(kAssetDir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    onDisk.insert(name);
    const Asset* a = FindAsset(name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->name, name);
    EXPECT_EQ(a->body, readFile(entry.path())) << name << " differs from the file: the table is stale";
    EXPECT_NE(a->contentType, "application/octet-stream") << name << " has no known type";
  }
  std::set<std::string> inTable;
  for (const Asset& a : AllAssets()) inTable.insert(std::string(a.name));
  EXPECT_EQ(inTable, onDisk);
  for (const char* name : {"index.html", "login.html", "app.js", "style.css", "icon.svg", "manifest.webmanifest"}) {
    EXPECT_NE(FindAsset(name), nullptr) << name;
  }
}

TEST(WebAssets, FindsByExactNameOnly) {
  for (const char* name : {"", "app", "app.j", "App.js", "app.js ", "/app.js", "assets/app.js", "zzz", "index.html/"}) {
    EXPECT_EQ(FindAsset(name), nullptr) << '"' << name << '"';
  }
  // Every name is found, whatever its place in the table.
  for (const Asset& a : AllAssets()) EXPECT_EQ(FindAsset(a.name), &a) << a.name;
}

TEST(WebAssets, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"notes.js.map", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"html", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeFor(name), type) << name;
  for (const Asset& a : AllAssets()) EXPECT_EQ(a.contentType, ContentTypeFor(a.name)) << a.name;
}

// The whole page stays light: everything it may load, together.
TEST(WebAssets, PageWeighsUnder150KB) {
  size_t total = 0;
  for (const Asset& a : AllAssets()) total += a.body.size();
  EXPECT_LT(total, 150u * 1024) << "the page's files weigh " << total << " bytes";
}

// The pages are served with a policy that allows only files of their own
// origin: an inline script, style or handler would be blocked, and a link to
// a file that is not embedded would be a 404.
TEST(WebAssets, PagesUseOnlyEmbeddedFilesAndNothingInline) {
  const std::regex inlineScript(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
  const std::regex styleTag(R"(<style\b)", std::regex::icase);
  const std::regex inlineAttr(R"(<[^>]*\s(style|on[a-z]+)\s*=)", std::regex::icase);
  const std::regex external(R"(\b(?:src|href)\s*=\s*"(?:https?:)?//)", std::regex::icase);
  const std::regex own(R"(\b(?:src|href)\s*=\s*"/assets/([^"]+)\")");
  for (const char* page : {"index.html", "login.html"}) {
    const Asset* a = FindAsset(page);
    ASSERT_NE(a, nullptr);
    const std::string html(a->body);
    EXPECT_FALSE(std::regex_search(html, inlineScript)) << page;
    EXPECT_FALSE(std::regex_search(html, styleTag)) << page;
    EXPECT_FALSE(std::regex_search(html, inlineAttr)) << page;
    EXPECT_FALSE(std::regex_search(html, external)) << page;
    size_t links = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), own); it != std::sregex_iterator(); ++it, ++links) {
      EXPECT_NE(FindAsset((*it)[1].str()), nullptr) << page << " links /assets/" << (*it)[1].str();
    }
    EXPECT_GT(links, 0u) << page;
  }
  // The login form the server fills in: its two placeholders and the field
  // it reads.
  const std::string login(FindAsset("login.html")->body);
  EXPECT_NE(login.find(R"(<input type="hidden" name="next" value="{{next}}">)"), std::string::npos);
  EXPECT_NE(login.find("<!--error-->"), std::string::npos);
  EXPECT_NE(login.find(R"(<form id="login-form" method="post" action="/login">)"), std::string::npos);
  EXPECT_NE(login.find(R"(name="token")"), std::string::npos);
}

}  // namespace
}  // namespace brimfetch::web
