// Browser mode: the bridge alone, until a signal or Quit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/sys.h"
#include "base/text.h"
#include "shell/shell.h"

namespace tandemoor {
namespace {

// The write end of the running browser shell's wake pipe, for the signal
// handler (which may only write to it).
std::atomic<int> gWakeFd{-1};

// Runs in signal context, so it sticks to an atomic load and write(), which are safe there. It
// saves and restores errno because the signal may land between a failed call and the code that
// reads its errno.
void OnSignal(int) {
  int saved = errno;
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char b = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Run does its work on the calling thread and blocks until a byte arrives in the wake pipe, from
// OnSignal or from Quit. Run works once per object, and gWakeFd allows one running browser shell
// per process.
class BrowserShell : public Shell {
 public:
  explicit BrowserShell(ShellOptions opts) : opts_(std::move(opts)) {
    bridge_ = std::make_unique<BridgeServer>(
        BridgeOptionsFor(opts_, opts_.dataDir.empty() ? std::string() : StagingDir(opts_.dataDir)));
  }

  ~BrowserShell() override {
    bridge_->Stop();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Status Run() override {
    if (ran_.exchange(true)) return Fail("shell: already run");
    // Non-blocking, so that neither the signal handler nor Quit, which holds mu_, can hang on a
    // full pipe. A byte lost then does no harm, since those already waiting wake the loop.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("shell: pipe", errno));
    int expected = -1;
    if (!gWakeFd.compare_exchange_strong(expected, wake_[1]))
      return Fail("shell: another browser shell is running");
    {
      // Checking quitEarly_ and setting running_ under one lock means a concurrent Quit is either
      // seen here or finds running_ set and writes to the pipe.
      std::lock_guard lk(mu_);
      if (quitEarly_) {
        // Quit before Run: nothing was shown, nothing to start or stop.
        gWakeFd.store(-1);
        return {};
      }
      running_ = true;
    }
    // The handlers go in once gWakeFd is set. A signal during Start or startup leaves its byte in
    // the pipe, and WaitForWake then returns at once.
    struct sigaction sa{}, oldInt{}, oldTerm{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);

    Status st = bridge_->Start();
    if (st) {
      Context ctx = Context::WithCancel(Context::Background());
      // Runs only after the bridge is serving; if Start fails, neither startup nor shutdown is
      // called.
      if (opts_.startup) opts_.startup(*this, ctx);

      // The address with its token opens the page, once; the log keeps it
      // without the token.
      std::FILE* out = opts_.out != nullptr ? opts_.out : stdout;
      std::fprintf(out, "Tandemoor is running in browser mode. Open %s\n",
                   bridge_->LaunchURL().c_str());
      // Output to a pipe or file is fully buffered, so without the flush the address could stay
      // unseen while Run waits.
      std::fflush(out);
      Logf("shell: browser mode on %s/ (the address with its token is on standard output)",
           bridge_->Origin().c_str());

      WaitForWake();
      Logf("shell: closing");
      // Stop serving first: running calls finish and the page's event
      // stream ends before the application shuts down under it.
      bridge_->Stop();
      if (opts_.shutdown) opts_.shutdown();
      ctx.Cancel();
    } else {
      st = Fail("shell", st.error());
    }

    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    gWakeFd.store(-1);
    {
      std::lock_guard lk(mu_);
      running_ = false;
    }
    return st;
  }

  void Emit(std::string_view name, const nlohmann::ordered_json& value) override {
    bridge_->Emit(name, value);
  }

  Result<std::string> OpenFileDialog(const FileDialogOptions&) override {
    return Fail("no native file dialog in browser mode");
  }

  void Quit() override {
    std::lock_guard lk(mu_);
    if (!running_) {
      quitEarly_ = true;
      return;
    }
    char b = 'q';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }

 private:
  // Blocks without a timeout. An interrupted poll is retried; one read takes up to 16 bytes, so
  // several wake-ups count as one. Any other poll error also returns, which closes the shell.
  void WaitForWake() {
    while (true) {
      pollfd p{wake_[0], POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        char buf[16];
        if (::read(wake_[0], buf, sizeof buf) > 0) return;
        if (errno == EAGAIN || errno == EINTR) continue;
      }
      return;
    }
  }

  ShellOptions opts_;
  std::unique_ptr<BridgeServer> bridge_;
  std::atomic<bool> ran_{false};
  int wake_[2] = {-1, -1};
  // Guards running_ and quitEarly_.
  std::mutex mu_;
  bool running_ = false;
  bool quitEarly_ = false;
};

}  // namespace

std::string StagingDir(const std::string& dataDir) { return dataDir + "/staging"; }

// Fields not set here, such as the limits and timeouts, keep their BridgeOptions defaults.
BridgeOptions BridgeOptionsFor(const ShellOptions& opts, std::string stagingDir) {
  BridgeOptions b;
  b.assets = opts.assets;
  b.operations = opts.operations;
  b.catchHandler = opts.catchHandler;
  b.stagingDir = std::move(stagingDir);
  return b;
}

std::unique_ptr<Shell> NewBrowserShell(ShellOptions opts) {
  return std::make_unique<BrowserShell>(std::move(opts));
}

// A non-empty TANDEMOOR_UI outranks the display variables: "browser" gives false even with
// DISPLAY=":0". Empty variables count as unset.
bool WindowWanted() {
  auto present = [](const char* var) {
    const char* v = std::getenv(var);
    return v != nullptr && *v != '\0';
  };
  const char* ui = std::getenv("TANDEMOOR_UI");
  if (ui != nullptr && *ui != '\0') return std::string(ui) == "window";
  return present("DISPLAY") || present("WAYLAND_DISPLAY");
}

Result<std::unique_ptr<Shell>> NewShell(ShellOptions opts) {
  const char* ui = std::getenv("TANDEMOOR_UI");
  std::string want = ui != nullptr ? ui : "";
  if (!want.empty() && want != "browser" && want != "window")
    return Fail(Strf("shell: TANDEMOOR_UI must be \"browser\" or \"window\", not %s", Quote(want).c_str()));
  if (!opts.windowShell) {
    if (want == "window") return Fail("shell: this build has no window shell");
    return NewBrowserShell(std::move(opts));
  }
  if (want == "window") {
    // Copied out first, because moving opts would also move the function being called.
    auto make = opts.windowShell;
    return make(std::move(opts));
  }
  if (want.empty() && WindowWanted()) {
    // opts is not moved here: if the window shell fails, the fallback below still needs it. An
    // explicit "window" has no such fallback and returns the error.
    auto shell = opts.windowShell(opts);
    if (shell) return shell;
    Logf("%s; using browser mode", shell.error().c_str());
  }
  return NewBrowserShell(std::move(opts));
}

}  // namespace tandemoor
