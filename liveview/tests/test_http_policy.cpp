// The live view's HTTP and upgrade policy, decided without a socket: listening addresses (loopback,
// wildcard) and the addresses shown for them, the Host and Origin checks on every kind of address,
// subprotocols, allowed origins and hosts, the page files and the connections still sending
// their request headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "http_policy.h"

namespace {

using blocksupport::liveview::ListenAddress;
using blocksupport::liveview::UpgradePolicy;

TEST(LiveViewPolicy, ListeningAddressesAndLoopbackAreParsedOnce) {
  struct Row {
    const char* literal;
    bool valid, ipv6, loopback, wildcard = false, link_local = false;
  };
  const Row rows[] = {
      {"127.0.0.1", true, false, true},
      {"127.1.2.3", true, false, true},
      {"127.255.255.255", true, false, true},
      {"126.255.255.255", true, false, false},
      {"128.0.0.1", true, false, false},
      {"0.0.0.0", true, false, false, true},
      {"0.0.0.1", true, false, false},
      {"192.168.1.10", true, false, false},
      {"::1", true, true, true},
      {"0:0:0:0:0:0:0:1", true, true, true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true, true, true},
      {"::ffff:127.0.0.1", true, true, true},
      {"::ffff:127.9.8.7", true, true, true},
      {"::ffff:10.0.0.1", true, true, false},
      {"::", true, true, false, true},
      {"0:0:0:0:0:0:0:0", true, true, false, true},
      {"::ffff:0.0.0.0", true, true, false},
      {"fe80::1", true, true, false, false, true},
      {"febf::1", true, true, false, false, true},
      {"fec0::1", true, true, false},
      {"2001:db8::7", true, true, false},
      {"localhost", false, false, false},
      {"1.2.3", false, false, false},
      {"[::1]", false, false, false},
      {"127.0.0.1 ", false, false, false},
      {"", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.literal);
    const auto address = ListenAddress::parse(row.literal);
    ASSERT_EQ(address.has_value(), row.valid);
    if (!address) continue;
    EXPECT_EQ(address->ipv6, row.ipv6);
    EXPECT_EQ(address->loopback, row.loopback);
    EXPECT_EQ(address->wildcard, row.wildcard);
    EXPECT_EQ(address->link_local, row.link_local);
    EXPECT_EQ(address->shown(), row.ipv6 ? "[" + std::string(row.literal) + "]" : row.literal);
  }
}

// An upgrade to this live view, from a client that sends `host` and `origin`.
unsigned int upgrade(const UpgradePolicy& policy, const std::string& host,
                     const std::string& origin = "") {
  return policy.check("/ws", "foxglove.websocket.v1", host, origin, 0);
}

TEST(LiveViewPolicy, OnLoopbackOnlyLoopbackHostsOfThisPortMayUpgrade) {
  // Every spelling of loopback the live view may listen on; a name that resolves to loopback
  // elsewhere (DNS rebinding) is refused on all of them.
  for (const char* listening :
       {"127.0.0.1", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(listening);
    const UpgradePolicy policy(*ListenAddress::parse(listening), 8420, {}, {}, 8);
    struct Row {
      const char* host;
      unsigned int status;
    };
    const Row rows[] = {
        {"127.0.0.1:8420", 0},
        {"127.1.2.3:8420", 0},
        {"localhost:8420", 0},
        {"[::1]:8420", 0},
        {"[0:0:0:0:0:0:0:1]:8420", 0},
        {"[::ffff:127.0.0.1]:8420", 0},
        {"evil.example:8420", 403},
        {"localhost.evil.example:8420", 403},
        {"127.0.0.1.evil.example:8420", 403},
        {"10.0.0.1:8420", 403},
        {"[::ffff:10.0.0.1]:8420", 403},
        {"127.0.0.1:8421", 403},
        {"127.0.0.1:08420x", 403},
        {"127.0.0.1", 403},
        {"::1:8420", 403},
        {"[127.0.0.1]:8420", 403},
        {"[::1:8420", 403},
        {"", 403},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.host);
      EXPECT_EQ(upgrade(policy, row.host), row.status);
    }
  }
  // A name listed in BLOCKSUPPORT_LIVE_VIEW_HOSTS (one in /etc/hosts, say), with this port.
  const UpgradePolicy listed(*ListenAddress::parse("127.0.0.1"), 8420, {}, {"device.local"}, 8);
  EXPECT_EQ(upgrade(listed, "device.local:8420"), 0u);
  EXPECT_EQ(upgrade(listed, "device.local:8421"), 403u);
  EXPECT_EQ(upgrade(listed, "device.local"), 403u);
  EXPECT_EQ(upgrade(listed, "evil.example:8420"), 403u);
}

TEST(LiveViewPolicy, OnOtherAddressesOnlyNamesThatCannotBeReboundMayConnect) {
  // Another machine reaches a wildcard (or any other) address by an address literal or a name
  // listed on purpose; a name that another web page controls, pointed at this machine, is
  // refused, and so its page's Origin never counts as this live view's own.
  for (const char* listening : {"0.0.0.0", "::", "192.168.1.10", "2001:db8::1"}) {
    SCOPED_TRACE(listening);
    const UpgradePolicy policy(*ListenAddress::parse(listening), 8420, {"https://app.example"},
                               {"device.local", "lab-pc"}, 8);
    struct Row {
      const char* host;
      const char* origin;
      unsigned int status;
    };
    const Row rows[] = {
        {"evil.com:8420", "http://evil.com:8420", 403},  // DNS rebinding
        {"evil.com:8420", "", 403},
        {"evil.com", "", 403},
        {"device.local:8420", "", 0},
        {"device.local:8420", "http://device.local:8420", 0},
        {"device.local", "", 0},
        {"device.local:9000", "", 0},  // through a port forward
        {"lab-pc:8420", "", 0},
        {"device.local.evil.com:8420", "", 403},
        {"sub.device.local:8420", "", 403},
        {"DEVICE.LOCAL:8420", "", 403},  // browsers send host names in lower case
        {"localhost:8420", "http://localhost:8420", 0},
        {"localhost", "", 0},
        {"127.0.0.1:8420", "", 0},
        {"192.168.1.10:8420", "http://192.168.1.10:8420", 0},
        {"192.168.1.10:8420", "http://evil.com:8420", 403},
        {"192.168.1.10:8420", "http://192.168.1.10:9000", 403},
        {"192.168.1.10:8420", "https://app.example", 0},
        {"10.1.2.3", "", 0},
        {"[::1]:8420", "", 0},
        {"[2001:db8::7]:8420", "http://[2001:db8::7]:8420", 0},
        {"[2001:db8::7]", "", 0},
        {"2001:db8::7:8420", "", 403},
        {"2001:db8::7", "", 403},
        {"[10.1.2.3]:8420", "", 403},
        {"[2001:db8::7", "", 403},
        {"10.1.2.3:99999", "", 403},
        {"10.1.2.3:", "", 403},
        {"1.2.3:8420", "", 403},
        {":8420", "", 403},
        {"", "", 403},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.host) + " " + row.origin);
      EXPECT_EQ(upgrade(policy, row.host, row.origin), row.status);
      if (*row.origin == '\0') {
        EXPECT_EQ(policy.host_allowed(row.host), row.status == 0);
      }
    }
  }
}

TEST(LiveViewPolicy, AllowedHostsMustBeHostNames) {
  std::vector<std::string> refused;
  const auto hosts = blocksupport::liveview::parse_hosts(
      " device.local ,lab-pc,,192.168.1.10,[::1],Device.Local,*,evil.com:80,a b,http://x",
      &refused);
  EXPECT_EQ(hosts, (std::vector<std::string>{"device.local", "lab-pc", "192.168.1.10"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"[::1]", "Device.Local", "*", "evil.com:80", "a b",
                                               "http://x"}));
}

TEST(LiveViewPolicy, TheAddressesShownAreOnesAnotherMachineCanUse) {
  std::vector<ListenAddress> interfaces;
  for (const char* literal :
       {"127.0.0.1", "192.168.1.10", "::1", "fe80::1", "2001:db8::7", "10.0.0.5", "192.168.1.10"}) {
    interfaces.push_back(*ListenAddress::parse(literal));
  }
  struct Row {
    const char* listening;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {"0.0.0.0", {"192.168.1.10", "10.0.0.5"}},
      {"::", {"192.168.1.10", "[2001:db8::7]", "10.0.0.5"}},
      {"127.0.0.1", {"127.0.0.1"}},
      {"192.168.1.10", {"192.168.1.10"}},
      {"::1", {"[::1]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listening);
    EXPECT_EQ(blocksupport::liveview::reachable_addresses(*ListenAddress::parse(row.listening),
                                                          interfaces),
              row.shown);
  }
  // A host whose only interface is loopback has no address to show for a wildcard.
  EXPECT_TRUE(blocksupport::liveview::reachable_addresses(*ListenAddress::parse("0.0.0.0"),
                                                          {*ListenAddress::parse("127.0.0.1")})
                  .empty());
  // This host's own interfaces are parsed (its loopback at least is up).
  const std::vector<ListenAddress> own = blocksupport::liveview::interface_addresses();
  EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const ListenAddress& address) {
    return address.loopback && !address.ipv6;
  }));
}

TEST(LiveViewPolicy, ThePendingConnectionLetGoIsTheOldest) {
  using Id = blocksupport::liveview::PendingConnections::Id;
  std::set<Id> arrived;  // connections whose whole request head is waiting to be read
  const auto has_arrived = [&arrived](Id id) { return arrived.count(id) != 0; };
  blocksupport::liveview::PendingConnections pending(3);
  EXPECT_EQ(pending.add(1, has_arrived), std::nullopt);
  EXPECT_EQ(pending.add(2, has_arrived), std::nullopt);
  EXPECT_EQ(pending.add(3, has_arrived), std::nullopt);
  // Beyond the bound the oldest goes, never the newcomer.
  EXPECT_EQ(pending.add(4, has_arrived), std::optional<Id>(1));
  EXPECT_EQ(pending.size(), 3u);
  // One that finished its headers leaves room.
  pending.remove(3);
  pending.remove(99);
  EXPECT_EQ(pending.add(5, has_arrived), std::nullopt);
  // Idle again after a request: counted once, as the newest, so the next to go are 4, 5, then 2.
  EXPECT_EQ(pending.add(2, has_arrived), std::nullopt);
  EXPECT_EQ(pending.add(6, has_arrived), std::optional<Id>(4));
  EXPECT_EQ(pending.add(7, has_arrived), std::optional<Id>(5));
  EXPECT_EQ(pending.add(8, has_arrived), std::optional<Id>(2));
  EXPECT_EQ(pending.size(), 3u);
  // A real client whose request has arrived, not read yet, is never let go, however many slow
  // ones come after it: it only leaves the count, and the oldest slow one goes instead.
  arrived = {6, 7};
  EXPECT_EQ(pending.add(9, has_arrived), std::nullopt);   // 6 leaves the count
  EXPECT_EQ(pending.add(10, has_arrived), std::nullopt);  // 7 too
  EXPECT_EQ(pending.add(11, has_arrived), std::optional<Id>(8));
  EXPECT_EQ(pending.size(), 3u);
  // With room for one, the newcomer still stays.
  blocksupport::liveview::PendingConnections single(1);
  EXPECT_EQ(single.add(1, has_arrived), std::nullopt);
  EXPECT_EQ(single.add(2, has_arrived), std::optional<Id>(1));
}

TEST(LiveViewPolicy, AWholeRequestHeadEndsWithAnEmptyLine) {
  EXPECT_TRUE(blocksupport::liveview::headers_complete("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(blocksupport::liveview::headers_complete("GET / HTTP/1.1\r\n\r\nbody"));
  EXPECT_FALSE(blocksupport::liveview::headers_complete("GET / HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_FALSE(blocksupport::liveview::headers_complete("GET / HTTP/1.1\n\n"));
  EXPECT_FALSE(blocksupport::liveview::headers_complete(""));
}

TEST(LiveViewPolicy, ForeignOriginsAreRefusedUnlessListed) {
  const UpgradePolicy plain(*ListenAddress::parse("127.0.0.1"), 8420, {}, {}, 8);
  const UpgradePolicy listed(*ListenAddress::parse("127.0.0.1"), 8420,
                             {"https://app.example", "http://localhost:8080"}, {}, 8);
  struct Row {
    const char* origin;
    unsigned int plain, listed;
  };
  const Row rows[] = {
      {"", 0, 0},                       // not a browser
      {"http://127.0.0.1:8420", 0, 0},  // this live view's own page
      {"https://app.example", 403, 0},
      {"http://localhost:8080", 403, 0},
      {"http://app.example", 403, 403},       // another scheme
      {"https://app.example:443", 403, 403},  // matched exactly
      {"https://app.example.evil", 403, 403},
      {"https://evil.app.example", 403, 403},
      {"https://app.example/", 403, 403},
      {"http://localhost:8081", 403, 403},
      {"null", 403, 403},
      {"http://127.0.0.1:8421", 403, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin);
    EXPECT_EQ(upgrade(plain, "127.0.0.1:8420", row.origin), row.plain);
    EXPECT_EQ(upgrade(listed, "127.0.0.1:8420", row.origin), row.listed);
  }
  // A listed origin does not lift the Host check.
  EXPECT_EQ(upgrade(listed, "evil.example:8420", "https://app.example"), 403u);
}

TEST(LiveViewPolicy, PathSubprotocolAndClientLimit) {
  const UpgradePolicy policy(*ListenAddress::parse("127.0.0.1"), 8420, {}, {}, 2);
  const std::string host = "127.0.0.1:8420";
  EXPECT_EQ(policy.check("/ws", "foxglove.sdk.v1", host, "", 1), 0u);
  EXPECT_EQ(policy.check("/other", "foxglove.sdk.v1", host, "", 0), 404u);
  EXPECT_EQ(policy.check("/ws/", "foxglove.sdk.v1", host, "", 0), 404u);
  EXPECT_EQ(policy.check("/ws", "", host, "", 0), 400u);
  EXPECT_EQ(policy.check("/ws", "foxglove.websocket.v2", host, "", 0), 400u);
  EXPECT_EQ(policy.check("/ws", "foxglove.sdk.v1", host, "", 2), 503u);
}

TEST(LiveViewPolicy, TheSubprotocolAnsweredIsTheFirstTheClientOffersThatIsServed) {
  struct Row {
    const char* offered;
    std::optional<std::string> chosen;
  };
  const Row rows[] = {
      {"foxglove.sdk.v1", "foxglove.sdk.v1"},
      {"foxglove.websocket.v1", "foxglove.websocket.v1"},
      {"foxglove.sdk.v1, foxglove.websocket.v1", "foxglove.sdk.v1"},
      {"foxglove.websocket.v1,foxglove.sdk.v1", "foxglove.websocket.v1"},
      {"x, \tfoxglove.websocket.v1 ", "foxglove.websocket.v1"},
      {"FOXGLOVE.SDK.V1", std::nullopt},
      {"foxglove.sdk.v1x", std::nullopt},
      {"", std::nullopt},
      {",,", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offered);
    EXPECT_EQ(blocksupport::liveview::choose_subprotocol(row.offered), row.chosen);
  }
}

TEST(LiveViewPolicy, AllowedOriginsMustBeExactOrigins) {
  std::vector<std::string> refused;
  const auto origins = blocksupport::liveview::parse_origins(
      " https://app.example , http://localhost:8080,https://[::1]:9000,,https://app.example/,*,"
      "null,ftp://files.example,https://,https://h:99999,https://App.Example,https://a b",
      &refused);
  EXPECT_EQ(origins, (std::vector<std::string>{"https://app.example", "http://localhost:8080",
                                               "https://[::1]:9000"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"https://app.example/", "*", "null",
                                               "ftp://files.example", "https://", "https://h:99999",
                                               "https://App.Example", "https://a b"}));
}

TEST(LiveViewPolicy, OnlyThePageFilesAreServed) {
  for (const char* path : {"/", "/index.html", "/live_view.js", "/cdr_reader.js",
                           "/cdr_reader-LICENSES.txt", "/uPlot.iife.min.js"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(blocksupport::liveview::page_file(path), nullptr);
  }
  for (const char* path : {"/ws", "", "/cdr_reader.entry.js", "/bundle_licenses.cjs",
                           "/../index.html", "//index.html", "/index.html?x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(blocksupport::liveview::page_file(path), nullptr);
  }
  EXPECT_STREQ(blocksupport::liveview::page_file("/")->file, "index.html");
}

}  // namespace
