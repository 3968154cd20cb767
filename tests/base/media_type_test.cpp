// The one extension table: the built-in types win over the platform's
// /etc/mime.types, which adds the extensions they leave out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/media_type.h"

using namespace tandemoor;

namespace {

// A platform table that disagrees with the built-in entries where machines
// really do (.wav, .xml, an old .js) and adds types of its own.
constexpr const char* kPlatform =
    "# a comment line\n"
    "audio/x-wav                 wav\n"
    "application/xml             xml xsl\n"
    "application/x-javascript    js\n"
    "text/html                   html htm shtml\n"
    "application/gzip            gz # tgz\n"
    "#image/x-hidden             hid\n"
    "text/x-first                dup\n"
    "text/x-second               dup\n"
    "text/x-c                    c h\n"
    "text/x-param;charset=latin1 par\n"
    "application/x-lonely\n"
    "image/x-upper               UPX\n";

struct Case {
  const char* name;
  const char* want;
};

TEST(MediaType, BuiltInWinsPlatformFillsIn) {
  MediaTypeTable t = MakeMediaTypeTable(kPlatform);
  const std::vector<Case> cases = {
      // built-in over the platform's disagreeing entry
      {"song.wav", "audio/wav"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      // built-in entries the platform table does not have at all
      {"clip.MP4", "video/mp4"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      // only the platform knows these; its text types get the charset
      {"page.shtml", "text/html; charset=utf-8"},
      {"style.xsl", "application/xml"},
      {"archive.tar.gz", "application/gzip"},
      {"main.c", "text/x-c; charset=utf-8"},
      {"a.par", "text/x-param;charset=latin1"},
      {"A.upx", "image/x-upper"},
      {"x.dup", "text/x-second; charset=utf-8"},
      // comments, and names without a known extension
      {"a.tgz", ""},
      {"a.hid", ""},
      {"README", ""},
      {"trailing.", ""},
      {"v1.2/notes", ""},
      {"C:\\clips\\song.mp3", "audio/mpeg"},
      {"x.no-such-extension", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaTypeFromTable(t, c.name), c.want) << c.name;
}

TEST(MediaType, WithoutAPlatformTableTheBuiltInEntriesServe) {
  MediaTypeTable t = MakeMediaTypeTable("");
  EXPECT_EQ(MediaTypeFromTable(t, "photo.jpeg"), "image/jpeg");
  EXPECT_EQ(MediaTypeFromTable(t, "a.gz"), "");
}

// The process-wide table is made from this machine's /etc/mime.types, so
// only the built-in types are certain: they must come out whatever it says.
TEST(MediaType, ByNameGivesTheBuiltInTypes) {
  for (const auto& c : std::vector<Case>{
           {"song.wav", "audio/wav"},
           {"feed.XML", "text/xml; charset=utf-8"},
           {"app.js", "text/javascript; charset=utf-8"},
           {"dir.d/photo.webp", "image/webp"},
       })
    EXPECT_EQ(MediaTypeByName(c.name), c.want) << c.name;
}

TEST(MediaType, BareType) {
  for (const auto& c : std::vector<Case>{
           {"text/plain; charset=utf-8", "text/plain"},
           {" text/x-param ;charset=latin1", "text/x-param"},
           {"image/png", "image/png"},
           {"", ""},
       })
    EXPECT_EQ(BareMediaType(c.name), c.want) << c.name;
}

}  // namespace
