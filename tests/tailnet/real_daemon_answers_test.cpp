// The daemon's own answers, captured from a real tailscaled 1.98.10 logged
// in to Headscale 0.29.2 (base domain "tailtest.example"), as the
// real-daemon suite (tests/netns) runs them: before login, alone on the
// tailnet, with one peer, and a who-is. The client must read them as they
// are: "Peer" null without peers, a "Self" without a name before login, the
// MagicDNS names with their final dot, prefixes as who-is addresses.
#include <gtest/gtest.h>

#include <string>

#include "tailnet/localapi.h"

namespace tandemoor {
namespace {

// Adjacent raw literals are joined with nothing between them, and the cuts fall anywhere, even
// inside a key: `"Tailscal` and `eIPs":null` meet as `"TailscaleIPs":null`. A space or line break
// put inside a piece would become part of the JSON, so edit across the seams with care. In this
// capture Self is an object with a HostName but an empty DNSName, and the address lists,
// CurrentTailnet, Peer and User are all null rather than empty.
const std::string kNeedsLogin =
    R"json({"Version":"1.98.10-ERR-BuildInfo","TUN":true,"BackendState":"NeedsLogin","AuthURL":"","Tailscal)json"
    R"json(eIPs":null,"Self":{"ID":"","PublicKey":"nodekey:000000000000000000000000000000000000000000000000)json"
    R"json(0000000000000000","HostName":"desk","DNSName":"","OS":"linux","UserID":0,"TailscaleIPs":null,"Addr)json"
    R"json(s":[],"CurAddr":"","Relay":"","PeerRelay":"","RxBytes":0,"TxBytes":0,"Created":"0001-01-01T00:00)json"
    R"json(:00Z","LastWrite":"0001-01-01T00:00:00Z","LastSeen":"0001-01-01T00:00:00Z","LastHandshake":"0001)json"
    R"json(-01-01T00:00:00Z","Online":false,"ExitNode":false,"ExitNodeOption":false,"Active":false,"PeerAPI)json"
    R"json(URL":null,"TaildropTarget":0,"NoFileSharingReason":"","InNetworkMap":false,"InMagicSock":false,")json"
    R"json(InEngine":false},"Health":["Tailscale is stopped."],"MagicDNSSuffix":"","CurrentTailnet":null,"C)json"
    R"json(ertDomains":null,"Peer":null,"User":null,"ClientVersion":null})json";

// Running but still with "Peer" null, so a null peer map can't be read as a sign that login is
// missing. Self now has its name with a final dot and two addresses, IPv4 first, while
// MagicDNSSuffix is written without the dot. Keys that the answer before login lacks, such as
// HaveNodeKey, AllowedIPs and CapMap, appear here, so the parser has to cope with both sets.
const std::string kRunningAlone =
    R"json({"Version":"1.98.10-ERR-BuildInfo","TUN":true,"BackendState":"Running","HaveNodeKey":true,"AuthU)json"
    R"json(RL":"","TailscaleIPs":["100.64.0.1","fd7a:115c:a1e0::1"],"Self":{"ID":"1","PublicKey":"nodekey:b)json"
    R"json(9afc8ca9d11411b6c39a9852fdf00188b4262857d77fa582e99322932bcf94c","HostName":"alice","DNSName":"a)json"
    R"json(lice.tailtest.example.","OS":"linux","UserID":1,"TailscaleIPs":["100.64.0.1","fd7a:115c:a1e0::1")json"
    R"json(],"AllowedIPs":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],"Addrs":["10.204.0.1:41641"],"CurAddr":)json"
    R"json("","Relay":"test","PeerRelay":"","RxBytes":0,"TxBytes":0,"Created":"2027-01-05T06:14:43.10922567)json"
    R"json(Z","LastWrite":"0001-01-01T00:00:00Z","LastSeen":"0001-01-01T00:00:00Z","LastHandshake":"0001-01)json"
    R"json(-01T00:00:00Z","Online":true,"ExitNode":false,"ExitNodeOption":false,"Active":false,"PeerAPIURL")json"
    R"json(:["http://100.64.0.1:58436","http://[fd7a:115c:a1e0::1]:59780"],"TaildropTarget":0,"NoFileSharin)json"
    R"json(gReason":"","Capabilities":["HTTPS://TAILSCALE.COM/s/DEPRECATED-NODE-CAPS#see-https://github.com)json"
    R"json(/tailscale/tailscale/issues/11508","default-auto-update","https://tailscale.com/cap/file-sharing)json"
    R"json(","https://tailscale.com/cap/is-admin","https://tailscale.com/cap/ssh"],"CapMap":{"default-auto-)json"
    R"json(update":[false],"https://tailscale.com/cap/file-sharing":[],"https://tailscale.com/cap/is-admin")json"
    R"json(:[],"https://tailscale.com/cap/ssh":[]},"InNetworkMap":true,"InMagicSock":false,"InEngine":false)json"
    R"json(},"Health":[],"MagicDNSSuffix":"tailtest.example","CurrentTailnet":{"Name":"10.204.0.1","MagicDN)json"
    R"json(SSuffix":"tailtest.example","MagicDNSEnabled":true},"CertDomains":null,"Peer":null,"User":{"1":{)json"
    R"json("ID":1,"LoginName":"tester","DisplayName":"tester"}},"ClientVersion":null})json";

// Self is the same node as in kRunningAlone; what differs is "Peer", now an object keyed by node
// key whose single value repeats that key as PublicKey. The peer's own "Addrs" is null where Self
// has an array. With just one entry, the order in which the map is walked can't affect the
// expected peer list.
const std::string kRunningWithPeer =
    R"json({"Version":"1.98.10-ERR-BuildInfo","TUN":true,"BackendState":"Running","HaveNodeKey":true,"AuthU)json"
    R"json(RL":"","TailscaleIPs":["100.64.0.1","fd7a:115c:a1e0::1"],"Self":{"ID":"1","PublicKey":"nodekey:b)json"
    R"json(9afc8ca9d11411b6c39a9852fdf00188b4262857d77fa582e99322932bcf94c","HostName":"alice","DNSName":"a)json"
    R"json(lice.tailtest.example.","OS":"linux","UserID":1,"TailscaleIPs":["100.64.0.1","fd7a:115c:a1e0::1")json"
    R"json(],"AllowedIPs":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],"Addrs":["10.204.0.1:41641"],"CurAddr":)json"
    R"json("","Relay":"test","PeerRelay":"","RxBytes":0,"TxBytes":0,"Created":"2027-01-05T06:14:43.10922567)json"
    R"json(Z","LastWrite":"0001-01-01T00:00:00Z","LastSeen":"0001-01-01T00:00:00Z","LastHandshake":"0001-01)json"
    R"json(-01T00:00:00Z","Online":true,"ExitNode":false,"ExitNodeOption":false,"Active":false,"PeerAPIURL")json"
    R"json(:["http://100.64.0.1:58436","http://[fd7a:115c:a1e0::1]:59780"],"TaildropTarget":0,"NoFileSharin)json"
    R"json(gReason":"","Capabilities":["HTTPS://TAILSCALE.COM/s/DEPRECATED-NODE-CAPS#see-https://github.com)json"
    R"json(/tailscale/tailscale/issues/11508","default-auto-update","https://tailscale.com/cap/file-sharing)json"
    R"json(","https://tailscale.com/cap/is-admin","https://tailscale.com/cap/ssh"],"CapMap":{"default-auto-)json"
    R"json(update":[false],"https://tailscale.com/cap/file-sharing":[],"https://tailscale.com/cap/is-admin")json"
    R"json(:[],"https://tailscale.com/cap/ssh":[]},"InNetworkMap":true,"InMagicSock":false,"InEngine":false)json"
    R"json(},"Health":[],"MagicDNSSuffix":"tailtest.example","CurrentTailnet":{"Name":"10.204.0.1","MagicDN)json"
    R"json(SSuffix":"tailtest.example","MagicDNSEnabled":true},"CertDomains":null,"Peer":{"nodekey:32139bf3)json"
    R"json(03c6130538b2285954e9beee17491e8870a64aa4dff882050e8a2826":{"ID":"2","PublicKey":"nodekey:32139bf)json"
    R"json(303c6130538b2285954e9beee17491e8870a64aa4dff882050e8a2826","HostName":"bob","DNSName":"bob.tailt)json"
    R"json(est.example.","OS":"linux","UserID":1,"TailscaleIPs":["100.64.0.2","fd7a:115c:a1e0::2"],"Allowed)json"
    R"json(IPs":["100.64.0.2/32","fd7a:115c:a1e0::2/128"],"Addrs":null,"CurAddr":"","Relay":"test","PeerRel)json"
    R"json(ay":"","RxBytes":0,"TxBytes":0,"Created":"2027-01-05T06:14:44.847165873Z","LastWrite":"0001-01-0)json"
    R"json(1T00:00:00Z","LastSeen":"0001-01-01T00:00:00Z","LastHandshake":"0001-01-01T00:00:00Z","Online":t)json"
    R"json(rue,"ExitNode":false,"ExitNodeOption":false,"Active":false,"PeerAPIURL":["http://100.64.0.2:4659)json"
    R"json(0","http://[fd7a:115c:a1e0::2]:47166"],"TaildropTarget":1,"NoFileSharingReason":"","InNetworkMap)json"
    R"json(":true,"InMagicSock":true,"InEngine":false}},"User":{"1":{"ID":1,"LoginName":"tester","DisplayNa)json"
    R"json(me":"tester"}},"ClientVersion":null})json";

// The same node as the peer in kRunningWithPeer, with the same node key. Here the full name sits
// in Node.Name, not DNSName; Hostinfo.Hostname and ComputedName hold the bare "bob", so reading
// either of those instead would lose the domain.
const std::string kWhoIsBob =
    R"json({"Node":{"ID":2,"StableID":"2","Name":"bob.tailtest.example.","User":1,"Key":"nodekey:32139bf303)json"
    R"json(c6130538b2285954e9beee17491e8870a64aa4dff882050e8a2826","Machine":"mkey:29da3685aea79a8b856f0a89)json"
    R"json(4e2274c94823c45606efd50612bc23ca0890eb1c","DiscoKey":"discokey:cdc9d49c38647783fd0a21d17f2a578b0)json"
    R"json(b0f71d8e2bfa0cd94a94ac99b805064","Addresses":["100.64.0.2/32","fd7a:115c:a1e0::2/128"],"AllowedI)json"
    R"json(Ps":["100.64.0.2/32","fd7a:115c:a1e0::2/128"],"Endpoints":["10.204.0.2:41641"],"HomeDERP":999,"H)json"
    R"json(ostinfo":{"IPNVersion":"1.98.10-ERR-BuildInfo","BackendLogID":"b4b561d3bbc8144dbeac6686279cf1aaa)json"
    R"json(bb54062b8d4af0b49bd50ea2093fa74","OS":"linux","OSVersion":"7.3.0-fc-v793","Container":true,"Dist)json"
    R"json(ro":"debian","DistroVersion":"12.11","DistroCodeName":"bookworm","Desktop":false,"Hostname":"bob)json"
    R"json(","NoLogsNoSupport":true,"Machine":"x86_64","GoArch":"amd64","GoArchVar":"v1","GoVersion":"go1.2)json"
    R"json(6.8","Services":[{"Proto":"peerapi4","Port":46590},{"Proto":"peerapi6","Port":47166},{"Proto":"p)json"
    R"json(eerapi-dns-proxy","Port":1}],"NetInfo":{"WorkingIPv6":false,"OSHasIPv6":true,"WorkingUDP":true,")json"
    R"json(WorkingICMPv4":false,"UPnP":false,"PMP":false,"PCP":false,"PreferredDERP":999,"DERPLatency":{"99)json"
    R"json(9-v4":0.000244955},"FirewallMode":"nft-forced"},"Userspace":false,"UserspaceRouter":false,"AppCo)json"
    R"json(nnector":false,"StateEncrypted":false},"Created":"2027-01-05T06:14:44.847165873Z","Cap":138,"Onl)json"
    R"json(ine":true,"MachineAuthorized":true,"ComputedName":"bob","ComputedNameWithHost":"bob"},"UserProfi)json"
    R"json(le":{"ID":1,"LoginName":"tester","DisplayName":"tester"},"CapMap":null})json";

// Runs each captured status through ParseLocalAPIStatus and compares the fields in a table, then
// looks closer at the one answer that has a peer. A failed ASSERT ends the whole test, so later
// rows don't run; a failed EXPECT lets the loop go on, and the label tells which row it was.
TEST(RealDaemonAnswers, StatusAsTheDaemonWritesIt) {
  struct Case {
    const char* label;
    // A reference, so a row must name a string that outlives the table, as the namespace-scope
    // captures do. A literal written here would bind to a temporary that is gone once the vector
    // has copied its rows.
    const std::string& body;
    const char* state;
    const char* selfDNS;
    // Just the count: 0 stands for the null list before login, 2 for one IPv4 and one IPv6
    // address.
    size_t selfIPs;
    std::vector<std::string> peerDNS;
  };
  const std::vector<Case> cases = {
      {"before login", kNeedsLogin, "NeedsLogin", "", 0, {}},
      {"alone", kRunningAlone, "Running", "alice.tailtest.example.", 2, {}},
      {"with a peer", kRunningWithPeer, "Running", "alice.tailtest.example.", 2, {"bob.tailtest.example."}},
  };
  for (const auto& c : cases) {
    auto st = ParseLocalAPIStatus(c.body);
    ASSERT_TRUE(st) << c.label << ": " << st.error().text();
    EXPECT_EQ(st->BackendState, c.state) << c.label;
    // Self must be present even before login, where only its name and addresses are empty; the
    // check also has to come before the dereferences below.
    ASSERT_TRUE(st->Self.has_value()) << c.label;
    EXPECT_EQ(st->Self->DNSName, c.selfDNS) << c.label;
    EXPECT_EQ(st->Self->TailscaleIPs.size(), c.selfIPs) << c.label;
    // Gathering the names first lets one comparison cover both count and content. For the first
    // two rows a null "Peer" must give an empty list, equal to `{}`; for the third, exactly one
    // name, dot included.
    std::vector<std::string> peers;
    for (const auto& p : st->Peers) peers.push_back(p.DNSName);
    EXPECT_EQ(peers, c.peerDNS) << c.label;
  }
  auto withPeer = ParseLocalAPIStatus(kRunningWithPeer);
  ASSERT_TRUE(withPeer);
  EXPECT_TRUE(withPeer->Peers[0].Online);
  // The peer's addresses keep the order of the JSON, IPv4 ahead of fd7a:115c:a1e0::2, and are
  // bare: the "/32" form is found in AllowedIPs, not in TailscaleIPs.
  EXPECT_EQ(withPeer->Peers[0].TailscaleIPs.front(), "100.64.0.2");
  // No final dot here, unlike the DNS names: "bob" + "." + "tailtest.example" + "." gives the
  // peer's DNSName.
  EXPECT_EQ(withPeer->MagicDNSSuffix, "tailtest.example");
}

// The parser hands back the name alone, exactly as written. Cutting it down to a node name is left
// to FirstLabel, tested below.
TEST(RealDaemonAnswers, WhoIsNamesTheNodeWithItsFinalDot) {
  auto name = ParseLocalAPIWhoIs(kWhoIsBob);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "bob.tailtest.example.");
}

// A node is the first label of its name, with the final dot (as the daemon
// writes it) or without (Headscale without a base domain, or a user's typing).
TEST(RealDaemonAnswers, NamesWithAndWithoutTheFinalDot) {
  // Input and expected label. The label ends at the first dot, so "bob.tailtest.example." and
  // "bob." both give "bob"; with no dot the whole input is the label, and an empty name gives an
  // empty label rather than an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bob.tailtest.example.", "bob"},
      {"bob.tailtest.example", "bob"},
      {"bob", "bob"},
      {"bob.", "bob"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FirstLabel(in), want) << in;
}

}  // namespace
}  // namespace tandemoor
