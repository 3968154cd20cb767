// Frames from a hostile peer: the input is the byte stream of a connection.
// Every frame ReadFrame accepts is decoded with every body decoder; what
// decodes must encode again to a fixed point, the SLING_CHUNK fast path must
// agree with the general decoder, and a length over the limit is refused
// before anything more is read. The same stream read as a mix of envelope
// and binary frames: what ReadAnyFrame gives agrees with ReadFrame on every
// envelope frame, and a binary sling data frame that decodes encodes again to
// the very same payload.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"
#include "peer/frame.h"
#include "peer/proto.h"
#include "check.h"

using namespace tandemoor;
using namespace tandemoor::proto;

namespace {

// Hands out the input in pieces of varying size, as a socket would.
class PieceReader : public Reader {
 public:
  explicit PieceReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ >= data_.size()) return std::unexpected(ErrEOF());
    size_t piece = 1 + (pos_ * 7919 + data_.size()) % 97;
    size_t k = std::min<size_t>({n, piece, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Whatever decodes encodes; its encoding decodes to a record that encodes
// to the very same bytes.
template <WireBody T>
void roundTrip(std::string_view raw) {
  auto v = DecodeBody<T>(raw);
  if (!v) return;
  auto e1 = EncodeBody(*v);
  if (!e1) return;  // a time outside years 0..9999 cannot be written
  auto v2 = DecodeBody<T>(*e1);
  CHECK(v2.has_value());
  auto e2 = EncodeBody(*v2);
  CHECK(e2.has_value());
  CHECK(*e1 == *e2);
  // A whole frame of it reads back as the same envelope.
  std::string frame;
  if (AppendFrame(frame, T::kType, *v2)) {
    PieceReader r(frame);
    auto env = ReadFrame(r);
    CHECK(env.has_value());
    CHECK(env->Type == T::kType);
    CHECK(env->Body == *e2);
  }
}

void sliceFast(std::string_view raw) {
  SlingChunk fast;
  if (!TryDecodeSlingChunkFast(raw, fast)) return;
  SlingChunk general;
  Status st = DecodeBodyInto(raw, general);
  CHECK(st.has_value());
  CHECK(fast == general);
}

void decodeAll(std::string_view raw) {
  roundTrip<Hello>(raw);
  roundTrip<Bye>(raw);
  roundTrip<Message>(raw);
  roundTrip<MessageEdit>(raw);
  roundTrip<MessageDelete>(raw);
  roundTrip<MessagePin>(raw);
  roundTrip<MessageReaction>(raw);
  roundTrip<PeerStatus>(raw);
  roundTrip<BoothInvite>(raw);
  roundTrip<NotepadUpdate>(raw);
  roundTrip<ShowtimeStart>(raw);
  roundTrip<ShowtimeState>(raw);
  roundTrip<ShowtimeEnd>(raw);
  roundTrip<TwinSyncMessage>(raw);
  roundTrip<MessageReceipt>(raw);
  roundTrip<SlingStart>(raw);
  roundTrip<SlingChunk>(raw);
  roundTrip<SlingEnd>(raw);
  roundTrip<SlingReject>(raw);
  roundTrip<SlingAccept>(raw);
  roundTrip<OutboxMark>(raw);
  sliceFast(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The input as a stream of frames.
  PieceReader r(in);
  for (int frames = 0; frames < 64; ++frames) {
    size_t before = r.pos();
    auto env = ReadFrame(r);
    if (!env) {
      if (before + kFrameHeaderSize <= in.size()) {
        auto b = reinterpret_cast<const unsigned char*>(in.data() + before);
        size_t n = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | size_t{b[3]};
        if (n > kMaxFrameSize) {
          CHECK(env.error().text().starts_with("frame too large"));
          CHECK(r.pos() == before + kFrameHeaderSize);  // the payload is never read
        }
      }
      break;
    }
    CHECK(r.pos() - before <= kFrameHeaderSize + kMaxFrameSize);
    decodeAll(env->Body);
    // The envelope encodes again (within the limit) to a fixed point.
    std::string f1;
    if (AppendEnvelopeFrame(f1, *env)) {
      CHECK(f1.size() <= kFrameHeaderSize + kMaxFrameSize);
      PieceReader r2(f1);
      auto env2 = ReadFrame(r2);
      CHECK(env2.has_value());
      std::string f2;
      CHECK(AppendEnvelopeFrame(f2, *env2).has_value());
      CHECK(f1 == f2);
    }
  }

  // The input as a stream of frames of both kinds.
  PieceReader any(in), plain(in);
  std::string buf;
  for (int frames = 0; frames < 64; ++frames) {
    size_t before = any.pos();
    auto f = ReadAnyFrame(any, buf);
    if (!f) break;
    CHECK(any.pos() - before <= kFrameHeaderSize + kMaxFrameSize);
    if (!f->Binary) {
      // An envelope frame is read exactly as ReadFrame reads it.
      while (plain.pos() < before) {
        if (!ReadFrame(plain)) break;
      }
      if (plain.pos() == before) {
        auto env = ReadFrame(plain);
        CHECK(env.has_value());
        CHECK(*env == f->Env);
      }
      continue;
    }
    CHECK(IsBinaryPayload(f->Payload));
    auto d = DecodeSlingData(f->Payload);
    if (!d) continue;
    CHECK(d->Offset >= 0);
    std::string again;
    CHECK(AppendSlingDataFrame(again, d->ID, d->Offset, d->Data).has_value());
    CHECK(std::string_view(again).substr(kFrameHeaderSize) == f->Payload);
  }

  // The input as one body of each kind, without the frame around it.
  decodeAll(in);
  return 0;
}
