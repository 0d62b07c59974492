// The live view's HTTP and upgrade policy, decided without a socket: listening addresses and
// loopback, the Host and Origin checks, subprotocols, allowed origins and the page files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_policy.h"

namespace {

using LiveView::ListenAddress;
using LiveView::UpgradePolicy;

TEST(LiveViewPolicy, ListeningAddressesAndLoopbackAreParsedOnce) {
  struct Row {
    const char* literal;
    bool valid, ipv6, loopback;
  };
  const Row rows[] = {
      {"127.0.0.1", true, false, true},
      {"127.1.2.3", true, false, true},
      {"127.255.255.255", true, false, true},
      {"126.255.255.255", true, false, false},
      {"128.0.0.1", true, false, false},
      {"0.0.0.0", true, false, false},
      {"192.168.1.10", true, false, false},
      {"::1", true, true, true},
      {"0:0:0:0:0:0:0:1", true, true, true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true, true, true},
      {"::ffff:127.0.0.1", true, true, true},
      {"::ffff:127.9.8.7", true, true, true},
      {"::ffff:10.0.0.1", true, true, false},
      {"::", true, true, false},
      {"fe80::1", true, true, false},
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
    const UpgradePolicy policy(*ListenAddress::parse(listening), 8420, {}, 8);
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
  // An address set explicitly for other machines: any name may reach it.
  const UpgradePolicy wildcard(*ListenAddress::parse("0.0.0.0"), 8420, {}, 8);
  EXPECT_EQ(upgrade(wildcard, "device.local:8420"), 0u);
}

TEST(LiveViewPolicy, ForeignOriginsAreRefusedUnlessListed) {
  const UpgradePolicy plain(*ListenAddress::parse("127.0.0.1"), 8420, {}, 8);
  const UpgradePolicy listed(*ListenAddress::parse("127.0.0.1"), 8420,
                             {"https://app.example", "http://localhost:8080"}, 8);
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
  const UpgradePolicy policy(*ListenAddress::parse("127.0.0.1"), 8420, {}, 2);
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
    EXPECT_EQ(LiveView::choose_subprotocol(row.offered), row.chosen);
  }
}

TEST(LiveViewPolicy, AllowedOriginsMustBeExactOrigins) {
  std::vector<std::string> refused;
  const auto origins = LiveView::parse_origins(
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
    EXPECT_NE(LiveView::page_file(path), nullptr);
  }
  for (const char* path : {"/ws", "", "/cdr_reader.entry.js", "/bundle_licenses.cjs",
                           "/../index.html", "//index.html", "/index.html?x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LiveView::page_file(path), nullptr);
  }
  EXPECT_STREQ(LiveView::page_file("/")->file, "index.html");
}

}  // namespace
