// The process entry: settles the data directory and the log, builds the
// application and the page's operations, and runs the shell until the
// window closes (or, in browser mode, until SIGINT or SIGTERM).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/shell_hooks.h"
#include "base/log.h"
#include "base/private_dir.h"
#include "base/sys.h"
#include "base/text.h"
#include "shell/file_tree.h"
#include "shell/operations.h"
#include "shell/shell.h"
#ifdef TANDEMOOR_HAVE_WINDOW
#include "window/gtk_shell.h"
#endif

using namespace tandemoor;

namespace {

#ifndef TANDEMOOR_HAVE_WINDOW
// This program has no window; the window lives in tandemoor-window beside
// it, which carries GTK and WebKitGTK. When the run asks for the window the
// process becomes that program (same process id, same environment), so
// browser-mode runs never load those libraries. Returns only when there is
// nothing to hand over to: then this program goes on in browser mode (or
// fails, when the window was asked for by name).
void handOverToWindow(char** argv) {
  if (!WindowWanted()) return;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::string window = (self.parent_path() / "tandemoor-window").string();
  if (::access(window.c_str(), X_OK) != 0) return;
  argv[0] = window.data();
  ::execv(window.c_str(), argv);
}
#endif

constexpr const char* kUsage =
    "usage: tandemoor [--help | --version]\n"
    "\n"
    "Chat, send files and watch together with friends on a tailnet. Started\n"
    "without arguments, it opens its window (or, in browser mode, prints the\n"
    "address of its page) and joins the tailnet.\n"
    "\n"
    "options:\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "environment:\n"
    "  TANDEMOOR_DIR           data folder (database, received files, log)\n"
    "  TANDEMOOR_HOSTNAME      this node's name on a local tailnet\n"
    "  TANDEMOOR_AUTHKEY       invite key for the first start\n"
    "  TANDEMOOR_UI            \"browser\" or \"window\"\n"
    "  TANDEMOOR_CONTROL_URL   which tailnet to join (\"local\", file:///dir, https://...)\n"
    "  TANDEMOOR_TAILNET       \"local\" or \"tailscaled\"\n"
    "\n"
    "The README tells the rest.\n";

// handleArguments answers the exit status of a run that only prints
// (help, version, a mistake), or -1 for a run that starts the program.
// It comes before anything else: such a run makes no folder and starts
// no node.
int handleArguments(int argc, char** argv) {
  if (argc <= 1) return -1;
  std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && (arg == "--version" || arg == "-V")) {
    std::printf("tandemoor %s\n", TANDEMOOR_VERSION);
    return 0;
  }
  // One option at a time: the first word that is not one, or the second.
  bool known = arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V";
  std::string_view bad = known ? std::string_view(argv[2]) : arg;
  std::fprintf(stderr, "tandemoor: unexpected argument %s (tandemoor --help says what it takes)\n", Quote(bad).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (int done = handleArguments(argc, argv); done >= 0) return done;
#ifndef TANDEMOOR_HAVE_WINDOW
  handOverToWindow(argv);
#else
  (void)argv;
#endif
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every peer connection, pending greeting and incoming file holds a
  // descriptor; the usual soft limit of 1,024 is soon reached, the hard one
  // is what this user may really use.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  std::string dataDir = ResolveDataDir();
  (void)MakeDirs(dataDir, 0700);  // a failure shows in the check below
  // A data folder that another user owns or may write to could hold links
  // to this user's files in place of the log, the database and received
  // files: nothing is written there, not even the log.
  if (auto ok = CheckPrivateDir(dataDir); !ok) {
    std::fprintf(stderr, "tandemoor: refusing the data folder: %s\n", ok.error().c_str());
    return 1;
  }
  (void)SetLogFile(dataDir + "/tandemoor.log");

  const char* rawHost = std::getenv("TANDEMOOR_HOSTNAME");
  Logf("main: starting (hostname=%s, dir=%s)", Quote(rawHost ? rawHost : "").c_str(), Quote(dataDir).c_str());

  auto dist = FileTree::Embedded().Sub("frontend/dist");
  if (!dist) {
    Logf("main: fatal: distFS sub frontend/dist: %s", dist.error().c_str());
    return 1;
  }
  if (auto entries = dist->ReadDir("."); entries) {
    Logf("main: distFS root entries: %s", FormatList(*entries).c_str());
  } else {
    Logf("main: distFS root read err: %s", entries.error().c_str());
  }

  auto app = std::make_unique<App>(AppOptions{.dataDir = dataDir});
  auto ops = std::make_shared<Operations>();
  app->RegisterOperations(*ops);

  ShellOptions so;
  so.dataDir = dataDir;
  so.assets = *dist;
  so.operations = ops;
  so.catchHandler = [a = app.get()](const CatchRequest& req) { return a->catchHandler(req); };
  so.startup = [a = app.get()](Shell& shell, const Context& ctx) { a->startup(ctx, ShellHooks::For(shell)); };
  so.shutdown = [a = app.get()] { a->shutdown(); };
#ifdef TANDEMOOR_HAVE_WINDOW
  so.windowShell = NewWindowShell;
#endif

  std::string err = "<nil>";
  auto shell = NewShell(so);
  const char* ui = std::getenv("TANDEMOOR_UI");
  if (!shell && ui != nullptr && std::string(ui) == "window") {
    // A build without the window shell runs in browser mode instead.
    Logf("main: %s; using browser mode", shell.error().c_str());
    shell = NewBrowserShell(std::move(so));
  }
  if (!shell) {
    err = shell.error().text();
  } else if (auto st = (*shell)->Run(); !st) {
    err = st.error().text();
  }
  Logf("main: window shell returned: %s, exiting", err.c_str());
  // Shut-down has run; the remaining tasks end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
