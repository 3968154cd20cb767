// Frames: everything on a peer connection is a sequence of frames, each the
// payload length N as 4 bytes big-endian followed by N bytes of payload, the
// envelope as JSON: {"type":"<message type>","body":<body record>}, with no
// "body" key when there is no body. N is at most kMaxFrameSize on both sides.
//
// Writing: a frame is first encoded into a byte buffer (length bytes and
// payload together), then written as two writes, the 4 length bytes and the
// payload. A connection that must not interleave frames encodes outside its
// write lock and calls WriteEncodedFrame under it.
//
// Errors:
//   encoding   "marshal body: %w"      the body cannot be encoded
//              "marshal envelope: %w"  a raw envelope body that is not JSON
//              "frame too large: %d > %d" (payload length, kMaxFrameSize);
//              nothing is written and the stream stays usable
//   writing    the stream's error, unchanged; after a failed write the
//              stream is out of step and the caller closes it
//   reading    within the length bytes: the stream's error, unchanged; a
//              stream that ends before the first byte gives exactly ErrEOF()
//              (see IsCleanEOF), one that ends part way ErrUnexpectedEOF()
//              "frame too large: %d > %d" (N, kMaxFrameSize), nothing more read
//              "read payload: %w" when the payload cannot be read in full
//              ("read payload: EOF" if it ends right after the length bytes,
//              "read payload: unexpected EOF" if it ends inside the payload)
//              "unmarshal envelope: %w" when the payload is not an envelope
//              (N = 0 included); every reading error ends the connection.
//
// Binary frames. Between two nodes whose greetings both listed
// "sling-binary", file data travels in frames whose payload is raw bytes
// instead of an envelope. The frame around it is the same (4 length bytes, N
// at most kMaxFrameSize); the payload is
//
//   byte 0        0x00: never the first byte of a JSON text, so a reader
//                 tells the two kinds apart before it parses anything
//   byte 1        the kind of binary frame: 0x01, sling data
//   byte 2        L, the length of the sling id (1..255)
//   bytes 3..3+L  the sling id
//   8 bytes       the offset of the data in the file, big-endian, signed,
//                 never negative
//   the rest      the file data (empty allowed)
//
// so one frame carries up to kMaxFrameSize - 11 - L bytes of the file. A
// reader that knows only envelopes fails such a payload with "unmarshal
// envelope", which is why none is ever sent to a peer that did not ask.
// Decoding errors: "binary frame: too short", "binary frame: unknown kind
// %d", "binary frame: bad id length", "binary frame: negative offset".
//
// Neither reading nor writing is safe for concurrent use on one stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "peer/proto.h"

namespace tandemoor::proto {

inline constexpr size_t kMaxFrameSize = 262144;
inline constexpr size_t kFrameHeaderSize = 4;

// The payload of a frame. Body is the body's raw JSON text as it came, empty
// when the envelope had no "body" key ("null" when it was null); decode it
// with DecodeBody<T> according to Type.
struct Envelope {
  std::string Type;
  std::string Body;
  bool operator==(const Envelope&) const = default;
};

// ---- encoding into a buffer ----

// Each appends one whole frame (length bytes and payload) to out; on error
// out is left as it was. Reusing one buffer (clear() between frames) keeps
// its allocation.
Status AppendFrame(std::string& out, std::string_view type);

template <WireBody T>
Status AppendFrame(std::string& out, std::string_view type, const T& body);

// An envelope with a raw body: the body must be one JSON value ("marshal
// envelope: %w" otherwise); it is written compacted and with the string
// escaping of the wire. An empty Body means no body.
Status AppendEnvelopeFrame(std::string& out, const Envelope& env);

// The sling path: a SLING_CHUNK frame straight from the file data, without
// building a SlingChunk (the bytes are base64-encoded into out directly).
// Same bytes as AppendFrame(out, kSlingChunk, SlingChunk{id, offset, data}).
Status AppendSlingChunkFrame(std::string& out, std::string_view id, int64_t offset, std::string_view data);

// ---- binary frames ----

inline constexpr unsigned char kBinaryMark = 0x00;
inline constexpr unsigned char kBinarySlingData = 0x01;
inline constexpr size_t kMaxBinaryIDSize = 255;

// The bytes before the data in a sling data payload with an id of idSize
// bytes, and so the most file data one frame can carry for that id.
constexpr size_t SlingDataHeaderSize(size_t idSize) { return 3 + idSize + 8; }
constexpr size_t SlingDataCapacity(size_t idSize) { return kMaxFrameSize - SlingDataHeaderSize(idSize); }

// One sling data frame as read: views into the payload it came in.
struct SlingData {
  std::string_view ID;
  int64_t Offset = 0;
  std::string_view Data;
};

// True when a payload is a binary frame's rather than an envelope.
inline bool IsBinaryPayload(std::string_view payload) {
  return !payload.empty() && static_cast<unsigned char>(payload[0]) == kBinaryMark;
}

// Starts a sling data frame in out (length bytes and header) and returns
// where its data begins: the caller appends at most SlingDataCapacity bytes
// (reading the file straight into the buffer) and then calls
// FinishSlingDataFrame. "frame too large" for an id over kMaxBinaryIDSize
// bytes or empty, or a negative offset, with out left as it was.
Result<size_t> BeginSlingDataFrame(std::string& out, std::string_view id, int64_t offset);
// Fills in the length bytes of the frame begun at `start`; "frame too
// large" (and out cut back to start) when the data went over the limit.
Status FinishSlingDataFrame(std::string& out, size_t start);
// Both at once, for data that is already in memory.
Status AppendSlingDataFrame(std::string& out, std::string_view id, int64_t offset, std::string_view data);

// Decodes a binary payload (with its 0x00 mark) of the sling data kind.
Result<SlingData> DecodeSlingData(std::string_view payload);

// ---- writing ----

// Writes one frame encoded by the functions above as two writes: the 4
// length bytes, then the payload. `frame` must be exactly one frame.
Status WriteEncodedFrame(Writer& w, std::string_view frame);

// Encode and write, for streams that have a single writer.
Status WriteFrame(Writer& w, std::string_view type);
template <WireBody T>
Status WriteFrame(Writer& w, std::string_view type, const T& body) {
  std::string frame;
  TRY(AppendFrame(frame, type, body));
  return WriteEncodedFrame(w, frame);
}
Status WriteFrame(Writer& w, const Envelope& env);

// ---- reading ----

// Reads one frame and decodes its envelope. The payload buffer is allocated
// at exactly N bytes and becomes the returned Body, so a frame never costs
// more than kMaxFrameSize bytes.
Result<Envelope> ReadFrame(Reader& r);

// A frame of either kind. A JSON frame gives its envelope (Binary false);
// a binary one gives its payload (Binary true), which lives in `buf`: the
// caller's buffer, reused from frame to frame, so binary frames cost no
// allocation once it has grown. Errors as for ReadFrame.
struct AnyFrame {
  bool Binary = false;
  Envelope Env;
  std::string_view Payload;
};
Result<AnyFrame> ReadAnyFrame(Reader& r, std::string& buf);

// True for the error of ReadFrame when the peer closed the stream cleanly
// between frames (not for "read payload: EOF", which wraps an EOF).
inline bool IsCleanEOF(const Error& err) { return err.kind() == ErrKind::EndOfStream; }

// ---- envelopes without the frame ----

// Decodes a payload: a JSON object whose "type" (any letter case) is a string
// and whose "body" may be any JSON value; other keys are ignored. JSON null
// decodes as the empty envelope. Errors are the bare JSON errors, without
// the "unmarshal envelope" prefix that ReadFrame adds.
Result<Envelope> DecodeEnvelope(std::string_view payload);

// ---- implementation of the templates ----

namespace detail {
// Starts a frame in out: placeholder length bytes, then {"type":<type>
// (followed by ,"body": when withBody). Returns where the frame starts.
size_t beginFrame(std::string& out, std::string_view type, bool withBody);
// Closes the envelope, checks the size and fills in the length bytes; on
// "frame too large" it truncates out back to start.
Status endFrame(std::string& out, size_t start);
}  // namespace detail

template <WireBody T>
Status AppendFrame(std::string& out, std::string_view type, const T& body) {
  size_t start = detail::beginFrame(out, type, true);
  if (Status st = AppendBody(out, body); !st) {
    out.resize(start);
    return Fail("marshal body", st.error());
  }
  return detail::endFrame(out, start);
}

}  // namespace tandemoor::proto
