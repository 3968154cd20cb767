// The page's "/catch/<id>" requests: whatever the URL, and whatever path a
// sling row holds, the catch handler serves no file outside <data>/catch,
// as the path text says or as the system resolves it (".." and symbolic
// links included). The rows live in a real store; hostile ones are there
// from the start and the input can add more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>

#include "app/env.h"
#include "app/shell_hooks.h"
#include "app/slings.h"
#include "store/store.h"
#include "check.h"

using namespace tandemoor;
namespace fs = std::filesystem;

namespace {

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) std::abort();
  (void)!::write(fd, "x", 1);
  ::close(fd);
}

struct World {
  std::string base;
  std::string data;
  std::string catchRoot;
  fs::path realCatch;
  std::unique_ptr<store::Store> st;
  AppEnv env;
  ShellHooks hooks;
  std::unique_ptr<Slings> slings;
  int next = 0;

  void addRow(const std::string& id, const std::string& path, const std::string& direction = "in",
              const std::string& status = "complete") {
    store::SlingRecord row;
    row.ID = id;
    row.Peer = "peer";
    row.Direction = direction;
    row.Filename = "f.txt";
    row.Size = 1;
    row.Path = path;
    row.Status = status;
    row.StartedAt = Time::FromUnix(1700000000);
    if (!st->AppendSling(env.ctx, row)) std::abort();
  }
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/fuzz-catch-path-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    w->base = tmpl;
    w->data = w->base + "/data";
    w->catchRoot = w->data + "/catch";
    fs::create_directories(w->catchRoot + "/peer");
    fs::create_directories(w->data + "/catch-other");
    touch(w->catchRoot + "/peer/file.txt");
    touch(w->data + "/secret.txt");
    touch(w->data + "/catch-other/x");
    fs::create_symlink("../../secret.txt", w->catchRoot + "/peer/link");
    fs::create_directory_symlink(w->base, w->catchRoot + "/peer/up");
    w->realCatch = fs::canonical(w->catchRoot);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(world().base, ec);
    });

    auto st = store::Store::Open(w->data);
    if (!st) std::abort();
    w->st = std::move(*st);
    w->env.ctx = Context::Background();
    w->env.dataDir = w->data;
    w->env.store.store(w->st.get());
    w->slings = std::make_unique<Slings>(w->env, w->hooks);

    w->addRow("good", w->catchRoot + "/peer/file.txt");
    w->addRow("dotdot", w->catchRoot + "/../secret.txt");
    w->addRow("abs", w->data + "/secret.txt");
    w->addRow("link", w->catchRoot + "/peer/link");
    w->addRow("up", w->catchRoot + "/peer/up/data/secret.txt");
    w->addRow("root", w->catchRoot);
    w->addRow("other", w->data + "/catch-other/x");
    w->addRow("rel", "catch/peer/file.txt");
    w->addRow("..", w->data + "/secret.txt");
    w->addRow("a b", w->catchRoot + "/peer/file.txt");
    w->addRow("out", w->catchRoot + "/peer/file.txt", "out");
    w->addRow("started", w->catchRoot + "/peer/file.txt", "in", "started");
    return w;
  }();
  return *w;
}

// The request as the bridge hands it over: the path without the query,
// percent-decoded.
CatchRequest requestFor(const std::string& target) {
  CatchRequest req;
  req.method = "GET";
  req.target = target;
  req.path = httplib::detail::decode_url(target.substr(0, target.find('?')), false);
  req.ctx = Context::Background();
  return req;
}

void checkAnswer(const World& w, const CatchResponse& res) {
  if (res.file.empty()) {
    CHECK(res.status == 404 || res.status == 503);
    return;
  }
  CHECK(res.status == 200);
  CHECK(res.file.find('\0') == std::string::npos);
  // Inside the root as text, once "." and ".." are folded ...
  fs::path abs = fs::absolute(res.file).lexically_normal();
  fs::path rel = abs.lexically_relative(fs::path(w.catchRoot).lexically_normal());
  CHECK(!rel.empty() && rel != "." && *rel.begin() != "..");
  // ... and as the system resolves it.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(abs, ec);
  CHECK(!ec);
  fs::path realRel = real.lexically_relative(w.realCatch);
  CHECK(!realRel.empty() && realRel != "." && *realRel.begin() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    // A row whose path the input chooses, relative to the data folder or as is.
    bool underData = in.ConsumeBool();
    std::string path = in.ConsumeRandomLengthString(200);
    std::string id = "fz" + std::to_string(w.next++);
    w.addRow(id, underData ? w.data + "/" + path : path);
    checkAnswer(w, w.slings->catchHandler(requestFor("/catch/" + id)));
  }
  std::string target = in.ConsumeRemainingBytesAsString();
  checkAnswer(w, w.slings->catchHandler(requestFor(target)));
  checkAnswer(w, w.slings->catchHandler(requestFor("/catch/" + target)));
  return 0;
}
