// tandemoor-tailnet: the administrator's tool of the local tailnet. Creates
// pre-auth keys, lists the nodes and registers nodes for outside programs.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "tailnet/local.h"

using namespace tandemoor;

namespace {

constexpr const char* kUsage =
    "usage: tandemoor-tailnet <command>\n"
    "\n"
    "Administers the local tailnet named by TANDEMOOR_CONTROL_URL\n"
    "(\"local\" or \"file:///dir\"; default: local, which is\n"
    "$XDG_RUNTIME_DIR/tandemoor-tailnet, else tandemoor/tailnet in\n"
    "$XDG_STATE_HOME or ~/.local/state).\n"
    "\n"
    "commands:\n"
    "  create-key [--reusable]  print a new pre-auth key (single-use unless --reusable)\n"
    "  nodes                    list the nodes: name, DNS name, address, online or offline\n"
    "  register NAME            register a node for an outside program and print its address\n"
    "                           (a name another node holds gets a suffix: NAME-1, ...)\n";

int usageError(const std::string& why) {
  std::fprintf(stderr, "tandemoor-tailnet: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

int fail(const Error& e) {
  std::fprintf(stderr, "tandemoor-tailnet: %s\n", e.c_str());
  return 1;
}

// Names are printed as they are unless they would break the line layout.
std::string field(const std::string& s) {
  // An empty name counts as not plain, so it is quoted and its column stays visible. The cast
  // matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative, pass the <
  // 0x20 test and force quoting.
  bool plain = !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
  });
  return plain ? s : Quote(s);
}

std::string joinIPs(const std::vector<std::string>& ips) {
  std::string out;
  // The comma goes before every address but the first, so two addresses a and b give "a,b". An
  // empty list becomes "-" to keep the column filled.
  for (const auto& ip : ips) out += (out.empty() ? "" : ",") + ip;
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("missing command");
  std::string_view cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Deferred in a lambda so that each command opens the tailnet only once its arguments are
  // accepted. TRY hands a failure to resolve the directory back to the caller, which reports it
  // the same way as a failed Open.
  auto open = []() -> Result<LocalControl> {
    auto dir = TRY(LocalControlDir(ResolveControlURL()));
    return LocalControl::Open(std::move(dir));
  };

  if (cmd == "create-key") {
    bool reusable = false;
    // Repeating --reusable is accepted and changes nothing.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--reusable") return usageError("create-key: unknown argument " + Quote(args[i]));
      reusable = true;
    }
    auto ctl = open();
    if (!ctl) return fail(ctl.error());
    auto key = ctl->CreateKey(reusable);
    if (!key) return fail(key.error());
    std::printf("%s\n", key->c_str());
    return 0;
  }

  if (cmd == "nodes") {
    if (args.size() != 1) return usageError("nodes takes no arguments");
    auto ctl = open();
    if (!ctl) return fail(ctl.error());
    auto nodes = ctl->Nodes();
    if (!nodes) return fail(nodes.error());
    // Tabs separate the columns, and field quotes any name that contains one. With no nodes,
    // nothing is printed and the status is still 0.
    for (const auto& n : *nodes)
      std::printf("%s\t%s\t%s\t%s\n", field(n.HostName).c_str(), field(n.DNSName).c_str(),
                  joinIPs(n.IPs).c_str(), n.Online ? "online" : "offline");
    return 0;
  }

  if (cmd == "register") {
    if (args.size() != 2 || args[1].empty()) return usageError("register needs exactly one NAME");
    auto ctl = open();
    if (!ctl) return fail(ctl.error());
    auto node = ctl->RegisterExternal(args[1]);
    if (!node) return fail(node.error());
    // A name another node holds is not taken over: the outside program gets
    // a name of its own, which it must then use in its greetings.
    if (node->HostName != args[1])
      std::fprintf(stderr, "tandemoor-tailnet: %s is taken; registered as %s\n", field(std::string(args[1])).c_str(),
                   field(node->HostName).c_str());
    // Only the address reaches stdout, even after a rename notice, so a calling script can capture
    // it directly.
    std::printf("%s\n", node->IPs.front().c_str());
    return 0;
  }

  return usageError("unknown command " + Quote(cmd));
}
