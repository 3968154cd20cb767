// File and folder names of received slings, and media types of sent ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "peer/hub.h"
#include "peer/sling_internal.h"

namespace tandemoor {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Shared by the tables below. An empty want has another meaning in the Mime table: no media type
// is known for that name.
struct NameCase {
  std::string in;
  std::string want;  // empty: not acceptable
};

TEST(SafeBasename, TakesTheLastElementAndRefusesWhatIsNoFileName) {
  // Surrounding white space goes before the dot names are refused, so "x/ .. " ends as ".." and
  // gives nothing. A path that is only a drive, a share or separators gives "_", unlike an empty
  // name. The s suffix on "a\0b.txt" keeps the bytes after the NUL; a plain literal would arrive
  // as just "a".
  const std::vector<NameCase> cases = {
      {"report.pdf", "report.pdf"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"../../x", "x"},
      {"..\\..\\x", "x"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"a/b\\c.txt", "c.txt"},
      {"dir///", "dir"},
      {"C:\\x", "x"},
      {"C:x", "x"},
      {"C:", "_"},
      {"\\\\server\\share\\file.txt", "file.txt"},
      {"//server/share/file.txt", "file.txt"},
      {"\\\\server\\share", "_"},
      {"///", "_"},
      {"\\", "_"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"x/..", ""},
      {"x/ .. ", ""},
      {"   ", ""},
      {"\t\n", ""},
      {"\u00a0\u3000\u2003", ""},
      {" a.txt\t", "a.txt"},
      {"\u2003x y\u2003", "x y"},
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
      {"bad\xff", "bad\xff"},
      {"\xff ", "\xff"},
      {"a\0b.txt"s, ""},
      {"semi;colon*star?.txt", "semi;colon*star?.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeBasename(c.in), c.want) << "name " << c.in;
  }
}

TEST(SafeBasename, WindowsRulesRefuseStreamsAndDeviceNames) {
  // Device names match in either case and up to the first dot, so "aux.tar.gz" is refused while
  // "x.CON" passes. The number must be a single digit from 1 to 9: "COM0" and "LPT10" are
  // ordinary. A colon is refused only if it remains once drive and folders are gone.
  const std::vector<NameCase> cases = {
      {"CON.txt", ""},
      {"con", ""},
      {"Lpt9.log", ""},
      {"COM1", ""},
      {"aux.tar.gz", ""},
      {"nul.", ""},
      {"file.txt:stream", ""},
      {"C:\\dir\\a:b", ""},
      {"C:\\dir\\x", "x"},
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"icon.png", "icon.png"},
      {"x.CON", "x.CON"},
  };
  for (const auto& c : cases) {
    // The flag picks the Windows rules whatever platform runs the test.
    EXPECT_EQ(safeBasenameFor(c.in, true), c.want) << "name " << c.in;
  }
  // Elsewhere those names are ordinary files.
  EXPECT_EQ(safeBasenameFor("CON.txt", false), "CON.txt");
  // More than one letter stands before the colon, so it is no drive and stays in the name.
  EXPECT_EQ(safeBasenameFor("notes.txt:s", false), "notes.txt:s");
  // A letter and a colon in front is a drive, whatever the platform.
  EXPECT_EQ(safeBasenameFor("a:b", false), "b");
}

TEST(LastPathElement, SeparatorsVolumesAndEmptyNames) {
  // Unlike safeBasename, this refuses nothing: an empty path gives "." and a bare root gives a
  // backslash, even when written "/".
  const std::vector<NameCase> cases = {
      {"", "."},           {"/", "\\"},       {"C:\\", "\\"},      {"C:\\Users\\me\\clip.mp4", "clip.mp4"},
      {"/home/me/a.b", "a.b"}, {"name", "name"}, {"\\\\srv", "srv"}, {"\\\\srv\\", "srv"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastPathElement(c.in), c.want) << "path " << c.in;
}

TEST(SanitizeForPath, ReplacesReservedCharactersAndStaysAChildOfTheRoot) {
  // Each reserved byte becomes one underscore, so NUL and slash in "a\0/b" give two. Exactly "."
  // and ".." get an underscore in front, while "..." is an ordinary name. The explicit lengths
  // carry the NULs into the strings.
  const std::vector<NameCase> cases = {
      {"alice", "alice"},
      {"peer:1", "peer_1"},
      {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {" spaced ", " spaced "},
      {"/", "_"},
      {"../..", ".._.."},
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"...", "..."},
      {std::string("..\0", 3), ".._"},
      {std::string("a\0/b", 4), "a__b"},
  };
  for (const auto& c : cases) {
    std::string got = sanitizeForPath(c.in);
    EXPECT_EQ(got, c.want) << "name " << c.in;
    fs::path child = fs::path("/root") / got;
    // The check is purely textual and needs no such folder. A name left as ".." would normalize to
    // "/", whose parent is not "/root".
    EXPECT_EQ(child.lexically_normal().parent_path(), fs::path("/root")) << "name " << c.in;
    // The path as the system reads it, up to the first NUL.
    fs::path asOpened(child.c_str());
    // Left as it was, "..\0" would pass the check above as a three-byte name, yet the system would
    // open it as "..".
    EXPECT_EQ(asOpened.lexically_normal().parent_path(), fs::path("/root")) << "name " << c.in;
  }
}

// Gives each test an empty folder of its own, removed afterwards with whatever the test put there.
class UniquePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the string must be writable and dir_ is set only
    // after the call.
    std::string tmpl = (fs::temp_directory_path() / "sling-names-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the file exists before uniquePath
  // looks for it.
  void touch(const std::string& name) const { std::ofstream(at(name)) << "x"; }

  fs::path dir_;
};

TEST_F(UniquePathTest, NumbersTakenNamesBeforeTheExtension) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"README"}, "README", "README (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"a.b"}, "a.b", "a (1).b"},
  };
  for (const auto& c : cases) {
    // Files left by the previous case would otherwise count as taken names in this one.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& e : c.existing) touch(e);
    auto got = uniquePath(at(c.name));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, at(c.want)) << "name " << c.name;
  }
}

TEST_F(UniquePathTest, ExtensionComesFromTheLastElementOnly) {
  // The dot is in the folder's name. Searching the whole path for the last dot would give "v1
  // (1).2/notes".
  fs::create_directory(dir_ / "v1.2");
  std::ofstream((dir_ / "v1.2" / "notes")) << "x";
  auto got = uniquePath((dir_ / "v1.2" / "notes").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (dir_ / "v1.2" / "notes (1)").string());
}

TEST_F(UniquePathTest, DanglingLinkAndDirectoryCountAsTaken) {
  // A probe that follows links would find nothing here and call the name free; writing to it would
  // then create the link's target.
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), at("link.txt").c_str()), 0);
  fs::create_directory(dir_ / "sub.d");
  EXPECT_EQ(uniquePath(at("link.txt")).value(), at("link (1).txt"));
  EXPECT_EQ(uniquePath(at("sub.d")).value(), at("sub (1).d"));
}

// A name longer than the file system takes (255 bytes here) is cut at the
// end of its stem, on a character boundary, and keeps its extension; the
// numbered candidates are cut the same way.
TEST_F(UniquePathTest, OverlongNamesAreShortenedToFit) {
  const std::string e = "\xC3\xA9";     // é, two bytes
  const std::string han = "\xE6\xBC\xA2";  // 漢, three bytes
  struct Case {
    std::string label;
    std::string name;
    std::string ext;  // what every stored name must end with
  };
  // The multibyte cases make a plain cut at 255 bytes land inside a character. With ".md", 252
  // bytes remain for the stem: "x" and 83 three-byte characters take 250, and the next would need
  // 253. Without the "x", 84 characters would fit exactly and the boundary would go untested.
  const std::vector<Case> cases = {
      {"ascii", std::string(300, 'a') + ".txt", ".txt"},
      {"two-byte characters", [&] { std::string s; for (int i = 0; i < 200; ++i) s += e; return s; }() + ".jpg", ".jpg"},
      {"three-byte characters", [&] { std::string s = "x"; for (int i = 0; i < 100; ++i) s += han; return s; }() + ".md", ".md"},
      {"no extension", std::string(400, 'n'), ""},
      // Too long to be an extension: the whole name is cut.
      {"overlong extension", "a." + std::string(300, 'b'), ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::string want0;
    // The first round stores the shortened name, so the second finds it taken and must fit " (1)"
    // within the limit as well.
    for (int round = 0; round < 2; ++round) {
      auto got = uniquePath(at(c.name));
      ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().text();
      std::string name = fs::path(*got).filename().string();
      EXPECT_EQ(fs::path(*got).parent_path(), dir_) << c.label;
      EXPECT_LE(name.size(), 255u) << c.label;
      // Backing up to a character boundary costs a few bytes, so the full 255 cannot be demanded.
      EXPECT_GE(name.size(), 240u) << c.label << ": cut more than needed";
      EXPECT_TRUE(name.ends_with(c.ext)) << c.label << ": " << name;
      EXPECT_EQ(ToValidUTF8(name), name) << c.label << ": a character was cut in two";
      if (round == 0) {
        want0 = name;
      } else {
        EXPECT_NE(name, want0) << c.label;
        EXPECT_NE(name.find(" (1)"), std::string::npos) << c.label << ": " << name;
      }
      // Creating the file proves that the file system accepts the name, and makes it taken for the
      // next round.
      std::ofstream f(*got);
      ASSERT_TRUE(f) << c.label << ": " << name << " cannot be created";
    }
  }
}

TEST_F(UniquePathTest, GivesUpAfterTheBound) {
  // Under a regular file every probe fails with "not a directory", which
  // counts as taken, so every candidate is taken.
  touch("plain");
  auto got = uniquePath(at("plain") + "/x.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "no free name for \"x.txt\" after 10000 tries");
}

TEST(SlingID, IsAVersion4UUID) {
  auto a = NewSlingID();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 36u);
  // Groups of eight and four digits, each with its hyphen, fill positions 0 to 13; the third group
  // opens with the version digit.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(*a, NewSlingID().value());
}

// The announced type is the bare type of the one table (base/media_type.h):
// its built-in entries over the platform's, which fills in the rest.
TEST(Mime, AnnouncedTypeByExtension) {
  const std::vector<NameCase> cases = {
      {"report.pdf", "application/pdf"},
      {"song.wav", "audio/wav"},
      {"feed.xml", "text/xml"},
      {"index.HTML", "text/html"},
      {"PHOTO.JPG", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"archive.tar.gz", "application/gzip"},  // from the platform's table
      {"C:\\clips\\song.mp3", "audio/mpeg"},
      {"README", ""},
      {"trailing.", ""},
      {"v1.2/notes", ""},
      {"x.no-such-extension", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeForName(c.in), c.want) << "name " << c.in;
}

TEST(Mime, ConcurrentFirstUseAgrees) {
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated.
  std::vector<std::string> got(8);
  {
    // Leaving this block joins the threads, which must happen before the results are read.
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&got, i] { got[i] = MimeTypeForName("a.png"); });
  }
  for (const auto& g : got) EXPECT_EQ(g, "image/png");
}

}  // namespace
}  // namespace tandemoor
