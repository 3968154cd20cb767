/*
 * Turns envelopes and file data into length-prefixed frames and back. Encoders append to the
 * caller's buffer in two steps: the first puts down four zero bytes and the payload's opening, the
 * second measures what followed and either stores the length or cuts the buffer back. What links
 * the steps is the index where the frame starts, which stays valid when the string reallocates.
 * Readers check the length before they allocate, then pass JSON to decodeEnvelope or leave binary
 * bytes in the caller's buffer for DecodeSlingData.
 */
#include "peer/frame.h"

#include "base/base64.h"
#include "base/text.h"
#include "peer/wire_json.h"

namespace tandemoor::proto {

namespace {

Error tooLarge(size_t n) {
  return Errorf("frame too large: %zu > %zu", n, kMaxFrameSize);
}

}  // namespace

namespace detail {

size_t beginFrame(std::string& out, std::string_view type, bool withBody) {
  size_t start = out.size();
  out.append(kFrameHeaderSize, '\0');
  out += "{\"type\":";
  json::AppendString(out, type);
  if (withBody) out += ",\"body\":";
  return start;
}

Status endFrame(std::string& out, size_t start) {
  out += '}';
  // The closing brace is already in, so it counts. For type "HI" without a body the payload is
  // {"type":"HI"}, n is 13 and the length bytes are 00 00 00 0D.
  size_t n = out.size() - start - kFrameHeaderSize;
  if (n > kMaxFrameSize) {
    out.resize(start);
    return Fail(tooLarge(n));
  }
  out[start] = static_cast<char>(n >> 24);
  out[start + 1] = static_cast<char>(n >> 16);
  out[start + 2] = static_cast<char>(n >> 8);
  out[start + 3] = static_cast<char>(n);
  return {};
}

}  // namespace detail

Status AppendFrame(std::string& out, std::string_view type) {
  size_t start = detail::beginFrame(out, type, false);
  return detail::endFrame(out, start);
}

Status AppendEnvelopeFrame(std::string& out, const Envelope& env) {
  bool withBody = !env.Body.empty();
  size_t start = detail::beginFrame(out, env.Type, withBody);
  if (withBody) {
    if (Status st = json::Compact(out, env.Body); !st) {
      // Drops the frame's opening together with anything Compact appended before it failed, so
      // earlier frames in out survive.
      out.resize(start);
      return Fail("marshal envelope", st.error());
    }
  }
  return detail::endFrame(out, start);
}

Status AppendSlingChunkFrame(std::string& out, std::string_view id, int64_t offset, std::string_view data) {
  // Reserve the whole frame up front: one allocation at most, none once the
  // buffer has carried a chunk of this size.
  out.reserve(out.size() + 64 + id.size() * 6 + Base64EncodedLen(data.size()));
  size_t start = detail::beginFrame(out, kSlingChunk, true);
  out += "{\"id\":";
  json::AppendString(out, id);
  out += ",\"offset\":";
  json::AppendInt(out, offset);
  out += ",\"data\":";
  json::AppendBytes(out, data);
  // Closes the body object only; endFrame adds the brace that closes the envelope.
  out += '}';
  return detail::endFrame(out, start);
}

namespace {

// Stores n big-endian over the four bytes at start, which must already exist: 300 becomes 00 00 01
// 2C.
void putLength(std::string& out, size_t start, size_t n) {
  out[start] = static_cast<char>(n >> 24);
  out[start + 1] = static_cast<char>(n >> 16);
  out[start + 2] = static_cast<char>(n >> 8);
  out[start + 3] = static_cast<char>(n);
}

}  // namespace

Result<size_t> BeginSlingDataFrame(std::string& out, std::string_view id, int64_t offset) {
  // The id length travels in a single byte, and DecodeSlingData refuses a length of 0.
  if (id.empty() || id.size() > kMaxBinaryIDSize) return Fail(Errorf("frame too large: sling id of %zu bytes", id.size()));
  if (offset < 0) return Fail(Errorf("frame too large: negative offset %lld", static_cast<long long>(offset)));
  size_t start = out.size();
  // Room for the largest frame, so data appended within the limit does not reallocate the buffer.
  out.reserve(start + kFrameHeaderSize + kMaxFrameSize);
  out.append(kFrameHeaderSize, '\0');
  out += static_cast<char>(kBinaryMark);
  out += static_cast<char>(kBinarySlingData);
  out += static_cast<char>(id.size());
  out += id;
  auto off = static_cast<uint64_t>(offset);
  // Highest byte first: offset 258 gives six zero bytes, then 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(off >> shift);
  // This is where the data goes, not where the frame starts. FinishSlingDataFrame needs the
  // latter, so the caller must note out.size() before calling here.
  return out.size();
}

Status FinishSlingDataFrame(std::string& out, size_t start) {
  // n covers the binary header as well as the data: with a 5-byte id the header takes 16 bytes,
  // which leaves 262128 for data.
  size_t n = out.size() - start - kFrameHeaderSize;
  if (n > kMaxFrameSize) {
    out.resize(start);
    return Fail(tooLarge(n));
  }
  putLength(out, start, n);
  return {};
}

Status AppendSlingDataFrame(std::string& out, std::string_view id, int64_t offset, std::string_view data) {
  size_t start = out.size();
  TRY(BeginSlingDataFrame(out, id, offset));
  out += data;
  return FinishSlingDataFrame(out, start);
}

Result<SlingData> DecodeSlingData(std::string_view p) {
  // The size test comes first because the three fixed bytes are read by index below.
  if (p.size() < 3 || static_cast<unsigned char>(p[0]) != kBinaryMark) return Fail("binary frame: too short");
  auto kind = static_cast<unsigned char>(p[1]);
  if (kind != kBinarySlingData) return Fail(Strf("binary frame: unknown kind %d", kind));
  size_t idLen = static_cast<unsigned char>(p[2]);
  if (idLen == 0) return Fail("binary frame: bad id length");
  // Makes the id and all eight offset bytes readable. A 5-byte id needs at least 16 bytes; exactly
  // 16 means empty data.
  if (p.size() < SlingDataHeaderSize(idLen)) return Fail("binary frame: too short");
  SlingData d;
  d.ID = p.substr(3, idLen);
  uint64_t off = 0;
  // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
  // sign-extend and overwrite the higher bytes already gathered.
  for (size_t i = 0; i < 8; ++i) off = off << 8 | static_cast<unsigned char>(p[3 + idLen + i]);
  if (off > static_cast<uint64_t>(INT64_MAX)) return Fail("binary frame: negative offset");
  d.Offset = static_cast<int64_t>(off);
  d.Data = p.substr(SlingDataHeaderSize(idLen));
  return d;
}

Status WriteEncodedFrame(Writer& w, std::string_view frame) {
  TRY(w.Write(frame.data(), kFrameHeaderSize));
  // The subtraction relies on frame holding at least its length bytes; a shorter one would wrap
  // around to a huge size.
  return w.Write(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize);
}

Status WriteFrame(Writer& w, std::string_view type) {
  std::string frame;
  TRY(AppendFrame(frame, type));
  return WriteEncodedFrame(w, frame);
}

Status WriteFrame(Writer& w, const Envelope& env) {
  std::string frame;
  TRY(AppendEnvelopeFrame(frame, env));
  return WriteEncodedFrame(w, frame);
}

namespace {

// Decodes the envelope in payload, taking the buffer over for the body.
Result<Envelope> decodeEnvelope(std::string payload) {
  json::Document doc;
  TRY(json::Parse(payload, doc));
  json::Kind kind = json::KindOf(doc.value);
  Envelope env;
  if (kind == json::Kind::Null) return env;
  if (kind != json::Kind::Object) {
    return Fail(Strf("json: cannot unmarshal %s into value of type Envelope", json::KindName(kind)));
  }
  std::string_view body;
  bool haveBody = false;
  std::string key;
  // Members are taken in order and a later match replaces an earlier one, across letter cases too:
  // {"type":"A","Type":"B"} gives B. A null type is skipped and leaves the earlier value standing.
  for (const json::Member& m : doc.members) {
    key.clear();
    json::Unquote(m.key, key);
    bool isType = key == "type" || (key != "body" && json::FoldEqual(key, "type"));
    bool isBody = !isType && (key == "body" || json::FoldEqual(key, "body"));
    if (isType) {
      json::Kind k = json::KindOf(m.value);
      if (k == json::Kind::Null) continue;
      if (k != json::Kind::String) {
        return Fail(Strf("json: cannot unmarshal %s into field Envelope.type of type string", json::KindName(k)));
      }
      env.Type.clear();
      json::Unquote(m.value, env.Type);
    } else if (isBody) {
      // The body stays raw, whatever its kind; null is kept as "null".
      body = m.value;
      haveBody = true;
    }
  }
  if (haveBody) {
    // The payload buffer becomes the body: cut it down to the body's span.
    size_t from = static_cast<size_t>(body.data() - payload.data());
    size_t len = body.size();
    // The tail goes first, because erasing the front would shift the body and make from + len
    // wrong. In {"type":"A","body":[1]} from is 19 and len 3: erase(22) drops the last brace,
    // erase(0, 19) leaves [1].
    payload.erase(from + len);
    payload.erase(0, from);
    env.Body = std::move(payload);
  }
  return env;
}

}  // namespace

// Copies the payload, since decodeEnvelope consumes the buffer it is given.
Result<Envelope> DecodeEnvelope(std::string_view payload) { return decodeEnvelope(std::string(payload)); }

Result<Envelope> ReadFrame(Reader& r) {
  unsigned char hdr[kFrameHeaderSize];
  // Passed on without a prefix, so that IsCleanEOF can recognise a stream that ended between
  // frames.
  TRY(ReadFull(r, hdr, sizeof hdr));
  size_t n = size_t{hdr[0]} << 24 | size_t{hdr[1]} << 16 | size_t{hdr[2]} << 8 | size_t{hdr[3]};
  // Checked before the payload is allocated, so the sender's length cannot demand more than the
  // limit.
  if (n > kMaxFrameSize) return Fail(tooLarge(n));
  std::string payload;
  Status got;
  // (The size handed to the callback may exceed n with this library.)
  payload.resize_and_overwrite(n, [&](char* buf, size_t) {
    // The callback must return a size, so the outcome leaves through got. On failure the string
    // still has length n, but it is discarded unparsed.
    got = ReadFull(r, buf, n);
    return n;
  });
  if (!got) return Fail("read payload", got.error());
  auto env = decodeEnvelope(std::move(payload));
  if (!env) return Fail("unmarshal envelope", env.error());
  return env;
}

}  // namespace tandemoor::proto

namespace tandemoor::proto {

namespace {

// The rest of a payload whose first byte was read on its own: an end there
// is part way through the payload.
Status readRest(Reader& r, char* p, size_t n) {
  Status got = ReadFull(r, p, n);
  // With N = 10 and only the first byte delivered, ReadFull gets nothing here and reports a plain
  // end of stream, although the payload was cut short.
  if (!got && got.error().kind() == ErrKind::EndOfStream) return Fail(ErrUnexpectedEOF());
  return got;
}

}  // namespace

Result<AnyFrame> ReadAnyFrame(Reader& r, std::string& buf) {
  unsigned char hdr[kFrameHeaderSize];
  TRY(ReadFull(r, hdr, sizeof hdr));
  size_t n = size_t{hdr[0]} << 24 | size_t{hdr[1]} << 16 | size_t{hdr[2]} << 8 | size_t{hdr[3]};
  if (n > kMaxFrameSize) return Fail(tooLarge(n));
  AnyFrame f;
  // The first byte says which kind this is; an envelope gets a buffer of
  // exactly its size (it becomes the Body), binary data the reused one.
  char first = 0;
  if (n > 0) {
    // No payload byte has arrived yet, so an end here keeps its plain EOF and does not go through
    // readRest.
    if (Status got = ReadFull(r, &first, 1); !got) return Fail("read payload", got.error());
  }
  if (n > 0 && static_cast<unsigned char>(first) == kBinaryMark) {
    Status got;
    buf.resize_and_overwrite(n, [&](char* p, size_t) {
      // The byte read ahead goes back in front, so the payload keeps its mark, which
      // DecodeSlingData checks.
      p[0] = first;
      got = readRest(r, p + 1, n - 1);
      return n;
    });
    if (!got) return Fail("read payload", got.error());
    f.Binary = true;
    // A view into buf: the next binary frame read into the same buffer overwrites it, so the
    // caller must be done with it by then.
    f.Payload = buf;
    return f;
  }
  std::string payload;
  Status got;
  payload.resize_and_overwrite(n, [&](char* p, size_t) {
    // With n = 0 there is no first byte to put back and n - 1 would wrap around. The empty payload
    // goes on to decodeEnvelope, which reports the error.
    if (n > 0) {
      p[0] = first;
      got = readRest(r, p + 1, n - 1);
    }
    return n;
  });
  if (!got) return Fail("read payload", got.error());
  auto env = decodeEnvelope(std::move(payload));
  if (!env) return Fail("unmarshal envelope", env.error());
  f.Env = std::move(*env);
  return f;
}

}  // namespace tandemoor::proto
