/*
 * Checks how protocol frames are written and read: a four-byte big-endian length, then a JSON
 * envelope or a binary sling payload. MemWriter records what the encoders send, and MemReader
 * feeds back bytes in chosen portions with a chosen ending, so frame bytes, error texts and the
 * amount consumed can be compared exactly. FdStream repeats the exchange over a socket pair, with
 * the writer on its own thread. The last tests cover binary frames, and hold ReadAnyFrame to the
 * results of ReadFrame for envelopes and broken streams.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "peer/frame.h"
#include "peer/frame_bytes.h"

using namespace tandemoor;
using namespace tandemoor::proto;
using namespace std::string_literals;

namespace {

// A stream held in memory: each Read hands out at most `step` bytes, and
// after the data the stream ends with `end` (a clean end by default).
class MemReader : public Reader {
 public:
  explicit MemReader(std::string data, size_t step = SIZE_MAX, Error end = ErrEOF())
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  Result<size_t> Read(void* buf, size_t n) override {
    // The position stays at the end, so further reads repeat the same error.
    if (pos_ == data_.size()) return Fail(end_);
    // A read may return less than asked for. With step 3, a four-byte header arrives as 3 bytes
    // and then 1, so the frame reader has to keep reading until it has them all.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  Error end_;
  size_t pos_ = 0;
};

// Keeps each write separately; the write numbered failAt (0-based) fails.
class MemWriter : public Writer {
 public:
  Status Write(const void* buf, size_t n) override {
    // The number of entries so far is the index of this write. The default failAt of -1 matches no
    // index, so no write fails.
    if (static_cast<int>(writes.size()) == failAt) {
      // The failed attempt is recorded as an empty entry, so writes.size() counts calls, not
      // successes. It also moves the index past failAt: a caller that carried on after the error
      // would add another entry and be noticed.
      writes.emplace_back();
      return Fail(Error("broken pipe"));
    }
    writes.emplace_back(static_cast<const char*>(buf), n);
    return {};
  }
  // Joins headers and payloads into one stream that a MemReader can read back.
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  int failAt = -1;
};

// One end of a real socket pair.
class FdStream : public Reader, public Writer {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  // The stream owns its descriptor, so a descriptor belongs to one FdStream and is not closed
  // elsewhere.
  ~FdStream() override { ::close(fd_); }
  Result<size_t> Read(void* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Fail(ErrEOF());
      // A read interrupted by a signal is tried again; other errors end it with the system's text.
      if (errno != EINTR) return Fail(Error(std::strerror(errno)));
    }
  }
  Status Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    // A socket may accept only part of the data, so the loop moves p forward by what was taken
    // until nothing is left.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error(std::strerror(errno)));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  // Ends only the sending direction. The other side still reads what is queued and then sees the
  // end of the stream, while the descriptor stays open until the destructor.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

// Each cast keeps the low eight bits of its shift, most significant byte first: 0x011170 gives 00
// 01 11 70.
std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string frameOf(const std::string& payload) { return header(static_cast<uint32_t>(payload.size())) + payload; }

// A BYE whose envelope is exactly n bytes long.
Bye byeOfPayloadSize(size_t n) {
  // Encoding a one-character reason and taking away the header and that character leaves the fixed
  // cost of the envelope, 35 bytes here. The letter r needs no JSON escape, so each one adds
  // exactly one byte: a payload of 262144 takes 262109 of them. n must not be below the overhead,
  // or the unsigned subtraction wraps.
  std::string one = *EncodeFrame(kBye, Bye{"x"});
  size_t overhead = one.size() - kFrameHeaderSize - 1;
  return Bye{std::string(n - overhead, 'r')};
}

}  // namespace

TEST(WriteFrame, LengthThenPayloadAsTwoWrites) {
  MemWriter w;
  ASSERT_TRUE(WriteFrame(w, kBye, Bye{"window closed"}));
  ASSERT_TRUE(WriteFrame(w, kHello));
  const std::string p1 = R"({"type":"BYE","body":{"reason":"window closed"}})";
  const std::string p2 = R"({"type":"HELLO"})";
  // Two writes per frame, header and payload apart. The frame without a body has no "body" key.
  ASSERT_EQ(w.writes.size(), 4u);
  EXPECT_EQ(w.writes[0], header(static_cast<uint32_t>(p1.size())));
  EXPECT_EQ(w.writes[1], p1);
  // The payload {"type":"HELLO"} is 16 bytes, 0x10. The s suffix keeps the zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(w.writes[2], "\0\0\0\x10"s);
  EXPECT_EQ(w.writes[3], p2);
}

TEST(WriteFrame, LengthIsBigEndian) {
  // 0x011170 is 70000. Its last three bytes all differ, so a wrong byte order cannot give the same
  // header.
  Bye b = byeOfPayloadSize(0x011170);
  auto f = EncodeFrame(kBye, b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->substr(0, 4), "\x00\x01\x11\x70"s);
  EXPECT_EQ(f->size(), 4u + 0x011170);
}

TEST(FrameLimit, ExactLimitPassesAndOneMoreIsRefusedBothSides) {
  // 262144 bytes: written and read.
  MemWriter w;
  // The limit applies to the payload alone; the four header bytes come on top of it.
  Bye atLimit = byeOfPayloadSize(kMaxFrameSize);
  ASSERT_TRUE(WriteFrame(w, kBye, atLimit));
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[1].size(), 262144u);
  MemReader r(w.all());
  auto env = ReadFrame(r);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Type, "BYE");
  auto back = DecodeBody<Bye>(env->Body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Reason, atLimit.Reason);

  // 262145 bytes: the writer writes nothing and can go on.
  MemWriter w2;
  auto st = WriteFrame(w2, kBye, byeOfPayloadSize(kMaxFrameSize + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "frame too large: 262145 > 262144");
  // The size is checked before the header goes out. A header without its payload would leave the
  // stream out of step, and the HELLO after it could not be sent.
  EXPECT_TRUE(w2.writes.empty());
  EXPECT_TRUE(WriteFrame(w2, kHello));

  // The reader refuses the length without reading the payload.
  std::string payload(kMaxFrameSize + 1, ' ');
  MemReader r2(frameOf(payload));
  auto bad = ReadFrame(r2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "frame too large: 262145 > 262144");
  // Only the header was consumed, so an announced length over the limit costs the reader no
  // payload.
  EXPECT_EQ(r2.consumed(), 4u);

  // The length is unsigned: four ff bytes must read as 4294967295, not as -1, which would pass a
  // simple upper limit check.
  MemReader r3("\xff\xff\xff\xff"s + "{}");
  bad = ReadFrame(r3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "frame too large: 4294967295 > 262144");
}

TEST(FrameLimit, AppendLeavesTheBufferAsItWasOnFailure) {
  std::string buf = "keep";
  // Four ways to fail, one buffer: a payload over the limit, a NaN that JSON cannot express, a raw
  // body that is cut short, and a chunk that outgrows the limit only once encoded, as 200000 bytes
  // become 266668 base64 characters. Frames already in the buffer must survive all of them.
  EXPECT_FALSE(AppendFrame(buf, kBye, byeOfPayloadSize(kMaxFrameSize + 1)));
  EXPECT_FALSE(AppendFrame(buf, kShowtimeState, ShowtimeState{"s", "b", true, NAN}));
  EXPECT_FALSE(AppendEnvelopeFrame(buf, Envelope{"X", "{"}));
  EXPECT_FALSE(AppendSlingChunkFrame(buf, "id", 0, std::string(200000, 'x')));
  EXPECT_EQ(buf, "keep");
}

TEST(WriteFrame, EncodingErrors) {
  MemWriter w;
  auto st = WriteFrame(w, kShowtimeState, ShowtimeState{"s", "b", true, NAN});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "marshal body: json: unsupported value: NaN");
  // The message gains a prefix, but the original error remains reachable as its cause.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), "json: unsupported value: NaN");

  // The body of an Envelope is raw JSON text supplied by the caller, so it is checked on writing:
  // it must be one complete value with nothing after it.
  st = WriteFrame(w, Envelope{"MESSAGE", R"({"text":)"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "marshal envelope: unexpected end of JSON input");
  st = WriteFrame(w, Envelope{"MESSAGE", R"({"text":"a"} {})"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "marshal envelope: invalid character '{' after top-level value");
  EXPECT_TRUE(w.writes.empty());
}

TEST(WriteFrame, StreamErrorsAreReturnedUnchanged) {
  // Write 0 is the header and write 1 the payload, so one or two attempts are expected.
  for (int failAt : {0, 1}) {
    MemWriter w;
    w.failAt = failAt;
    auto st = WriteFrame(w, kHello, Hello{"a", "v"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "broken pipe");
    EXPECT_EQ(w.writes.size(), static_cast<size_t>(failAt + 1));  // nothing after the failure
  }
}

TEST(WriteFrame, RawEnvelopeIsCompactedAndEscaped) {
  auto payload = [](const Envelope& env) -> Result<std::string> {
    std::string frame;
    TRY(AppendEnvelopeFrame(frame, env));
    return frame.substr(kFrameHeaderSize);
  };
  auto p = payload(Envelope{"A<B", " { \"a\" : \"<x>&\xe2\x80\xa8\xff\\u003c\" ,\n \"b\":[1, 2 ] } "});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, R"({"type":"A\u003cB","body":{"a":"\u003cx\u003e\u0026\u2028\ufffd\u003c","b":[1,2]}})");
  // No body: no "body" key at all.
  p = payload(Envelope{"BYE", ""});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, R"({"type":"BYE"})");
  // A raw body and the typed encoder give the same bytes.
  Message m{"u", "a <b>", Time::FromUnix(1700000000)};
  auto typed = EncodeFrame(kMessage, m);
  std::string raw;
  ASSERT_TRUE(AppendEnvelopeFrame(raw, Envelope{"MESSAGE", *EncodeBody(m)}));
  // A caller may encode a body once and wrap it later, without the receiver seeing any difference.
  EXPECT_EQ(raw, *typed);
}

TEST(ReadFrame, EnvelopeShapes) {
  // The cases fix these rules: keys match in any letter case, unknown keys are skipped, the last
  // of two equal keys wins, and the body is kept as its raw text, inner spaces included. A null
  // body arrives as the text "null", a missing one as an empty string. A null envelope reads as an
  // empty one.
  struct Case {
    std::string payload;
    std::string type, body;  // expected when err is empty
    std::string err;
  } cases[] = {
      {R"({"type":"HELLO","body":{"name":"a","version":"v"}})", "HELLO", R"({"name":"a","version":"v"})", ""},
      {R"({"TYPE":"HELLO","Body":{"name":"a"}})", "HELLO", R"({"name":"a"})", ""},
      {R"( {"body" : {"x" : [1, 2]} ,"extra":{"y":null}, "type":"X"} )", "X", R"({"x" : [1, 2]})", ""},
      {R"({"type":"BYE"})", "BYE", "", ""},
      {R"({"type":"BYE","body":null})", "BYE", "null", ""},
      {R"({"type":"A","type":"B","body":1,"body":"s"})", "B", R"("s")", ""},
      {R"({"type":"\u0048ELLO"})", "HELLO", "", ""},
      {"{\"type\":\"BY\xff\"}", "BY\xef\xbf\xbd", "", ""},
      {R"({"type":null})", "", "", ""},
      {"{}", "", "", ""},
      {"null", "", "", ""},
      {"", "", "", "unmarshal envelope: unexpected end of JSON input"},
      {"[]", "", "", "unmarshal envelope: json: cannot unmarshal array into value of type Envelope"},
      {R"({"type":5})", "", "",
       "unmarshal envelope: json: cannot unmarshal number into field Envelope.type of type string"},
      {R"({"type":"MESSAGE","body":{bad}})", "", "",
       "unmarshal envelope: invalid character 'b' looking for beginning of object key string"},
      {R"({"type":"MESSAGE"}garbage)", "", "", "unmarshal envelope: invalid character 'g' after top-level value"},
  };
  for (const auto& c : cases) {
    MemReader r(frameOf(c.payload));
    auto env = ReadFrame(r);
    if (!c.err.empty()) {
      ASSERT_FALSE(env) << c.payload;
      EXPECT_EQ(env.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(env) << c.payload << ": " << env.error().text();
    EXPECT_EQ(env->Type, c.type) << c.payload;
    EXPECT_EQ(env->Body, c.body) << c.payload;
  }
}

TEST(ReadFrame, BodilessEnvelopeFailsEveryBodyButNullDoesNot) {
  MemReader r(frameOf(R"({"type":"MESSAGE"})") + frameOf(R"({"type":"MESSAGE","body":null})") +
              frameOf(R"({"type":"MESSAGE","body":{}})") + frameOf(R"({"type":"MESSAGE","body":"hi"})"));
  auto none = ReadFrame(r);
  ASSERT_TRUE(none);
  // A missing body leaves an empty string, which is not valid JSON, so even a type whose fields
  // could all be left out fails to decode.
  EXPECT_FALSE(DecodeBody<Message>(none->Body));
  EXPECT_FALSE(DecodeBody<Bye>(none->Body));
  // The first round reads the null body, the second the empty object; both give a default Message.
  for (int i = 0; i < 2; i++) {
    auto env = ReadFrame(r);
    ASSERT_TRUE(env);
    auto m = DecodeBody<Message>(env->Body);
    ASSERT_TRUE(m) << env->Body;
    EXPECT_TRUE(*m == Message{});
  }
  // A body that is not an object fails to decode, yet the frame itself read fine.
  auto str = ReadFrame(r);
  ASSERT_TRUE(str);
  EXPECT_FALSE(DecodeBody<Message>(str->Body));
}

TEST(ReadFrame, EmptyPayloadIsAnEnvelopeError) {
  MemReader r(header(0) + frameOf(R"({"type":"HELLO"})"));
  auto env = ReadFrame(r);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().text(), "unmarshal envelope: unexpected end of JSON input");
  // Only the header is taken, so the frame after it is left untouched in the stream.
  EXPECT_EQ(r.consumed(), 4u);
}

TEST(ReadFrame, TruncatedAndFailingStreams) {
  const std::string whole = frameOf(R"({"type":"HELLO"})");
  // cleanEOF is true only when the stream ends before the first byte of a frame. An end inside the
  // header is unexpected, and once the header is complete the error carries the "read payload: "
  // prefix, even if no payload byte came. Other errors, such as a timeout, keep their own text.
  struct Case {
    std::string data;
    Error end;
    std::string err;
    bool cleanEOF;
  } cases[] = {
      {"", ErrEOF(), "EOF", true},
      {"\0\0"s, ErrEOF(), "unexpected EOF", false},
      {whole.substr(0, 4), ErrEOF(), "read payload: EOF", false},
      {whole.substr(0, 9), ErrEOF(), "read payload: unexpected EOF", false},
      {whole.substr(0, whole.size() - 1), ErrEOF(), "read payload: unexpected EOF", false},
      {"", ErrTimeout(), "i/o timeout", false},
      {"\0"s, ErrClosed(), "use of closed network connection", false},
      {whole.substr(0, 6), ErrTimeout(), "read payload: i/o timeout", false},
  };
  // Steps of 1 and 3 bytes split the header and the payload, while SIZE_MAX hands out all that is
  // asked for. The errors must not depend on it.
  for (size_t step : {size_t{1}, size_t{3}, SIZE_MAX}) {
    for (const auto& c : cases) {
      MemReader r(c.data, step, c.end);
      auto env = ReadFrame(r);
      ASSERT_FALSE(env) << c.err;
      EXPECT_EQ(env.error().text(), c.err);
      EXPECT_EQ(IsCleanEOF(env.error()), c.cleanEOF) << c.err;
      // The cause stays testable through the prefix.
      EXPECT_EQ(env.error().Is(c.end.kind()) || env.error().Is(ErrKind::UnexpectedEOF), true) << c.err;
    }
    // Whole frames read the same however the stream splits them.
    MemReader r(whole + whole, step);
    for (int i = 0; i < 2; i++) {
      auto env = ReadFrame(r);
      ASSERT_TRUE(env);
      EXPECT_EQ(env->Type, "HELLO");
    }
    auto end = ReadFrame(r);
    ASSERT_FALSE(end);
    EXPECT_TRUE(IsCleanEOF(end.error()));
  }
}

TEST(SlingChunkFrame, SameBytesAsTheGeneralEncoder) {
  std::string big(65536, '\0');
  // As 7 is odd, i * 7 + 3 runs through all 256 byte values in every 256 steps, so the data holds
  // zero bytes, quotes and invalid UTF-8.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + 3);
  // The special encoder has to agree on the edges too: an offset of -1 and empty data are accepted
  // here, though a binary frame refuses a negative offset, and an id with <, a quote and an
  // invalid byte needs escaping.
  struct Case {
    std::string id;
    int64_t offset;
    std::string data;
  } cases[] = {
      {"0f6c3c9e-2b1d-4c1e-9a55-5b1a2d0c7e11", 0, big},
      {"id", 1 << 30, "x"},
      {"id", -1, ""},
      {"we<ird\"\xff", 9, "ab"},
  };
  std::string buf;
  for (const auto& c : cases) {
    buf.clear();
    ASSERT_TRUE(AppendSlingChunkFrame(buf, c.id, c.offset, c.data));
    auto general = EncodeFrame(kSlingChunk, SlingChunk{c.id, c.offset, c.data});
    ASSERT_TRUE(general);
    EXPECT_EQ(buf, *general);
  }
  // A full chunk: 87384 base64 characters, well under the limit, and back.
  buf.clear();
  ASSERT_TRUE(AppendSlingChunkFrame(buf, "i", 65536, big));
  EXPECT_LT(buf.size(), kMaxFrameSize);
  // The quotes on both sides show that the base64 text fills the whole JSON string, with nothing
  // escaped or added.
  EXPECT_NE(buf.find(std::string(1, '"') + Base64Encode(big) + "\""), std::string::npos);
  MemReader r(buf);
  auto env = ReadFrame(r);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "SLING_CHUNK");
  SlingChunk c;
  // The fast decoder may decline a body, but it has to take what this encoder writes.
  ASSERT_TRUE(TryDecodeSlingChunkFast(env->Body, c));
  EXPECT_TRUE(c == (SlingChunk{"i", 65536, big}));
  // The buffer is reused from frame to frame.
  const char* data = buf.data();
  buf.clear();
  ASSERT_TRUE(AppendSlingChunkFrame(buf, "i", 131072, big));
  // The first case, with its 36-character id, made the buffer larger than this frame needs, and
  // clear keeps the capacity. An unchanged address shows that the encoder appended in place.
  EXPECT_EQ(buf.data(), data);
}

TEST(FrameStream, FramesOverARealSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdStream a(fds[0]);
  FdStream b(fds[1]);
  std::string chunk(65536, 'z');
  Bye atLimit = byeOfPayloadSize(kMaxFrameSize);
  // The frames come to almost a megabyte, more than a socket can be relied on to buffer, so
  // writing and reading must run at the same time. The thread is declared after both streams and
  // is therefore joined before they close their descriptors.
  std::jthread writer([&] {
    std::string buf;
    EXPECT_TRUE(WriteFrame(a, kHello, Hello{"alice", std::string(kProtocolVersion)}));
    for (int i = 0; i < 8; i++) {
      buf.clear();
      EXPECT_TRUE(AppendSlingChunkFrame(buf, "s", int64_t{i} * 65536, chunk));
      EXPECT_TRUE(WriteEncodedFrame(a, buf));
    }
    EXPECT_TRUE(WriteFrame(a, kBye, atLimit));
    EXPECT_TRUE(WriteFrame(a, kBye));
    a.shutdownWrite();
  });
  auto hello = ReadFrame(b);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->Type, "HELLO");
  EXPECT_TRUE(*DecodeBody<Hello>(hello->Body) == (Hello{"alice", "tandemoor/0.10"}));
  SlingChunk c;
  for (int i = 0; i < 8; i++) {
    auto env = ReadFrame(b);
    ASSERT_TRUE(env) << env.error().text();
    // The same c takes all eight chunks, so each decode must replace what the one before left in
    // it.
    ASSERT_TRUE(DecodeSlingChunkInto(env->Body, c));
    EXPECT_EQ(c.Offset, int64_t{i} * 65536);
    EXPECT_EQ(c.Data, chunk);
  }
  auto big = ReadFrame(b);
  ASSERT_TRUE(big);
  EXPECT_EQ(DecodeBody<Bye>(big->Body)->Reason, atLimit.Reason);
  auto bye = ReadFrame(b);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Type, "BYE");
  EXPECT_EQ(bye->Body, "");
  auto end = ReadFrame(b);
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsCleanEOF(end.error()));
}

// ---- binary frames ----

TEST(BinaryFrame, LayoutIsMarkKindIdOffsetData) {
  std::string out;
  ASSERT_TRUE(AppendSlingDataFrame(out, "ab", 0x0102030405060708, "xyz"));
  // 16 is 1 mark, 1 kind and 1 id length, then 2 bytes of id, 8 of offset and 3 of data. The
  // literal is split before "ab" because a and b are hex digits and would otherwise join the \x02
  // escape.
  EXPECT_EQ(out, header(16) + "\x00\x01\x02" "ab" "\x01\x02\x03\x04\x05\x06\x07\x08" "xyz"s);
}

TEST(BinaryFrame, RoundTripsThroughTheReaderAtTheEdges) {
  // The offsets go beyond 32 bits and up to the largest int64_t. The data goes from none to
  // SlingDataCapacity, the most that fits beside an id of the given length.
  struct Case {
    std::string id;
    int64_t offset;
    size_t dataSize;
  } cases[] = {
      {"i", 0, 0},
      {"8c1e4f5a-0d5b-4e8e-9c1f-3e2a1b0c9d8e", int64_t{1} << 40, 1},
      {std::string(kMaxBinaryIDSize, 'z'), INT64_MAX, SlingDataCapacity(kMaxBinaryIDSize)},
      {"8c1e4f5a-0d5b-4e8e-9c1f-3e2a1b0c9d8e", 7, SlingDataCapacity(36)},
  };
  for (const auto& c : cases) {
    std::string data(c.dataSize, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + 7);
    std::string stream;
    ASSERT_TRUE(AppendSlingDataFrame(stream, c.id, c.offset, data));
    EXPECT_LE(stream.size(), kFrameHeaderSize + kMaxFrameSize);
    // An envelope after it reads as one: the two kinds mix on a stream.
    stream += frameOf(R"({"type":"BYE"})");
    for (size_t step : {size_t{1}, size_t{4093}, SIZE_MAX}) {
      MemReader r(stream, step);
      std::string buf;
      // One buffer serves both reads, so the binary frame is checked in full before the next call
      // gets it.
      auto f = ReadAnyFrame(r, buf);
      ASSERT_TRUE(f) << f.error().text();
      ASSERT_TRUE(f->Binary);
      auto d = DecodeSlingData(f->Payload);
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->ID, c.id);
      EXPECT_EQ(d->Offset, c.offset);
      EXPECT_TRUE(d->Data == data);
      auto env = ReadAnyFrame(r, buf);
      ASSERT_TRUE(env);
      EXPECT_FALSE(env->Binary);
      EXPECT_EQ(env->Env.Type, "BYE");
    }
  }
  // A full frame exactly fills the limit.
  std::string full;
  // An id of 3 bytes costs 14 with the three leading bytes and the offset, which leaves 262130
  // bytes for data.
  ASSERT_TRUE(AppendSlingDataFrame(full, "abc", 0, std::string(SlingDataCapacity(3), 'd')));
  EXPECT_EQ(full.size(), kFrameHeaderSize + kMaxFrameSize);
}

TEST(BinaryFrame, EncodingRefusesWhatCannotTravelAndLeavesTheBuffer) {
  // An empty id, an id one byte too long, a negative offset and one data byte too many. All four
  // report an error that starts with "frame too large", so that text does not tell which rule was
  // broken.
  struct Case {
    std::string id;
    int64_t offset;
    size_t dataSize;
  } cases[] = {
      {"", 0, 1},
      {std::string(kMaxBinaryIDSize + 1, 'z'), 0, 1},
      {"abc", -1, 1},
      {"abc", 0, SlingDataCapacity(3) + 1},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    Status st = AppendSlingDataFrame(out, c.id, c.offset, std::string(c.dataSize, 'd'));
    ASSERT_FALSE(st) << c.id.size() << " " << c.offset << " " << c.dataSize;
    EXPECT_TRUE(st.error().text().starts_with("frame too large")) << st.error().text();
    EXPECT_EQ(out, "kept");
  }
}

TEST(BinaryFrame, HostilePayloadsAreRefused) {
  std::string good;
  ASSERT_TRUE(AppendSlingDataFrame(good, "abc", 5, "data"));
  std::string payload = good.substr(kFrameHeaderSize);
  std::string highBit = payload;
  // Three fixed bytes and the three of "abc" come first, so this is the top byte of the offset,
  // and 0x80 sets its sign bit.
  highBit[3 + 3] = '\x80';
  // Lengths are checked against the bytes really there: an id length of 255 with 100 bytes after
  // it is too short, and so is an offset with 7 of its 8 bytes. An id length of zero has an error
  // of its own. A JSON payload, which does not start with the zero mark, is reported as too short.
  struct Case {
    std::string payload;
    std::string err;
  } cases[] = {
      {"", "binary frame: too short"},
      {"\0"s, "binary frame: too short"},
      {"\0\x01"s, "binary frame: too short"},
      {"\0\x02\x01x00000000"s, "binary frame: unknown kind 2"},
      {"\0\x01\x00"s + std::string(8, '\0'), "binary frame: bad id length"},
      {payload.substr(0, 3 + 3 + 7), "binary frame: too short"},
      {"\0\x01\xff"s + std::string(100, 'a'), "binary frame: too short"},
      {highBit, "binary frame: negative offset"},
      {R"({"type":"SLING_CHUNK"})", "binary frame: too short"},
  };
  for (const auto& c : cases) {
    auto d = DecodeSlingData(c.payload);
    ASSERT_FALSE(d) << c.err;
    EXPECT_EQ(d.error().text(), c.err);
  }
  // A reader of envelopes alone refuses the payload outright: a peer that
  // never asked for binary frames drops the connection rather than taking
  // the bytes for something else.
  MemReader r(good);
  auto env = ReadFrame(r);
  ASSERT_FALSE(env);
  EXPECT_TRUE(env.error().text().starts_with("unmarshal envelope")) << env.error().text();
}

TEST(ReadAnyFrame, StreamErrorsMatchReadFrame) {
  std::string bin;
  ASSERT_TRUE(AppendSlingDataFrame(bin, "abc", 0, "payload"));
  const std::string json = frameOf(R"({"type":"HELLO"})");
  // Cuts in the header, right after it, and inside the payload, for both kinds of frame, then a
  // zero length, one over the limit and two odd envelopes. A complete binary frame is left out,
  // since there the two readers differ by design.
  const std::string inputs[] = {
      "", "\0\0"s, json.substr(0, 4), json.substr(0, 5), json.substr(0, 9), bin.substr(0, 4), bin.substr(0, 5),
      bin.substr(0, bin.size() - 1), header(0), header(kMaxFrameSize + 1) + "x", frameOf("null "), frameOf("[1]")};
  for (const auto& in : inputs) {
    for (size_t step : {size_t{1}, SIZE_MAX}) {
      // Two readers over equal bytes, because reading uses up the stream.
      MemReader a(in, step), b(in, step);
      auto want = ReadFrame(a);
      std::string buf;
      auto got = ReadAnyFrame(b, buf);
      ASSERT_EQ(want.has_value(), got.has_value()) << testing::PrintToString(in);
      if (!want) {
        EXPECT_EQ(got.error().text(), want.error().text()) << testing::PrintToString(in);
        EXPECT_EQ(IsCleanEOF(got.error()), IsCleanEOF(want.error()));
        // After a failure both must have taken the same number of bytes, so neither reads further
        // into a broken stream than the other.
        EXPECT_EQ(b.consumed(), a.consumed()) << testing::PrintToString(in);
      } else {
        // Of these inputs only "null " gets here; it reads as an empty envelope.
        EXPECT_EQ(got->Env, *want);
      }
    }
  }
}
