// Hand-written: inet_pton/inet_ntop differ across C libraries in what they accept and print;
// this grammar and the canonical form are ours to keep fixed.
#include "marvolin-infer/src/cli/socket_address.h"

#include <netinet/in.h>

#include <cstring>

namespace marvolin::infer::cli {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "a.b.c.d" (each 0-255, no leading zeros) from the front of `s`.
bool read_ipv4(std::string_view& s, std::uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    if (s.empty() || !is_digit(s.front())) return false;
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < s.size() && is_digit(s[digits])) {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      if (value > 255) return false;
      ++digits;
    }
    if (digits > 1 && s.front() == '0') return false;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
  }
  return true;
}

// Reads up to `limit` groups "h:h:..." from the front of `s`, each 1-4 hex digits; the last group
// may be a dotted quad (counting as two groups) when room allows. Stops before "::" or any
// character that cannot continue the list. Returns the number of 16-bit groups read; *ended_v4
// tells whether the list ended with a dotted quad.
int read_groups(std::string_view& s, std::uint16_t* groups, int limit, bool* ended_v4) {
  *ended_v4 = false;
  int n = 0;
  while (n < limit) {
    std::string_view save = s;
    if (n > 0) {
      if (s.size() < 2 || s[0] != ':' || s[1] == ':') return n;
      s.remove_prefix(1);
    }
    // A dotted quad takes the last two group slots.
    if (n + 2 <= limit) {
      std::string_view probe = s;
      std::uint8_t v4[4];
      if (read_ipv4(probe, v4)) {
        groups[n] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
        groups[n + 1] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
        s = probe;
        *ended_v4 = true;
        return n + 2;
      }
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < s.size() && digits < 4 && hex_value(s[digits]) >= 0) {
      value = value << 4 | static_cast<unsigned>(hex_value(s[digits]));
      ++digits;
    }
    if (digits == 0 || (digits < s.size() && hex_value(s[digits]) >= 0)) {
      s = save;
      return n;
    }
    groups[n++] = static_cast<std::uint16_t>(value);
    s.remove_prefix(digits);
  }
  return n;
}

bool parse_ipv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  std::uint16_t head[8] = {};
  std::uint16_t tail[8] = {};
  bool head_v4 = false, tail_v4 = false;
  int head_n = read_groups(s, head, 8, &head_v4);
  int tail_n = 0;
  if (head_n < 8) {
    // A dotted quad may only end the address, so nothing can follow one in the head.
    if (head_v4 || !s.starts_with("::")) return false;
    s.remove_prefix(2);
    // "::" stands for at least one zero group.
    tail_n = read_groups(s, tail, 7 - head_n, &tail_v4);
  }
  if (!s.empty()) return false;
  std::uint16_t groups[8] = {};
  for (int i = 0; i < head_n; ++i) groups[i] = head[i];
  for (int i = 0; i < tail_n; ++i) groups[8 - tail_n + i] = tail[i];
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return true;
}

// Decimal 0-65535; leading zeros allowed.
bool parse_port(std::string_view s, std::uint16_t* port) {
  if (s.empty()) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

void append_ipv4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

void append_hex16(std::string& out, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress result;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    if (!parse_ipv6(text.substr(1, close - 1), result.address)) return std::nullopt;
    result.family = Family::v6;
    port_text = text.substr(close + 2);
  } else {
    std::string_view rest = text;
    if (!read_ipv4(rest, result.address.data())) return std::nullopt;
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    port_text = rest.substr(1);
  }
  if (!parse_port(port_text, &result.port)) return std::nullopt;
  return result;
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (family == Family::v4) {
    append_ipv4(out, address.data());
  } else {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(address[2 * i] << 8 | address[2 * i + 1]);
    out += '[';
    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                  groups[4] == 0 && groups[5] == 0xffff;
    if (mapped) {
      out += "::ffff:";
      append_ipv4(out, address.data() + 12);
    } else {
      // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
      int best_start = -1, best_len = 0;
      for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
          ++i;
          continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
          best_start = i;
          best_len = j - i;
        }
        i = j;
      }
      if (best_len < 2) best_start = -1;
      for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
          out += "::";
          i += best_len - 1;
          continue;
        }
        if (i > 0 && i != best_start + best_len) out += ':';
        append_hex16(out, groups[i]);
      }
    }
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

sockaddr_storage SocketAddress::to_sockaddr(socklen_t* len) const {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  if (family == Family::v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address.data(), 4);
    if (len) *len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, address.data(), 16);
    if (len) *len = sizeof(sockaddr_in6);
  }
  return storage;
}

}  // namespace marvolin::infer::cli
