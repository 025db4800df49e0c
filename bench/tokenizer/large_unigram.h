#pragma once
// A multilingual-sized Unigram tokenizer.json made at run time (a file of this size is not kept
// in the repository): the 32,000-piece Unigram fixture's normaliser (Precompiled), Metaspace
// pre-tokenizer and template, with its vocabulary grown to `pieces` by pieces drawn from
// several scripts, scored below the fixture's own, as a 250,000-piece model ships it.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace marvolin::bench {

inline std::string utf8_of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The fixture's tokenizer.json text with its vocabulary grown to `pieces` entries.
inline std::string large_unigram_json(const std::string& base_json, std::size_t pieces, std::uint32_t seed = 7) {
  nlohmann::json j = nlohmann::json::parse(base_json);
  auto& vocab = j["model"]["vocab"];
  std::unordered_set<std::string> known;
  for (const auto& e : vocab) known.insert(e[0].get<std::string>());
  // Letters of Latin (with accents), Cyrillic, Greek, Arabic, Devanagari and CJK.
  struct Range {
    char32_t first, count;
  };
  const Range scripts[] = {{U'a', 26}, {0xE0, 31}, {0x430, 32}, {0x3B1, 25}, {0x627, 26}, {0x915, 37}, {0x4E00, 3000}};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> script(0, static_cast<int>(std::size(scripts)) - 1), length(1, 7);
  std::uniform_real_distribution<double> score(-19.0, -11.0);
  while (vocab.size() < pieces) {
    const Range r = scripts[script(rng)];
    std::uniform_int_distribution<std::uint32_t> letter(0, r.count - 1);
    std::string piece = rng() % 2 ? "\xE2\x96\x81" : "";  // the Metaspace mark starts a word
    const int n = r.first >= 0x4E00 ? 1 + length(rng) % 3 : length(rng);
    for (int i = 0; i < n; ++i) piece += utf8_of(r.first + letter(rng));
    if (known.insert(piece).second) vocab.push_back({piece, score(rng)});
  }
  return j.dump();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace marvolin::bench
