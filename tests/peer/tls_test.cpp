// The TLS identity and TLS streams over real TCP sockets on loopback.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "peer/tls.h"
#include "tailnet/netconn.h"

namespace tandemoor {
namespace {

using namespace std::chrono_literals;

Context Soon() { return Context::WithTimeout(Context::Background(), 10s); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string nameEntry(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "<none>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// The subject alternative names, as "DNS:name" (other kinds as "other").
std::vector<std::string> altNames(X509* x) {
  std::vector<std::string> out;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS) {
      out.push_back("other");
      continue;
    }
    out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                       ASN1_STRING_length(gn->d.dNSName)));
  }
  GENERAL_NAMES_free(sans);
  return out;
}

// Seconds from now to an ASN.1 time (negative: in the past).
long secondsFromNow(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, t), 1);
  return days * 86400L + secs;
}

TEST(TLSConfigTest, CertificateCarriesTheIdentityFields) {
  auto cfg = NewTLSConfig("alice");
  ASSERT_TRUE(cfg) << cfg.error().text();
  X509Ptr x = parse(cfg->CertificateDER());
  ASSERT_TRUE(x);

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_organizationName), "Tandemoor");
  EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_commonName), "alice");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

  // Serial: non-negative, below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Validity: an hour back, 365 days ahead (a minute of slack for slow runs).
  EXPECT_NEAR(secondsFromNow(X509_get0_notBefore(x.get())), -3600, 60);
  EXPECT_NEAR(secondsFromNow(X509_get0_notAfter(x.get())), 365L * 86400, 60);

  // One DNS name, the host name.
  EXPECT_EQ(altNames(x.get()), std::vector<std::string>{"DNS:alice"});

  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr) << "basic constraints missing";
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_check_ca(x.get()), 0);

  // A P-256 key that signed the certificate itself, with SHA-256.
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), key), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
}

TEST(TLSConfigTest, EveryConfigIsAFreshIdentity) {
  auto a = NewTLSConfig("alice");
  auto b = NewTLSConfig("alice");
  ASSERT_TRUE(a && b);
  X509Ptr xa = parse(a->CertificateDER()), xb = parse(b->CertificateDER());
  ASSERT_TRUE(xa && xb);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())), 0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(xa.get()), X509_get0_pubkey(xb.get())), 1);
}

TEST(TLSConfigTest, HostNameThatCannotBeADNSNameFails) {
  auto cfg = NewTLSConfig("caf\xc3\xa9");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text().rfind("create cert: ", 0), 0u) << cfg.error().text();
}

// Common names hold at most 64 characters; a longer host name must still
// make an identity, with the whole name in the alternative name.
TEST(TLSConfigTest, LongHostNamesKeepTheWholeNameInTheAlternativeName) {
  struct Case {
    size_t length;
    bool commonName;  // the subject names the host too
  };
  const Case cases[] = {{64, true}, {65, false}, {200, false}};
  auto client = NewTLSConfig("client-node");
  ASSERT_TRUE(client);
  for (const auto& tc : cases) {
    std::string host = "n" + std::string(tc.length - 1, 'a');
    SCOPED_TRACE(tc.length);
    auto cfg = NewTLSConfig(host);
    ASSERT_TRUE(cfg) << cfg.error().text();
    X509Ptr x = parse(cfg->CertificateDER());
    ASSERT_TRUE(x);
    EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_organizationName), "Tandemoor");
    EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_commonName), tc.commonName ? host : "<none>");
    EXPECT_EQ(altNames(x.get()), std::vector<std::string>{"DNS:" + host});
    EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
  }
}

// A connected TCP pair on loopback.
struct TCPPair {
  std::unique_ptr<NetConn> client, server;
};

TCPPair tcpPair() {
  TCPPair p;
  auto ln = ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln) << ln.error().text();
  if (!ln) return p;
  auto port = SplitHostPort((*ln)->Addr());
  auto c = DialTCP(Soon(), "127.0.0.1", "127.0.0.1", port->second);
  auto s = (*ln)->Accept(Soon());
  EXPECT_TRUE(c && s);
  if (c && s) {
    p.client = std::move(*c);
    p.server = std::move(*s);
  }
  return p;
}

struct TLSPair {
  std::unique_ptr<TLSConn> client, server;
};

// Both handshakes at once, the server on a thread of its own.
TLSPair tlsPair(const TLSConfig& serverCfg, const TLSConfig& clientCfg) {
  TCPPair tcp = tcpPair();
  TLSPair p;
  if (!tcp.client) return p;
  Result<std::unique_ptr<TLSConn>> server = Fail("not run");
  std::thread t([&] { server = TLSConn::Server(Soon(), std::move(tcp.server), serverCfg); });
  auto client = TLSConn::Client(Soon(), std::move(tcp.client), clientCfg);
  t.join();
  EXPECT_TRUE(client) << client.error().text();
  EXPECT_TRUE(server) << server.error().text();
  if (client && server) {
    p.client = std::move(*client);
    p.server = std::move(*server);
  }
  return p;
}

class TLSConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewTLSConfig("server-node");
    auto c = NewTLSConfig("client-node");
    ASSERT_TRUE(s && c);
    serverCfg_.emplace(std::move(*s));
    clientCfg_.emplace(std::move(*c));
  }
  TLSPair Pair() { return tlsPair(*serverCfg_, *clientCfg_); }

  std::optional<TLSConfig> serverCfg_, clientCfg_;
};

TEST_F(TLSConnTest, AnyCertificateIsAccepted) {
  // The client's configuration names another node than the server's
  // certificate; nothing compares them.
  TLSPair p = Pair();
  ASSERT_TRUE(p.client && p.server);

  ASSERT_TRUE(p.client->Write("ping", 4));
  char buf[8];
  ASSERT_TRUE(ReadFull(*p.server, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

// A plain OpenSSL client limited to `maxVersion`, offering `suites` (the
// library's own list when empty), against our server: the suite the two
// agreed on, or nullopt when the handshake failed.
std::optional<std::string> foreignClientHandshake(const TLSConfig& serverCfg, int maxVersion,
                                                  const std::string& suites = "") {
  TCPPair tcp = tcpPair();
  if (!tcp.client) return std::nullopt;
  Result<std::unique_ptr<TLSConn>> server = Fail("not run");
  std::thread t([&] { server = TLSConn::Server(Soon(), std::move(tcp.server), serverCfg); });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  if (!suites.empty()) SSL_CTX_set_ciphersuites(ctx, suites.c_str());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.client->fd());
  bool ok = SSL_connect(ssl) == 1;
  std::string agreed;
  if (ok) {
    agreed = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    // Reading lets the server's handshake finish; our server writes nothing.
    SSL_shutdown(ssl);
  }
  tcp.client->Close();
  t.join();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (!ok || !server.has_value()) return std::nullopt;
  return agreed;
}

TEST_F(TLSConnTest, OnlyTLS13IsSpoken) {
  EXPECT_TRUE(foreignClientHandshake(*serverCfg_, TLS1_3_VERSION));
  EXPECT_FALSE(foreignClientHandshake(*serverCfg_, TLS1_2_VERSION));
}

// The faster AES-128-GCM is chosen whenever the client offers it, even
// after others; a client that offers only one of the other two still
// connects with it.
TEST_F(TLSConnTest, TheSuiteIsAES128WhenOfferedAndAnyStandardOneOtherwise) {
  const struct {
    std::string offered;
    std::string agreed;
  } cases[] = {
      {"", "TLS_AES_128_GCM_SHA256"},  // the library's list puts AES-256 first
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offered " + c.offered);
    EXPECT_EQ(foreignClientHandshake(*serverCfg_, TLS1_3_VERSION, c.offered), c.agreed);
  }
}

TEST_F(TLSConnTest, HandshakeHonoursTheDeadline) {
  TCPPair tcp = tcpPair();
  ASSERT_TRUE(tcp.client);
  // The client never speaks.
  auto s = TLSConn::Server(Context::WithTimeout(Context::Background(), 200ms), std::move(tcp.server), *serverCfg_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrKind::Timeout)) << s.error().text();
}

TEST_F(TLSConnTest, HandshakeWithSomethingElseFails) {
  TCPPair tcp = tcpPair();
  ASSERT_TRUE(tcp.client);
  ASSERT_TRUE(tcp.client->Write("GET / HTTP/1.0\r\n\r\n", 18));
  auto s = TLSConn::Server(Soon(), std::move(tcp.server), *serverCfg_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("tls: ", 0), 0u) << s.error().text();
}

TEST_F(TLSConnTest, BoundReadsTimeOutAndUnboundReadsWait) {
  TLSPair p = Pair();
  ASSERT_TRUE(p.server);
  p.server->Bound(Context::WithTimeout(Context::Background(), 100ms));
  char b;
  auto r = p.server->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Timeout));
  EXPECT_EQ(r.error().text(), "i/o timeout");

  // Without the bound the connection is still good.
  p.server->Bound(std::nullopt);
  ASSERT_TRUE(p.client->Write("x", 1));
  r = p.server->Read(&b, 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(b, 'x');
}

// Starts a one-byte read of c on another thread, lets it block, runs
// `interrupt` and returns what the read gave.
Result<size_t> readInterruptedBy(TLSConn& c, const std::function<void()>& interrupt) {
  std::atomic<bool> started{false};
  Result<size_t> r = 0;
  std::thread reader([&] {
    char b;
    started = true;
    r = c.Read(&b, 1);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // let it block
  interrupt();
  reader.join();
  return r;
}

// A bound without a deadline ends only by its cancel, which must reach a
// read that is waiting for the socket; the connection stays usable after.
TEST_F(TLSConnTest, CancelOfTheBoundEndsAPendingRead) {
  TLSPair p = Pair();
  ASSERT_TRUE(p.server);
  for (int round = 0; round < 3; ++round) {
    Context ctx = Context::WithCancel(Context::Background());
    p.server->Bound(ctx);
    Result<size_t> r = readInterruptedBy(*p.server, [&] { ctx.Cancel(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrKind::Canceled)) << r.error().text();
  }
  // A fresh bound is not ended by the old one's signal.
  p.server->Bound(Context::WithCancel(Context::Background()));
  ASSERT_TRUE(p.client->Write("y", 1));
  char b;
  auto r = p.server->Read(&b, 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(b, 'y');
  p.server->Bound(std::nullopt);
}

TEST_F(TLSConnTest, CloseWakesAPendingReadAndThePeerSeesACleanEnd) {
  TLSPair p = Pair();
  ASSERT_TRUE(p.server);
  Result<size_t> r = readInterruptedBy(*p.server, [&] { p.server->Close(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Closed)) << r.error().text();
  EXPECT_EQ(r.error().text(), "use of closed network connection");

  auto w = p.server->Write("x", 1);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrKind::Closed));
  p.server->Close();  // a second Close is quiet

  char b;
  auto pr = p.client->Read(&b, 1);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().kind(), ErrKind::EndOfStream) << pr.error().text();
}

TEST_F(TLSConnTest, WritingToAGonePeerFailsWithoutSignal) {
  TLSPair p = Pair();
  ASSERT_TRUE(p.client);
  p.server.reset();  // closes the socket, with unread data arriving later
  std::string chunk(64 * 1024, 'z');
  Status st;
  for (int i = 0; i < 1000 && st; ++i) st = p.client->Write(chunk.data(), chunk.size());
  // Still running: no SIGPIPE. The write fails once the reset arrives.
  EXPECT_FALSE(st);
}

TEST_F(TLSConnTest, ReadsAndWritesRunAtOnceInBothDirections) {
  TLSPair p = Pair();
  ASSERT_TRUE(p.client && p.server);
  constexpr size_t kTotal = 8 << 20;
  auto pattern = [](size_t i, char salt) { return static_cast<char>((i * 131 + salt) & 0xff); };
  auto writer = [&](TLSConn& c, char salt) {
    std::string buf(100000, '\0');
    for (size_t off = 0; off < kTotal; off += buf.size()) {
      size_t n = std::min(buf.size(), kTotal - off);
      for (size_t i = 0; i < n; ++i) buf[i] = pattern(off + i, salt);
      if (!c.Write(buf.data(), n)) return false;
    }
    return true;
  };
  auto reader = [&](TLSConn& c, char salt) {
    std::string buf(70000, '\0');
    size_t got = 0;
    while (got < kTotal) {
      auto k = c.Read(buf.data(), std::min(buf.size(), kTotal - got));
      if (!k) return false;
      for (size_t i = 0; i < *k; ++i)
        if (buf[i] != pattern(got + i, salt)) return false;
      got += *k;
    }
    return true;
  };
  // Both sides write far more than the socket buffers hold while their
  // own reader runs on another thread.
  bool ok[4] = {};
  std::thread t0([&] { ok[0] = writer(*p.client, 1); });
  std::thread t1([&] { ok[1] = writer(*p.server, 2); });
  std::thread t2([&] { ok[2] = reader(*p.server, 1); });
  std::thread t3([&] { ok[3] = reader(*p.client, 2); });
  t0.join();
  t1.join();
  t2.join();
  t3.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2] && ok[3]);
}

// A TLS client driven by hand over a raw socket: the library writes its
// records into memory and the test decides which of those bytes reach the
// server, so that the stream can end anywhere.
class HandClient {
 public:
  explicit HandClient(NetConn& sock) : sock_(sock) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    BIO* inner = nullptr;
    BIO_new_bio_pair(&inner, 0, &outer_, 0);
    SSL_set_bio(ssl_, inner, inner);
    SSL_set_connect_state(ssl_);
  }
  ~HandClient() {
    SSL_free(ssl_);
    BIO_free(outer_);
    SSL_CTX_free(ctx_);
  }
  HandClient(const HandClient&) = delete;
  HandClient& operator=(const HandClient&) = delete;

  bool Handshake() {
    for (int i = 0; i < 100; ++i) {
      int rc = SSL_do_handshake(ssl_);
      std::string out = Pending();
      if (!out.empty() && !sock_.Write(out.data(), out.size())) return false;
      if (rc == 1) return true;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return false;
      char buf[16384];
      sock_.SetDeadline(Soon());
      auto n = sock_.Read(buf, sizeof buf);
      if (!n) return false;
      BIO_write(outer_, buf, static_cast<int>(*n));
    }
    return false;
  }
  // The bytes of one application-data record carrying `data`.
  std::string Record(std::string_view data) {
    EXPECT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    return Pending();
  }
  std::string CloseAlert() {
    SSL_shutdown(ssl_);
    return Pending();
  }

 private:
  std::string Pending() {
    std::string out;
    char buf[4096];
    for (int n; (n = BIO_read(outer_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  NetConn& sock_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* outer_ = nullptr;
};

// Only a close alert, or the peer's FIN right after a whole record, is a
// clean end; a FIN that cuts a record is a read error.
TEST_F(TLSConnTest, AStreamCutInsideARecordIsAnErrorNotACleanEnd) {
  struct Case {
    std::string name;
    std::function<std::string(HandClient&)> bytes;  // what reaches the server before the FIN
    bool clean;
  };
  const std::vector<Case> cases = {
      {"close alert",
       [](HandClient& h) {
         std::string first = h.Record("hello");
         return first + h.CloseAlert();
       },
       true},
      {"FIN after a whole record", [](HandClient& h) { return h.Record("hello"); }, true},
      {"FIN inside a record's body",
       [](HandClient& h) {
         std::string first = h.Record("hello");
         std::string second = h.Record("more");
         return first + second.substr(0, second.size() - 3);
       },
       false},
      {"FIN inside a record's header",
       [](HandClient& h) {
         std::string first = h.Record("hello");
         return first + h.Record("more").substr(0, 3);
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TCPPair tcp = tcpPair();
    ASSERT_TRUE(tcp.client && tcp.server);
    Result<std::unique_ptr<TLSConn>> server = Fail("not run");
    std::thread t([&] { server = TLSConn::Server(Soon(), std::move(tcp.server), *serverCfg_); });
    HandClient client(*tcp.client);
    bool shook = client.Handshake();
    t.join();
    ASSERT_TRUE(shook);
    ASSERT_TRUE(server) << server.error().text();
    std::string bytes = tc.bytes(client);
    ASSERT_TRUE(tcp.client->Write(bytes.data(), bytes.size()));
    ASSERT_EQ(::shutdown(tcp.client->fd(), SHUT_WR), 0);

    TLSConn& s = **server;
    s.Bound(Soon());
    std::string got;
    Error end;
    for (;;) {
      char buf[64];
      auto n = s.Read(buf, sizeof buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello");
    if (tc.clean) {
      EXPECT_EQ(end.kind(), ErrKind::EndOfStream) << end.text();
    } else {
      EXPECT_EQ(end.kind(), ErrKind::UnexpectedEOF) << end.text();
      EXPECT_EQ(end.text(), "unexpected EOF");
    }
  }
}

// A write that cannot go out by its deadline fails with a time-out instead
// of waiting for the peer to read again.
TEST_F(TLSConnTest, WriteWithADeadlineGivesUpOnAPeerThatDoesNotRead) {
  TLSPair p = Pair();
  ASSERT_TRUE(p.client && p.server);
  std::string chunk(256 * 1024, 'w');
  Status st;
  for (int i = 0; i < 1000 && st; ++i)
    st = p.client->Write(chunk.data(), chunk.size(), Context::Clock::now() + 500ms);
  ASSERT_FALSE(st) << "the server never read, yet every write went out";
  EXPECT_TRUE(st.error().Is(ErrKind::Timeout)) << st.error().text();
}

}  // namespace
}  // namespace tandemoor
