// The settings page is opened through a file of this user's alone: what the
// system's opener gets (and every user can read) carries no token.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "app/page_opener.hpp"
#include "support/temp_dir.hpp"

namespace zm::app {
namespace {

using testing::ReadAll;

// Kept as a constant so the test can search the opener's addresses for it and prove it absent.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

class PageOpenerTest : public ::testing::Test {
 protected:
  // The mask keeps the nine permission bits and drops the file type. If stat fails, the failure is
  // recorded and the zeroed struct gives 0.
  unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  // Where the opened file sends the browser, from its refresh and its link.
  std::vector<std::string> targets(const std::filesystem::path& file) {
    // Each match captures the text after url= or href=" up to the next quote, so a page with one
    // refresh and one link gives two entries in page order.
    std::string html = ReadAll(file);
    std::vector<std::string> out;
    std::regex to(R"((?:url=|href=")([^"]+))");
    for (std::sregex_iterator it(html.begin(), html.end(), to), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }

  // Members are built in the order they are declared: dir needs home, and pages needs dir, so
  // moving them would use values not built yet.
  testing::TempDir home;
  std::filesystem::path dir = home / "run" / "ZenvirMostin-page";
  std::vector<std::string> opened;
  // The callback stands in for the system's opener: it records the address and reports success, so
  // no browser starts.
  PageOpener pages{dir, [this](const std::string& address) -> Result<void> {
                     opened.push_back(address);
                     return Ok();
                   }};
};

TEST_F(PageOpenerTest, TheOpenerGetsAPrivateFileThatLeadsToThePage) {
  const std::string base = "http://127.0.0.1:38111/?t=" + kToken;
  ASSERT_TRUE(pages.Open(base));
  ASSERT_TRUE(pages.Open(base + "#printers"));
  ASSERT_TRUE(pages.Open(base + "#printers"));  // again: the same file, replaced whole
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], "file://" + (dir / "open.html").string());
  EXPECT_EQ(opened[1], "file://" + (dir / "open-printers.html").string());
  EXPECT_EQ(opened[2], opened[1]);
  for (const auto& a : opened) EXPECT_EQ(a.find(kToken), std::string::npos) << a;

  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "open.html"), 0600u);
  // Two equal entries are wanted, one from the refresh and one from the link, both with the full
  // address and its token.
  EXPECT_EQ(targets(dir / "open.html"), std::vector<std::string>(2, base));
  EXPECT_EQ(targets(dir / "open-printers.html"), std::vector<std::string>(2, base + "#printers"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);  // no leftovers beside them

  pages.RemoveFiles();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(PageOpenerTest, AFolderOthersCouldEnterIsClosedFirst) {
  // The folder is already there with mode 0755 when Open runs, so giving 0700 only to newly made
  // folders would not pass.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(pages.Open("http://127.0.0.1:1/?t=" + kToken));
  EXPECT_EQ(mode(dir), 0700u);

  // A link in its place is not followed.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(home / "elsewhere");
  std::filesystem::create_symlink(home / "elsewhere", dir);
  EXPECT_FALSE(pages.Open("http://127.0.0.1:1/?t=" + kToken));
  // An empty target shows that Open failed before it wrote the page, token included, through the
  // link.
  EXPECT_TRUE(std::filesystem::is_empty(home / "elsewhere"));
}

TEST_F(PageOpenerTest, TheOpenersFailureIsTheCallers) {
  // This opener shares the folder but has a failing callback. Its text must come back word for
  // word, with nothing put in front.
  PageOpener failing(dir, [](const std::string&) -> Result<void> { return Fail("xdg-open завершился с кодом 4"); });
  auto r = failing.Open("http://127.0.0.1:1/?t=" + kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "xdg-open завершился с кодом 4");
}

TEST(FileURL, EncodesWhatAnAddressCannotHold) {
  EXPECT_EQ(FileURL("/run/user/1000/ZenvirMostin-page/open.html"), "file:///run/user/1000/ZenvirMostin-page/open.html");
  // The space becomes %20, and Cyrillic letters are escaped byte by byte in UTF-8: the first one
  // is D1 81, so %D1%81. Slashes stay as they are.
  EXPECT_EQ(FileURL("/home/kassa/.config/Zenvir Mostin/страница.html"),
            "file:///home/kassa/.config/Zenvir%20Mostin/%D1%81%D1%82%D1%80%D0%B0%D0%BD%D0%B8%D1%86%D0%B0.html");
  // Left bare, # would start a fragment, ? a query and % an escape, and the path would be cut or
  // misread.
  EXPECT_EQ(FileURL("/a#b?c%d"), "file:///a%23b%3Fc%25d");
}

}  // namespace
}  // namespace zm::app
