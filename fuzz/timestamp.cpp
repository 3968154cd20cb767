// Timestamp text from peers and from the store: whatever ParseTimestamp
// accepts formats to text that parses back to the same instant and offset,
// and that text is canonical (formatting it again changes nothing).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"
#include "check.h"

using namespace tandemoor;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = ParseTimestamp(in);
  Time lenient = ParseTimeOrZero(in);
  if (!t) {
    CHECK(lenient.IsZero());
    CHECK(!t.error().text().empty());
    return 0;
  }
  CHECK(lenient == *t);
  CHECK(t->Nanosecond() >= 0 && t->Nanosecond() < 1000000000);

  std::string text = t->Format();
  auto back = ParseTimestamp(text);
  if (!back) std::fprintf(stderr, "input %s formats as %s, which does not parse\n", std::string(in).c_str(), text.c_str());
  CHECK(back.has_value());
  CHECK(*back == *t);
  CHECK(back->Offset() == t->Offset());
  CHECK(back->Format() == text);

  // The same instant in UTC, when its year can be written in four digits.
  std::string utc = t->UTC().Format();
  if (utc.size() >= 4 && utc[0] != '-' && utc.find('-') == 4) {
    auto u = ParseTimestamp(utc);
    CHECK(u.has_value());
    CHECK(*u == *t);
    CHECK(u->Offset() == 0);
  }
  return 0;
}
