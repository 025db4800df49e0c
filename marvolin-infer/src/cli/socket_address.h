#pragma once
// An IPv4 or IPv6 address with a TCP port, read from and written as its standard text form.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marvolin::infer::cli {

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  // Accepts exactly "a.b.c.d:port" (decimal 0-255 without leading zeros) or "[ipv6]:port"
  // (RFC 4291 text, an embedded dotted quad allowed in the last 32 bits, no zone), port 0-65535.
  // No host names, no missing port, nothing around the address.
  static std::optional<SocketAddress> parse(std::string_view text);

  // Canonical text: "a.b.c.d:port", or "[ipv6]:port" with the IPv6 address in RFC 5952 form
  // (IPv4-mapped addresses as ::ffff:a.b.c.d).
  std::string to_string() const;

  // The address for bind()/connect(); *len receives the size of the filled structure.
  sockaddr_storage to_sockaddr(socklen_t* len) const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace marvolin::infer::cli
