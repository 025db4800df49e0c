/*
 * Checks how address-and-port texts turn into socket addresses and back. Accepted texts are
 * parsed, printed in one canonical form and parsed again, so differing spellings of one address
 * must converge, while refused texts must yield an empty result. The last test carries parsed IPv4
 * and IPv6 addresses on into the structures that socket calls take, and compares their fields with
 * values obtained apart from the parser.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

#include "marvolin-infer/src/cli/socket_address.h"

namespace marvolin::infer::cli {
namespace {

TEST(SocketAddressParse, AcceptedTextsAndCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"0.0.0.0:50055", "0.0.0.0:50055"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:080", "10.0.0.1:80"},  // the port is a plain decimal number
      {"[::1]:7000", "[::1]:7000"},
      {"[::]:1", "[::]:1"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // first of two equal zero runs
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:443", "[2001:db8::1]:443"},
      {"[2001:DB8::AbCd]:1", "[2001:db8::abcd]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // a single zero group stays
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},                  // the longest run wins
      {"[1::]:2", "[1::]:2"},
      {"[1:2:3:4:5:6:7::]:2", "[1:2:3:4:5:6:7:0]:2"},
      {"[::2:3:4:5:6:7:8]:2", "[0:2:3:4:5:6:7:8]:2"},
      {"[::ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
      {"[::ffff:c000:201]:9", "[::ffff:192.0.2.1]:9"},
      {"[64:ff9b::192.0.2.1]:9", "[64:ff9b::c000:201]:9"},
      {"[1:2:3:4:5:6:1.2.3.4]:9", "[1:2:3:4:5:6:102:304]:9"},
      {"[::1.2.3.4]:9", "[::102:304]:9"},  // only IPv4-mapped addresses keep the dotted form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = SocketAddress::parse(c.text);
    // A failed parse ends the whole test here, since the lines below read the optional's value;
    // later rows are then not tried.
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->to_string(), c.canonical);
    // The canonical text reads back as the same address.
    EXPECT_EQ(SocketAddress::parse(addr->to_string()), addr);
  }
}

TEST(SocketAddressParse, RefusedTexts) {
  // The port limit is probed just past 16 bits (65536) and with twenty digits, more than 64 bits
  // can hold, so an overflow must not wrap into a valid port. A dotted quad fills two groups, so
  // seven groups before it make nine.
  const std::string_view refused[] = {
      "",
      "0.0.0.0",            // no port
      "0.0.0.0:",           // empty port
      "localhost:50055",    // host names are not addresses
      "01.2.3.4:1",         // leading zero
      "1.2.3.00:1",
      "256.0.0.1:1",
      "1.2.3.4:65536",
      "1.2.3.4:99999999999999999999",
      "1.2.3:1",
      "1.2.3.4.5:1",
      " 1.2.3.4:1",
      "1.2.3.4:1 ",
      "1.2.3.4 :1",
      "1.2.3.4:+1",
      "1.2.3.4:-1",
      "1.2.3.4:0x10",
      "::1:7000",           // IPv6 needs brackets
      "[::1]",
      "[::1]:",
      "[::1]7000",
      "[::1]:7000]",
      "[ ::1]:1",
      "[::1%1]:1",          // no zone
      "[fe80::1%eth0]:1",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1:2:3:4:5:6:7]:1",
      "[1::2::3]:1",
      "[:::1]:1",
      "[:1::2]:1",
      "[1::2:]:1",
      "[12345::]:1",
      "[1:2:3:4:5:6:7:8::]:1",  // "::" must stand for at least one group
      "[::1:2:3:4:5:6:7:8]:1",
      "[::ffff:1.2.3]:1",
      "[::ffff:01.2.3.4]:1",
      "[1.2.3.4::]:1",          // a dotted quad only at the end
      "[1:2:3:4:5:6:7:1.2.3.4]:1",
      "[::g]:1",
      "[]:1",
  };
  for (auto text : refused) EXPECT_FALSE(SocketAddress::parse(text).has_value()) << text;
}

TEST(SocketAddress, ToSockaddr) {
  socklen_t len = 0;
  auto v4 = SocketAddress::parse("192.0.2.7:50055").value();
  sockaddr_storage ss = v4.to_sockaddr(&len);
  ASSERT_EQ(len, sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin->sin_port), 50055);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC0000207u);

  auto v6 = SocketAddress::parse("[2001:db8::1]:443").value();
  // This overwrites the storage that sin points into, so the IPv4 checks have to come first.
  ss = v6.to_sockaddr(&len);
  ASSERT_EQ(len, sizeof(sockaddr_in6));
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  EXPECT_EQ(sin6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(sin6->sin6_port), 443);
  in6_addr expected{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &expected), 1);
  EXPECT_EQ(std::memcmp(&sin6->sin6_addr, &expected, sizeof expected), 0);
  EXPECT_EQ(sin6->sin6_scope_id, 0u);
}

}  // namespace
}  // namespace marvolin::infer::cli
