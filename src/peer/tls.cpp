#include "peer/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "base/sys.h"

namespace tandemoor {

namespace {

// The text of the most recent error on this thread's OpenSSL error queue
// (the queue is emptied).
std::string opensslText() {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e == 0) {
    text = "unknown error";
  } else if (const char* r = ERR_reason_error_string(e)) {
    text = r;
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

Error opensslError(std::string_view what) {
  return Error(std::string(what) + ": " + opensslText());
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void freeGeneralNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, freeGeneralNames>>;

bool isIA5(std::string_view s) {
  for (unsigned char c : s)
    if (c > 0x7f) return false;
  return true;
}

constexpr size_t kMaxCommonName = 64;  // ub-common-name of X.520, in characters

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Status addExtension(X509* x, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Fail(opensslError("x509 extension"));
  return {};
}

Status addDNSName(X509* x, const std::string& host) {
  if (!isIA5(host)) return Fail(Strf("x509: %s cannot be encoded as an IA5String", Quote(host).c_str()));
  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !gn || !ia5 || ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return Fail(opensslError("x509 subject alternative name"));
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
    GENERAL_NAME_free(gn);
    return Fail(opensslError("x509 subject alternative name"));
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return Fail(opensslError("x509 subject alternative name"));
  return {};
}

Result<X509Ptr> buildCertificate(const std::string& host, EVP_PKEY* key, const BIGNUM* serial) {
  X509Ptr x(X509_new());
  if (!x) return Fail(opensslError("x509"));
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return Fail(opensslError("x509 version"));
  if (!BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()))) return Fail(opensslError("x509 serial"));

  NamePtr name(X509_NAME_new());
  auto* org = reinterpret_cast<const unsigned char*>("Tandemoor");
  auto* cn = reinterpret_cast<const unsigned char*>(host.data());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_UTF8, org, -1, -1, 0) != 1)
    return Fail(opensslError("x509 subject"));
  // A common name holds at most 64 characters; a longer host name is left
  // out of the subject (a cut one would name another host) and lives on in
  // the subject alternative name below, which has no such limit.
  if (utf8Length(host) <= kMaxCommonName &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8, cn, static_cast<int>(host.size()), -1,
                                 0) != 1)
    return Fail(opensslError("x509 subject"));
  if (X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1)
    return Fail(opensslError("x509 subject"));

  // Each bound reads the clock itself.
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600))
    return Fail(opensslError("x509 validity"));

  if (X509_set_pubkey(x.get(), key) != 1) return Fail(opensslError("x509 public key"));
  TRY(addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  TRY(addExtension(x.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  TRY(addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE"));
  TRY(addDNSName(x.get(), host));
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return Fail(opensslError("x509 sign"));
  return x;
}

}  // namespace

// ---- TLSConfig ------------------------------------------------------------

struct TLSConfig::Impl {
  SSL_CTX* ctx = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    SSL_CTX_free(ctx);
    X509_free(cert);
  }
};

std::string TLSConfig::CertificateDER() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(impl_->cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<TLSConfig> NewTLSConfig(const std::string& hostname) {
  ERR_clear_error();
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("gen key", Error(opensslText()));

  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("gen serial", Error(opensslText()));
  BNPtr serial(BN_bin2bn(raw, sizeof raw, nullptr));  // big-endian, non-negative, below 2^128
  if (!serial) return Fail("gen serial", Error(opensslText()));

  auto cert = buildCertificate(hostname, key.get(), serial.get());
  if (!cert) return Fail("create cert", cert.error());

  auto impl = std::make_shared<TLSConfig::Impl>();
  impl->ctx = SSL_CTX_new(TLS_method());
  if (!impl->ctx) return Fail(opensslError("tls config"));
  SSL_CTX* c = impl->ctx;
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(c, cert->get()) != 1 ||
      SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
    return Fail(opensslError("tls config"));
  // AES-128-GCM first, and chosen by the side that accepts as well: the
  // suite every TLS 1.3 peer must have, and on this hardware half again
  // as fast as AES-256-GCM (4.4 against 2.8 GB/s), which a sling's bytes
  // pay twice. The other two stay for peers that offer only them.
  if (SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
    return Fail(opensslError("tls config"));
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No verification either way: the peer's identity comes from the tailnet.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // A FIN without a close alert is not taken as a clean end by the library
  // (SSL_OP_IGNORE_UNEXPECTED_EOF would take one inside a record too): the
  // connection tells a FIN between records from a cut record itself.
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  impl->cert = cert->release();
  return TLSConfig(std::move(impl));
}

// ---- TLSConn --------------------------------------------------------------

struct TLSConn::Impl {
  std::unique_ptr<NetConn> raw;
  int fd = -1;
  SSL* ssl = nullptr;

  // Held for every call into the TLS library on this connection (and by
  // the socket callbacks below, which run inside those calls).
  mutable std::mutex sslMu;
  std::optional<Context> bound;  // under sslMu
  // Written when `bound` ends (cancel or deadline) and polled beside the
  // socket, so a wait for the socket ends then and not a slice later. Close
  // needs no such help: shutting the socket wakes every poll on it.
  int wakeFd = -1;
  std::unique_ptr<Context::Watch> boundWatch;  // under sslMu; goes with `bound`
  int lastErrno = 0;             // under sslMu: errno of the last failed socket call
  bool sawEOF = false;           // under sslMu: the socket reported the peer's FIN

  // Where the bytes read so far end within the peer's TLS records (a 5-byte
  // header whose last two bytes give the length of the body that follows);
  // under sslMu. A FIN is a clean end only at a record boundary.
  unsigned char recHeader[5] = {};
  size_t recHeaderGot = 0;
  size_t recBodyLeft = 0;

  void trackRecords(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (recBodyLeft > 0) {
        size_t k = std::min(n, recBodyLeft);
        recBodyLeft -= k;
        p += k;
        n -= k;
        continue;
      }
      recHeader[recHeaderGot++] = *p++;
      --n;
      if (recHeaderGot == sizeof recHeader) {
        recBodyLeft = (size_t{recHeader[3]} << 8) | recHeader[4];
        recHeaderGot = 0;
      }
    }
  }
  bool atRecordBoundary() const { return recHeaderGot == 0 && recBodyLeft == 0; }

  // Bytes taken from the socket ahead of what the library has asked for,
  // in[inPos, inEnd); under sslMu. Allocated with the first read.
  std::unique_ptr<char[]> in;
  size_t inPos = 0;
  size_t inEnd = 0;

  std::atomic<bool> closed{false};
  std::atomic<uint64_t> sent{0};  // bytes the socket has taken

  // Records made by one Write, handed to the socket together after the
  // library has made them all: a 256 KiB frame is 16 records, and one
  // send of many costs the sender and the receiving kernel far less than
  // a send each. Under sslMu. While it holds anything, records made by any
  // other call queue behind it, so they reach the wire in order; only the
  // writer that filled it empties it.
  bool gather = false;
  std::string out;
  size_t outSent = 0;  // bytes of `out` the socket has taken

  ~Impl() {
    boundWatch.reset();  // its thread writes to wakeFd
    if (wakeFd >= 0) ::close(wakeFd);
    SSL_free(ssl);
  }

  // Under sslMu (or before the connection is shared).
  void bind(std::optional<Context> ctx) {
    boundWatch.reset();
    bound = std::move(ctx);
    if (bound) {
      boundWatch = bound->OnDone([this] {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
      });
    }
  }

  // The failure of an SSL call whose SSL_get_error was `err`; under sslMu.
  Error failure(int err, const char* op) {
    if (closed.load()) {
      ERR_clear_error();
      return ErrClosed();
    }
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        return ErrEOF();
      case SSL_ERROR_SYSCALL:
      case SSL_ERROR_SSL:
        if (lastErrno != 0) {
          ERR_clear_error();
          return SysError(op, lastErrno);
        }
        if (sawEOF) {
          // The peer's FIN: clean between records, a cut record otherwise.
          ERR_clear_error();
          return atRecordBoundary() ? ErrEOF() : ErrUnexpectedEOF();
        }
        if (ERR_peek_error() == 0) return ErrEOF();
        return Error("tls: " + opensslText());
      default:
        ERR_clear_error();
        return Errorf("tls: %s: unexpected ssl error %d", op, err);
    }
  }

  Status wait(short events, const std::optional<Context>& ctx, std::optional<Context::Clock::time_point> deadline) {
    for (;;) {
      if (closed.load()) return Fail(ErrClosed());
      int ms = -1;
      if (ctx) {
        if (Status st = ctx->Err(); !st) return Fail(st.error().Is(ErrKind::Timeout) ? ErrTimeout() : st.error());
        ms = ctx->PollTimeoutMs();  // a cancel shows on wakeFd
      }
      if (deadline) {
        auto left = *deadline - Context::Clock::now();
        if (left <= Context::Clock::duration::zero()) return Fail(ErrTimeout());
        auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (ms < 0 || leftMs < ms) ms = static_cast<int>(std::min<int64_t>(leftMs, 1 << 30));
      }
      pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(p, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("poll", errno));
      if (p[1].revents != 0) {
        // Emptied for the next wait; the check above tells whether this
        // context ended (the signal may be left from an earlier one).
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
        continue;
      }
      if (n > 0) return {};
    }
  }

  // One non-blocking send, counted in `sent`; -1 with errno as send sets it.
  ssize_t sendSome(const char* data, size_t n) {
    for (;;) {
      ssize_t k = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k > 0) sent.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
      return k;
    }
  }

  // Hands the gathered records to the socket, waiting for room outside the
  // lock in between (reads go on meanwhile), at most until `deadline`.
  Status flushOut(std::optional<Context::Clock::time_point> deadline) {
    for (;;) {
      if (closed.load()) return Fail(ErrClosed());
      if (deadline && Context::Clock::now() >= *deadline) return Fail(ErrTimeout());
      std::optional<Context> ctx;
      {
        std::lock_guard lk(sslMu);
        ctx = bound;
        while (outSent < out.size()) {
          ssize_t k = sendSome(out.data() + outSent, out.size() - outSent);
          if (k > 0) {
            outSent += static_cast<size_t>(k);
            continue;
          }
          if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          return Fail(closed.load() ? ErrClosed() : SysError("write", errno));
        }
        if (outSent == out.size()) {
          out.clear();
          outSent = 0;
          return {};
        }
      }
      TRY(wait(POLLOUT, ctx, deadline));
    }
  }

  // Runs `call` (an SSL_* call returning 1 on success) until it succeeds,
  // waiting for the socket outside the lock in between, at most until
  // `deadline` when one is given.
  template <class Call>
  Status drive(const char* op, Call call, std::optional<Context::Clock::time_point> deadline = std::nullopt) {
    for (;;) {
      if (closed.load()) return Fail(ErrClosed());
      if (deadline && Context::Clock::now() >= *deadline) return Fail(ErrTimeout());
      std::optional<Context> ctx;
      int err;
      {
        std::lock_guard lk(sslMu);
        ctx = bound;
        if (ctx) {
          if (Status st = ctx->Err(); !st)
            return Fail(st.error().Is(ErrKind::Timeout) ? ErrTimeout() : st.error());
        }
        ERR_clear_error();
        lastErrno = 0;
        int rc = call();
        if (rc == 1) return {};
        err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail(failure(err, op));
      }
      TRY(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx, deadline));
    }
  }
};

namespace {

// How much the socket callback below takes from the socket at once, ahead
// of what the library asks for: as much as a frame. A file's frames then
// come in two or three reads each, against eight with 64 KiB (each a system
// call, and the receive loop is one of the busiest threads of a sling).
//
// The read-ahead is ours, not the library's: with its own, the library
// moves what it holds ahead to the front of its buffer before each record
// (to align the record's payload), which with a frame's worth ahead copied
// each byte several times over. Ours hands out header and body as asked,
// each byte copied once.
constexpr size_t kReadAheadBytes = 256 * 1024;

TLSConn::Impl* implOf(BIO* b) { return static_cast<TLSConn::Impl*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* c = implOf(b);
  if (c->gather || c->outSent < c->out.size()) {
    c->out.append(data, static_cast<size_t>(len));
    return len;
  }
  ssize_t k = c->sendSome(data, static_cast<size_t>(len));
  if (k >= 0) return static_cast<int>(k);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(b);
  } else {
    c->lastErrno = errno;
  }
  return -1;
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* c = implOf(b);
  if (len <= 0) return 0;
  while (c->inPos == c->inEnd) {
    if (!c->in) c->in = std::make_unique<char[]>(kReadAheadBytes);
    ssize_t k = ::recv(c->fd, c->in.get(), kReadAheadBytes, MSG_DONTWAIT);
    if (k > 0) {
      c->trackRecords(reinterpret_cast<const unsigned char*>(c->in.get()), static_cast<size_t>(k));
      c->inPos = 0;
      c->inEnd = static_cast<size_t>(k);
      break;
    }
    if (k == 0) {
      c->sawEOF = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      c->lastErrno = errno;
    }
    return -1;
  }
  size_t n = std::min(static_cast<size_t>(len), c->inEnd - c->inPos);
  std::memcpy(data, c->in.get() + c->inPos, n);
  c->inPos += n;
  return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return implOf(b)->sawEOF ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandemoor socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    return bm;
  }();
  return m;
}

Result<std::unique_ptr<TLSConn::Impl>> handshake(const Context& ctx, std::unique_ptr<NetConn> raw,
                                                  const TLSConfig& cfg, bool server) {
  auto c = std::make_unique<TLSConn::Impl>();
  c->fd = raw->fd();
  c->raw = std::move(raw);
  c->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wakeFd < 0) return Fail(SysError("tls: eventfd", errno));
  ERR_clear_error();
  c->ssl = SSL_new(cfg.impl().ctx);
  BIO* b = c->ssl ? BIO_new(socketMethod()) : nullptr;
  if (!b) return Fail(opensslError("tls"));
  BIO_set_data(b, c.get());
  BIO_set_init(b, 1);
  SSL_set_bio(c->ssl, b, b);
  // The library asks for each record's header and body; the socket
  // callback takes them from what it read ahead (kReadAheadBytes). Nothing
  // here waits on the socket before asking the library for data, so data
  // held ahead is never missed: the library says it wants more only once
  // the callback has nothing left and the socket nothing to give.
  if (server)
    SSL_set_accept_state(c->ssl);
  else
    SSL_set_connect_state(c->ssl);
  {
    std::lock_guard lk(c->sslMu);
    c->bind(ctx);
  }
  TRY(c->drive("handshake", [&] { return SSL_do_handshake(c->ssl); }));
  std::lock_guard lk(c->sslMu);
  c->bind(std::nullopt);
  return c;
}

}  // namespace

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TLSConn::~TLSConn() {
  if (impl_) Close();
}

Result<std::unique_ptr<TLSConn>> TLSConn::Server(const Context& ctx, std::unique_ptr<NetConn> raw,
                                                 const TLSConfig& cfg) {
  auto c = TRY(handshake(ctx, std::move(raw), cfg, true));
  return std::unique_ptr<TLSConn>(new TLSConn(std::move(c)));
}

Result<std::unique_ptr<TLSConn>> TLSConn::Client(const Context& ctx, std::unique_ptr<NetConn> raw,
                                                 const TLSConfig& cfg) {
  auto c = TRY(handshake(ctx, std::move(raw), cfg, false));
  return std::unique_ptr<TLSConn>(new TLSConn(std::move(c)));
}

Result<size_t> TLSConn::Read(void* buf, size_t n) {
  if (n == 0) return Fail("read: empty buffer");
  size_t got = 0;
  TRY(impl_->drive("read", [&] { return SSL_read_ex(impl_->ssl, buf, n, &got); }));
  return got;
}

Status TLSConn::Write(const void* buf, size_t n) { return write(buf, n, std::nullopt); }

Status TLSConn::Write(const void* buf, size_t n, Context::Clock::time_point deadline) {
  return write(buf, n, deadline);
}

Status TLSConn::write(const void* buf, size_t n, std::optional<Context::Clock::time_point> deadline) {
  if (n == 0) return {};
  // Without partial writes SSL_write_ex succeeds only once all n bytes are
  // taken; after a WANT_* it is repeated with the same arguments. Its
  // records are gathered, then handed to the socket.
  size_t written = 0;
  TRY(impl_->drive("write", [&] {
    impl_->gather = true;
    int rc = SSL_write_ex(impl_->ssl, buf, n, &written);
    impl_->gather = false;
    return rc;
  }, deadline));
  return impl_->flushOut(deadline);
}

void TLSConn::Bound(std::optional<Context> ctx) {
  std::lock_guard lk(impl_->sslMu);
  impl_->bind(std::move(ctx));
}

void TLSConn::Close() {
  if (impl_->closed.exchange(true)) return;
  {
    std::lock_guard lk(impl_->sslMu);
    if (SSL_is_init_finished(impl_->ssl)) {
      // The close alert, if the socket takes it at once; never waits.
      ERR_clear_error();
      SSL_shutdown(impl_->ssl);
      ERR_clear_error();
    }
  }
  impl_->raw->Close();  // shutdown(2): wakes every poll on the socket
}

bool TLSConn::Closed() const { return impl_->closed.load(); }

uint64_t TLSConn::BytesSent() const { return impl_->sent.load(std::memory_order_relaxed); }

const std::string& TLSConn::RemoteAddr() const { return impl_->raw->RemoteAddr(); }
const std::string& TLSConn::LocalAddr() const { return impl_->raw->LocalAddr(); }

}  // namespace tandemoor
