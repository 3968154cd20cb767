/*
 * Runs a tailnet that lives on one machine, with a private folder of small JSON files as its
 * coordination server and 127.100.x.y loopback addresses for its nodes. A coordination URL is
 * first turned into that folder, which is then opened and worked on through directory descriptors
 * instead of its path. Registering picks a free name, address and ID against the records already
 * there and then writes the new record. Choosing and writing are separate steps, as are checking
 * and spending an auth key, so a caller holds the control lock across each pair. Whether a node is
 * online is not stored but probed when asked.
 */
#include "tailnet/local.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/id.h"
#include "base/private_dir.h"
#include "base/text.h"
#include "base/time.h"

namespace tandemoor {

namespace {

using json = nlohmann::json;

constexpr std::string_view kKeyPrefix = "hskey-auth-";

// The form newNodeID makes: 16 random bytes as 32 lower-case hex digits. IDs become file names in
// the nodes folder, so this test also keeps slashes and dots out of those names.
bool isNodeID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An address of the local tailnet's range, in canonical dotted form.
bool isTailnetAddr(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  uint32_t v = ntohl(a.s_addr);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  // The top 16 bits must be 127.100. Printing the address back and comparing gives each address
  // one spelling, which the string comparison in AllocateAddr relies on.
  return (v >> 16) == ((127u << 8) | 100u) && ip == buf;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "%41" i + 2 is 2 and the size 3, so it decodes to 4
    // * 16 + 1 = 65, "A"; "%4" fails here.
    if (i + 2 >= s.size()) return Fail("invalid escape in file URL");
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail("invalid escape in file URL");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Binding without SO_REUSEADDR fails for any socket on ip:port, TIME_WAIT
// leftovers included; port 0 checks that the address can be bound at all.
bool canBind(const std::string& ip, int port, bool reuseAddr) {
  auto sa = MakeSockaddr(ip, port);
  if (!sa) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Closes the probe socket on return, so the test itself leaves the address free.
  FdCloser closer(fd);
  if (reuseAddr) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == 0;
}

// Addresses that any TCP socket of this machine uses, locally or remotely:
// a private tailnet of another test run may have a node there that is not
// listening on the peer port right now.
std::set<uint32_t> addrsInUse() {
  // A table that cannot be opened gives an empty set; AllocateAddr then relies on its other
  // checks.
  std::set<uint32_t> out;
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned la, lp, ra, rp;
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X", &la, &lp, &ra, &rp) == 4) {
      out.insert(la);  // the kernel prints the raw network-order word
      out.insert(ra);
    }
  }
  std::fclose(f);
  return out;
}

Result<std::string> newNodeID() {
  unsigned char b[16];
  TRY(RandomBytes(b, sizeof b));
  return HexLower(b, sizeof b);
}

// A missing or wrongly typed field throws inside the JSON library and becomes an ordinary failure
// here, so callers see no exception. Only "external" may be absent, and then counts as false.
Result<LocalNodeRecord> parseRecord(const std::string& text) {
  try {
    json j = json::parse(text);
    LocalNodeRecord r;
    r.ID = j.at("id").get<std::string>();
    r.HostName = j.at("hostname").get<std::string>();
    r.DNSName = j.at("dns_name").get<std::string>();
    r.Addr = j.at("addr").get<std::string>();
    r.External = j.value("external", false);
    if (!isNodeID(r.ID) || !isTailnetAddr(r.Addr) || r.HostName.empty())
      return Fail("malformed node record");
    return r;
  } catch (const std::exception& e) {
    return Fail(std::string("malformed node record: ") + e.what());
  }
}

// Characters that change how a name is drawn without being seen themselves:
// bidi controls (U+202E before "ecila" shows "alice") and zero-width or
// blank fillers (two names that look the same). Peers know a node by its
// name, so the local tailnet registers no name that holds one.
bool hiddenInName(char32_t cp) {
  bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
              (cp >= 0x2066 && cp <= 0x2069);
  bool zeroWidth = (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
                   cp == 0x00AD || cp == 0x034F || cp == 0x180E;
  bool filler = cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0;
  return bidi || zeroWidth || filler;
}

Status checkHostName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    // DecodeRune gives the code point at byte i and the bytes it takes, so the loop advances by
    // whole characters, not by bytes.
    size_t n = DecodeRune(name, i, cp);
    if (hiddenInName(cp))
      return Fail(Strf("host name %s holds U+%04X, an invisible or direction-changing character: "
                       "peers would be shown another name; choose one without it",
                       Quote(name).c_str(), unsigned(cp)));
    i += n;
  }
  return {};
}

// Without a dot, find gives npos and the whole name is the label.
std::string firstLabel(std::string_view dnsName) { return std::string(dnsName.substr(0, dnsName.find('.'))); }

}  // namespace

// --- coordination URL --------------------------------------------------------

Result<std::string> LocalControlDirFor(const char* xdgRuntimeDir, const char* xdgStateHome,
                                       const char* home) {
  // Relative values of the XDG variables are invalid and ignored.
  if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') return std::string(xdgRuntimeDir) + "/tandemoor-tailnet";
  if (xdgStateHome && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/tandemoor/tailnet";
  if (home && home[0] == '/') return std::string(home) + "/.local/state/tandemoor/tailnet";
  // Reached only when none of the three is an absolute path; there is no fallback to a folder
  // shared with other users.
  return Fail("the local tailnet needs a folder of your own: set XDG_RUNTIME_DIR, XDG_STATE_HOME or HOME");
}

Result<std::string> LocalControlDir(std::string_view url) {
  if (url == "local") {
    const char* home = std::getenv("HOME");
    std::string pwHome;
    // A relative HOME counts as missing, just as LocalControlDirFor would treat it.
    if (!home || home[0] != '/') {
      // Without HOME (a service, su without -l) the account's own home.
      std::string buf(16384, '\0');
      passwd pw{}, *found = nullptr;
      if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
        pwHome = pw.pw_dir;
      // pwHome is declared outside this block because home points into it until the call below is
      // done.
      home = pwHome.c_str();
    }
    return LocalControlDirFor(std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_STATE_HOME"), home);
  }
  if (url.starts_with("file://")) {
    std::string_view rest = url.substr(7);
    if (rest.empty() || rest[0] != '/')
      return Fail(Strf("coordination URL %s: a file URL names an absolute directory (file:///dir)",
                       Quote(url).c_str()));
    auto path = percentDecode(rest);
    // An escaped "%00" decodes to a NUL, at which the system calls would cut the path and so open
    // another folder than the one named.
    if (!path || path->find('\0') != std::string::npos)
      return Fail(Strf("coordination URL %s: invalid path", Quote(url).c_str()));
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    return *path;
  }
  return Fail(Strf("coordination server %s is not available in this build "
                   "(only the local tailnet: \"local\" or \"file:///dir\")",
                   Quote(url).c_str()));
}

// Lower-cases ASCII letters, keeps digits and turns each run of other bytes into one hyphen, with
// none at either end: "Bob's  Laptop!" becomes "bob-s-laptop". Different host names can share a
// label, so Claim compares labels as well as names.
std::string DNSLabel(std::string_view hostName) {
  std::string out;
  for (unsigned char c : hostName) {
    if (std::isalnum(c) && c < 0x80)
      out += LowerASCII(static_cast<char>(c));
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  // 63 bytes is the DNS limit for one label. The cut comes before the trimming below, since it can
  // itself leave a hyphen at the end.
  if (out.size() > 63) out.resize(63);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name without ASCII letters or digits still needs a label; several such names are told apart
  // by Claim's number suffix.
  return out.empty() ? "node" : out;
}

TailnetNode ToTailnetNode(const LocalNodeRecord& rec, bool online) {
  return TailnetNode{rec.HostName, rec.DNSName, {rec.Addr}, online};
}

bool ListenerOn(const std::string& ip, int port) {
  // With SO_REUSEADDR only a listening socket makes the bind fail.
  return !canBind(ip, port, true);
}

// --- control directory -------------------------------------------------------

struct LocalControl::Folders {
  // -1 means not opened, so when Open fails halfway the destructor closes just what it had opened.
  int dir = -1;
  int nodes = -1;
  Folders() = default;
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  ~Folders() {
    if (nodes >= 0) ::close(nodes);
    if (dir >= 0) ::close(dir);
  }
};

int LocalControl::dirFd() const { return fds_->dir; }
int LocalControl::nodesFd() const { return fds_->nodes; }

Result<LocalControl> LocalControl::Open(std::string dir) {
  TRY_WRAP(MakeDirs(dir, 0700), "control directory");
  auto fds = std::make_shared<Folders>();
  fds->dir = TRY_WRAP(OpenPrivateDir(dir), "control directory");
  // Everything below goes through this descriptor, so it concerns the very directory
  // OpenPrivateDir accepted, even if the path is renamed meanwhile.
  int fd = fds->dir;
  if (::mkdirat(fd, "nodes", 0700) != 0 && errno != EEXIST)
    return Fail(SysError("control directory: mkdir " + dir + "/nodes", errno));
  // Only this user can have made anything inside a private directory;
  // a link there is still not followed.
  fds->nodes = ::openat(fd, "nodes", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fds->nodes < 0) return Fail(SysError("control directory: open " + dir + "/nodes", errno));
  return LocalControl(std::move(dir), std::move(fds));
}

// Guards the read-change-write steps on keys and records across processes. CreateKey and
// RegisterExternal take it themselves; CheckKey, UseKey, Claim and Save do not, so their caller
// must hold it.
Result<FileLock> LocalControl::Lock(const Context& ctx) const {
  return LockFileAt(dirFd(), "control.lock", ctx, std::chrono::seconds(30));
}

namespace {

std::string nodeFile(std::string_view id, std::string_view ext) { return std::string(id) + std::string(ext); }

}  // namespace

// Holding this lock is what makes a node that is not external count as online, since Online tests
// the same file.
Result<FileLock> LocalControl::LockNode(std::string_view id, const Context& ctx,
                                        Context::Clock::duration patience) const {
  return LockFileAt(nodesFd(), nodeFile(id, ".lock"), ctx, patience);
}

namespace {

Result<json> loadKeys(int dirFd) {
  auto text = TRY(ReadFileIfExistsAt(dirFd, "keys.json"));
  // No file yet, or an empty one, means no keys. A damaged file is an error instead, so that
  // CreateKey does not replace it with a file holding only the new key.
  if (!text || text->empty()) return json::object();
  try {
    json j = json::parse(*text);
    if (!j.is_object()) return Fail("keys.json: not an object");
    return j;
  } catch (const std::exception& e) {
    return Fail(std::string("keys.json: ") + e.what());
  }
}

Status saveKeys(int dirFd, const json& keys) {
  // Replaces the whole file, so keys must have been loaded under the same hold of the lock, or
  // another process's change is lost. Mode 0600 because the auth keys stand in it as plain text.
  return WriteFileAtomicAt(dirFd, "keys.json", keys.dump(2) + "\n", 0600);
}

}  // namespace

Result<std::string> LocalControl::CreateKey(bool reusable, const Context& ctx) {
  unsigned char b[24];
  TRY(RandomBytes(b, sizeof b));
  std::string key = std::string(kKeyPrefix) + HexLower(b, sizeof b);
  // The key is drawn before this, so the lock covers just the load and save.
  auto lock = TRY(Lock(ctx));
  json keys = TRY(loadKeys(dirFd()));
  keys[key] = {{"reusable", reusable}, {"used", false}, {"created", Time::Now().UTC().Format()}};
  TRY(saveKeys(dirFd(), keys));
  return key;
}

// Changes nothing: a key is spent only by UseKey, so a registration that fails in between does not
// cost a single-use key.
Status LocalControl::CheckKey(std::string_view key) const {
  json keys = TRY(loadKeys(dirFd()));
  auto it = keys.find(std::string(key));
  if (!key.starts_with(kKeyPrefix) || it == keys.end() || !it->is_object())
    return Fail("auth key is not valid on this tailnet");
  // A reusable key passes however often it was used; the used mark counts only for single-use
  // keys.
  if (it->value("used", false) && !it->value("reusable", false))
    return Fail("auth key has already been used (it is single-use)");
  return {};
}

// Marks the key without looking at an earlier mark. CheckKey must come first under the same hold
// of the lock, or two registrations could both get in with one single-use key.
Status LocalControl::UseKey(std::string_view key) {
  json keys = TRY(loadKeys(dirFd()));
  auto it = keys.find(std::string(key));
  if (it == keys.end() || !it->is_object()) return Fail("auth key is not valid on this tailnet");
  (*it)["used"] = true;
  return saveKeys(dirFd(), keys);
}

std::vector<LocalNodeRecord> LocalControl::Records() const {
  std::vector<LocalNodeRecord> out;
  // The kept descriptor is O_PATH and cannot be read, so the folder is opened anew for listing.
  // fdopendir takes over this descriptor, and closedir then closes it.
  int fd = ::openat(nodesFd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The folder also holds the nodes' ".lock" files.
    if (!name.ends_with(".json")) continue;
    std::string_view id = name.substr(0, name.size() - 5);
    if (!isNodeID(id)) continue;
    auto text = ReadFileIfExistsAt(nodesFd(), nodeFile(id, ".json"));
    // The first test is a failed read, the second a file that was gone by the time it was read.
    if (!text || !*text) continue;
    auto rec = parseRecord(**text);
    // The ID inside must match the file name, so a record copied to another name is not counted
    // twice.
    if (rec && rec->ID == id) out.push_back(std::move(*rec));
  }
  ::closedir(d);
  return out;
}

// An empty optional means no such node, also for an ID of the wrong form, which never reaches the
// file system. Unlike Records, which skips a damaged record, this reports it.
Result<std::optional<LocalNodeRecord>> LocalControl::Load(std::string_view id) const {
  if (!isNodeID(id)) return std::optional<LocalNodeRecord>();
  auto text = TRY(ReadFileIfExistsAt(nodesFd(), nodeFile(id, ".json")));
  if (!text) return std::optional<LocalNodeRecord>();
  auto rec = TRY_WRAP(parseRecord(*text), "node " + std::string(id));
  return std::optional<LocalNodeRecord>(std::move(rec));
}

Status LocalControl::Save(const LocalNodeRecord& rec) {
  json j = {{"id", rec.ID},           {"hostname", rec.HostName}, {"dns_name", rec.DNSName},
            {"addr", rec.Addr},       {"external", rec.External},
            {"updated", Time::Now().UTC().Format()}};
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where dump would
  // otherwise throw.
  return WriteFileAtomicAt(nodesFd(), nodeFile(rec.ID, ".json"),
                           j.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600);
}

bool LocalControl::Online(const LocalNodeRecord& rec) const {
  // An external node holds no lock file here, so a listener on its peer port is the sign of life.
  return rec.External ? ListenerOn(rec.Addr, kLocalPeerPort) : FileLockedAt(nodesFd(), nodeFile(rec.ID, ".lock"));
}

// Fills in rec but does not store it: the caller keeps the control lock from here until Save, or
// two registrations could choose the same name or address.
Status LocalControl::Claim(LocalNodeRecord& rec, std::string_view hostName) {
  if (hostName.empty()) return Fail("host name required");
  TRY(checkHostName(hostName));
  // A name is taken while another registration has it, or its DNS label
  // (letter case aside), online or not: peers trust a node by its name, so
  // a registration never takes over another node's.
  std::set<std::string> hosts, labels;
  for (const auto& r : Records()) {
    // A node registering again does not collide with its own record and so can keep its name.
    if (r.ID == rec.ID) continue;
    hosts.insert(r.HostName);
    labels.insert(firstLabel(r.DNSName));
  }
  std::string base = DNSLabel(hostName);
  for (size_t n = 0;; ++n) {
    std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
    std::string host = std::string(hostName) + suffix;
    // Shortens the base so that label and suffix fit in 63 bytes: for "-1" at most 61 are kept,
    // for "-10" at most 60.
    std::string label = base.substr(0, 63 - suffix.size());
    while (!suffix.empty() && !label.empty() && label.back() == '-') label.pop_back();
    label += suffix;
    // Name and label must both be free, and they carry the same number: with "Bob" registered,
    // "bob" has a free name but a taken label, so it becomes "bob-1" for both.
    if (hosts.count(host) || labels.count(label)) continue;
    rec.HostName = std::move(host);
    rec.DNSName = label + "." + std::string(kLocalTailnetDomain) + ".";
    break;
  }
  // An address or ID already in the record is kept, so a node stays the same node when its name
  // changes.
  if (rec.Addr.empty()) rec.Addr = TRY(AllocateAddr());
  if (rec.ID.empty()) rec.ID = TRY(newNodeID());
  return {};
}

Result<std::string> LocalControl::AllocateAddr() const {
  std::set<std::string> owned;
  for (const auto& r : Records()) owned.insert(r.Addr);
  auto busy = addrsInUse();
  for (int attempt = 0; attempt < 1024; ++attempt) {
    unsigned char b[2];
    TRY(RandomBytes(b, sizeof b));
    // Leaves out the last octets 0 and 255, which by custom name a network and its broadcast
    // address.
    if (b[1] == 0 || b[1] == 255) continue;
    std::string ip = Strf("127.100.%u.%u", unsigned(b[0]), unsigned(b[1]));
    if (owned.count(ip)) continue;
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    // Both sides are raw network-order words, so no conversion is needed.
    if (busy.count(a.s_addr)) continue;
    if (!canBind(ip, kLocalPeerPort, false) || !canBind(ip, 0, false)) continue;
    return ip;
  }
  // Means that 1024 random draws found nothing, not that every address was tried.
  return Fail("no free address left in 127.100.0.0/16");
}

Result<std::vector<TailnetNode>> LocalControl::Nodes() const {
  std::vector<TailnetNode> out;
  for (const auto& r : Records()) out.push_back(ToTailnetNode(r, Online(r)));
  // Records come in directory order, which is arbitrary; sorting makes the listing stable.
  std::sort(out.begin(), out.end(), [](const TailnetNode& a, const TailnetNode& b) {
    return std::tie(a.HostName, a.DNSName) < std::tie(b.HostName, b.DNSName);
  });
  return out;
}

Result<TailnetNode> LocalControl::RegisterExternal(std::string_view hostName, const Context& ctx) {
  // Held until return, so it covers both Claim and Save.
  auto lock = TRY(Lock(ctx));
  LocalNodeRecord rec;
  rec.External = true;
  TRY(Claim(rec, hostName));
  TRY(Save(rec));
  return ToTailnetNode(rec, Online(rec));
}

}  // namespace tandemoor
