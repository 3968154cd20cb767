// The in-memory file tree, the page compiled into the executable, and the
// media-type guesses used when serving files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/media_type.h"
#include "base/text.h"
#include "shell/file_tree.h"
#include "shell/mime.h"
#include "shell_fixture.h"

using namespace tandemoor;
using namespace shelltest;

namespace {

// Checks three lookups that serving files depends on: the in-memory tree, the files compiled into
// the executable, and the media types. Most tree tests start from this sample, whose folders exist
// only as prefixes of file paths. Sub moves the root down, ReadDir lists one level and Find
// returns a file's content or null. The embedded files are compared with the folder on disk, and
// the media-type tests run tables of inputs against expected answers.
FileTree Sample() {
  return FileTree(std::map<std::string, std::string_view>{
      {"frontend/dist/index.html", "<html>"},
      {"frontend/dist/app.js", "js"},
      {"frontend/dist/img/logo.png", "png"},
      {"frontend/other.txt", "x"},
      {"README", "r"},
  });
}

TEST(FileTree, SubTreesAndListings) {
  FileTree root = Sample();
  auto top = root.ReadDir(".");
  ASSERT_TRUE(top);
  // Only direct children are listed, each name once although four files lie under frontend. The
  // order is by byte value, which puts capitals before small letters.
  EXPECT_EQ(*top, (std::vector<std::string>{"README", "frontend"}));

  auto dist = root.Sub("frontend/dist");
  ASSERT_TRUE(dist);
  auto names = dist->ReadDir(".");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"app.js", "img", "index.html"}));
  auto img = dist->ReadDir("img");
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, (std::vector<std::string>{"logo.png"}));
  ASSERT_NE(dist->Find("img/logo.png"), nullptr);
  EXPECT_EQ(*dist->Find("img/logo.png"), "png");
  // Paths are relative to the sub-tree, so the full path from the old root no longer resolves.
  EXPECT_EQ(dist->Find("frontend/dist/app.js"), nullptr);
  // frontend/other.txt does exist one level up, so null here shows that a path cannot climb out of
  // its sub-tree.
  EXPECT_EQ(dist->Find("../other.txt"), nullptr);

  // A sub-tree of a sub-tree is the same as the longer path.
  auto front = root.Sub("frontend");
  ASSERT_TRUE(front);
  auto again = front->Sub("dist");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadDir(".").value(), *names);
}

TEST(FileTree, ErrorsForBadOrMissingPaths) {
  FileTree root = Sample();
  // Refused are the empty path, a slash at either end, a doubled slash, and "." or ".." as a step.
  // "." is accepted only as the whole path, meaning the root.
  for (const char* bad : {"", "/frontend", "frontend/", "frontend//dist", "../x", "a/./b"}) {
    EXPECT_FALSE(root.Sub(bad)) << bad;
    EXPECT_FALSE(root.ReadDir(bad)) << bad;
  }
  // A folder that is not there: the step succeeds, listing it fails.
  auto missing = root.Sub("frontend/nope");
  ASSERT_TRUE(missing);
  auto listed = missing->ReadDir(".");
  ASSERT_FALSE(listed);
  // The message names the path given to ReadDir, not the one given to Sub earlier.
  EXPECT_EQ(listed.error().text(), "open .: file does not exist");
  EXPECT_FALSE(root.ReadDir("README"));  // a file, not a folder

  // An empty tree lists an empty root.
  auto empty = FileTree().ReadDir(".");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

#ifdef TANDEMOOR_DIST_DIR
// Every file of the page folder is compiled in, byte for byte, and nothing else.
TEST(EmbeddedFiles, MatchThePageFolder) {
  namespace fs = std::filesystem;
  const fs::path dist = TANDEMOOR_DIST_DIR;
  std::set<std::string> onDisk;
  // With no page folder the set stays empty, and the comparison below then demands that nothing is
  // embedded.
  if (fs::exists(dist)) {
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      std::string rel = fs::relative(e.path(), dist).generic_string();
      // Hidden entries are left out at any depth: starts_with catches ".keep" at the top, and the
      // search for "/." catches "img/.keep".
      if (e.is_regular_file() && rel.find("/.") == std::string::npos && !rel.starts_with("."))
        onDisk.insert("frontend/dist/" + rel);
    }
  }
  std::set<std::string> embedded;
  for (const auto& f : EmbeddedFiles()) {
    embedded.insert(f.path);
    std::string rel = std::string(f.path).substr(std::string("frontend/dist/").size());
    std::string want = ReadFile((dist / rel).string());
    EXPECT_EQ(f.size, want.size()) << f.path;
    // The view is built with an explicit size, so zero bytes inside images and the like are
    // compared too.
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(f.data), f.size) == want) << f.path;
  }
  // Comparing whole sets catches both a file that was not embedded and a stale one that is gone
  // from disk.
  EXPECT_EQ(embedded, onDisk);

  auto sub = FileTree::Embedded().Sub("frontend/dist");
  ASSERT_TRUE(sub);
  // Sub succeeds even for a folder that is not there, but listing it fails, so the listing is only
  // required when there are files.
  if (!onDisk.empty()) {
    EXPECT_TRUE(sub->ReadDir("."));
  }
}
#endif

TEST(Mime, ByName) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Case is ignored, and only the last path component counts: the dot in "dir.d/README" belongs to
  // the folder, so there is no extension. Unknown or absent extensions give an empty string.
  for (const auto& c : std::vector<Case>{
           {"index.html", "text/html; charset=utf-8"},
           {"app.js", "text/javascript; charset=utf-8"},
           {"style.CSS", "text/css; charset=utf-8"},
           {"/some/dir.d/photo.JPG", "image/jpeg"},
           {"clip.mp4", "video/mp4"},
           {"song.mp3", "audio/mpeg"},
           {"doc.pdf", "application/pdf"},
           {"notes.md", "text/markdown; charset=utf-8"},
           {"README", ""},
           {"dir.d/README", ""},
           {"weird.zzzunknown", ""},
       }) {
    EXPECT_EQ(MediaTypeByName(c.name), c.want) << c.name;
  }
}

TEST(Mime, ByFirstBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    const char* want;
  };
  // The s suffix keeps the bytes after a zero, where a plain literal would be cut. The mp4 head is
  // split after \x18 because the f of ftyp would otherwise be read as another hex digit. Its first
  // four bytes give the length of the box, 0x18 = 24, which is exactly the size of the sample.
  for (const auto& c : std::vector<Case>{
           {"\x89PNG\r\n\x1a\n"s + "\0\0\0\rIHDR"s, "image/png"},
           {"\xff\xd8\xff\xe0"s, "image/jpeg"},
           {"GIF89a...", "image/gif"},
           {"%PDF-1.7\n", "application/pdf"},
           {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
           {"<p>para</p>", "text/html; charset=utf-8"},
           {"<pre>not a listed tag", "text/plain; charset=utf-8"},
           {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
           {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
           {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
           {"\x1a\x45\xdf\xa3rest", "video/webm"},
           {"OggS\0\x02"s, "application/ogg"},
           {"ID3\x04\0", "audio/mpeg"},
           {"plain words\nand lines\n", "text/plain; charset=utf-8"},
           {"\0\x01\x02 binary"s, "application/octet-stream"},
           {"", "text/plain; charset=utf-8"},
       }) {
    EXPECT_EQ(DetectContentType(c.head), c.want) << c.head;
  }
}

TEST(Mime, AnnouncedTypesAreNormalizedOrRefused) {
  struct Case {
    // std::string rather than a char pointer, so that the case with a trailing zero byte keeps all
    // 10 characters.
    std::string in, want;
  };
  // Three outcomes: a well-formed type comes back in lower case without parameters or outer
  // blanks, nothing before the semicolon gives an empty string, and anything malformed becomes
  // application/octet-stream. "TEXT/HTML; charset=utf-8" is thus reduced to "text/html", while the
  // inner blank in "text /html" spoils it.
  const Case cases[] = {
      {"image/png", "image/png"},
      {" text/html", "text/html"},
      {"\t\r\ntext/html \v\f", "text/html"},
      {"TEXT/HTML; charset=utf-8", "text/html"},
      {"text/html ;charset=x", "text/html"},
      {"image/svg+xml", "image/svg+xml"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"", ""},
      {"  ", ""},
      {"; charset=utf-8", ""},
      {"image/png,text/html", "application/octet-stream"},
      {"text /html", "application/octet-stream"},
      {"text/html/x", "application/octet-stream"},
      {"texthtml", "application/octet-stream"},
      {"/html", "application/octet-stream"},
      {"text/", "application/octet-stream"},
      {"text/ht\"ml", "application/octet-stream"},
      {"text/html\r\nX-Evil: 1", "application/octet-stream"},
      {"text/h\xC3\xA9", "application/octet-stream"},
      {std::string("text/html\0", 10), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMediaType(c.in), c.want) << Quote(c.in);
}

}  // namespace
