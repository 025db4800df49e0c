// Added-token matching, mirroring the reference library's rules for single_word, lstrip and
// rstrip; a byte trie does the leftmost-longest search, since no packaged library offers it.
#include "platform/tokenizer/added_vocabulary.h"

#include <algorithm>
#include <exception>
#include <tuple>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "platform/common/utf8.h"
#include "platform/tokenizer/json_fields.h"

namespace marvolin::tokenizer {
namespace {

// Unicode White_Space, as \s matches it.
bool is_space(std::int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A word character, as \w matches it: letters, marks, decimal and letter numbers, connectors.
bool is_word(std::int32_t c) {
  // The zero-width non-joiner and joiner are format characters, so the category switch below would
  // reject them; they are accepted here first.
  if (c == 0x200C || c == 0x200D) return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// The character starting at pos (text is valid UTF-8).
std::int32_t char_at(std::string_view text, std::size_t pos) {
  // utf8proc reports bytes it cannot decode as -1, a value is_space rejects.
  utf8proc_int32_t c = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                   static_cast<utf8proc_ssize_t>(text.size() - pos), &c);
  return c;
}

// Start of the character that ends at pos (pos > 0).
std::size_t char_before(std::string_view text, std::size_t pos) {
  // UTF-8 continuation bytes look like 10xxxxxx, so stepping back over them lands on the lead
  // byte. For a two-byte character filling bytes 0 and 1 with pos 2, i starts at 1 and ends at 0.
  std::size_t i = pos - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// Walks down from node 0 one byte at a time and creates the nodes that are missing. The root table
// must mirror the children of node 0, because longest_at takes its first step from it. Callers
// keep empty keys out: one would put its id on node 0, which no search reads.
void AddedVocabulary::Matcher::insert(std::string_view key, std::uint32_t id) {
  std::size_t node = 0;
  for (unsigned char b : key) {
    auto& kids = nodes[node].children;
    auto pos = std::lower_bound(kids.begin(), kids.end(), b,
                                [](const std::pair<unsigned char, std::uint32_t>& e, unsigned char v) { return e.first < v; });
    if (pos != kids.end() && pos->first == b) {
      node = pos->second;
    } else {
      // The link goes in before the node is appended: emplace_back may move the nodes and leave
      // kids dangling.
      auto child = static_cast<std::uint32_t>(nodes.size());
      kids.insert(pos, {b, child});
      nodes.emplace_back();
      if (node == 0) root[b] = child;
      node = child;
    }
  }
  if (nodes[node].id < 0) nodes[node].id = id;  // the first of equal contents wins
}

// Requires pos < text.size(). The walk goes on past a complete key and remembers the last one
// seen, so a longer key that fails halfway falls back to the shorter. With keys "ab" and "abcd",
// the text "abce" gives length 2.
std::pair<std::size_t, std::uint32_t> AddedVocabulary::Matcher::longest_at(std::string_view text, std::size_t pos) const {
  std::size_t best_len = 0;
  std::uint32_t best_id = 0;
  // Most positions start no token: one table look-up settles them.
  std::size_t node = root[static_cast<unsigned char>(text[pos])];
  // Node 0 is the root and never a child, which leaves 0 free to mean that no key starts with this
  // byte.
  if (node == 0) return {0, 0};
  if (nodes[node].id >= 0) {
    best_len = 1;
    best_id = static_cast<std::uint32_t>(nodes[node].id);
  }
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const auto& kids = nodes[node].children;
    auto b = static_cast<unsigned char>(text[i]);
    auto it = std::lower_bound(kids.begin(), kids.end(), b,
                               [](const std::pair<unsigned char, std::uint32_t>& e, unsigned char v) { return e.first < v; });
    if (it == kids.end() || it->first != b) break;
    node = it->second;
    if (nodes[node].id >= 0) {
      best_len = i + 1 - pos;
      best_id = static_cast<std::uint32_t>(nodes[node].id);
    }
  }
  return {best_len, best_id};
}

// Scans left to right and turns the gaps between accepted matches into text pieces. With an lstrip
// token "<a>", the text "hi <a> x" matches at 3 to 6, the start moves back to 2, and the pieces
// are [0,2), [2,6) with the id, and [6,8).
void AddedVocabulary::split(const Matcher& m, std::string_view text, std::vector<Piece>& out) const {
  // Empty text still yields one piece, of zero length and without an id.
  if (m.empty() || text.empty()) {
    out.push_back(Piece{0, text.size(), std::nullopt});
    return;
  }
  std::size_t covered = 0;  // end of the last piece emitted
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [len, id] = m.longest_at(text, pos);
    if (len == 0) {
      // A single byte is enough: a key that begins with a lead byte cannot match at a continuation
      // byte.
      ++pos;
      continue;
    }
    std::size_t start = pos, stop = pos + len;
    pos = stop;  // matches never overlap, even a match dropped below
    // from_json fills by_id_ together with by_content_, the source of the ids in the tries, so
    // at() finds an entry. The flags are those of the token stored last under this id.
    const AddedToken& tok = by_id_.at(id);
    if (tok.single_word) {
      bool start_ok = start == 0 || !is_word(char_at(text, char_before(text, start)));
      bool stop_ok = stop == text.size() || !is_word(char_at(text, stop));
      // A dropped match emits nothing and leaves covered alone, so its bytes join the next text
      // piece. A single_word "cat" in "cats" fails on the "s".
      if (!start_ok || !stop_ok) continue;
    }
    if (tok.lstrip) {
      std::size_t s = start;
      while (s > 0) {
        std::size_t prev = char_before(text, s);
        if (!is_space(char_at(text, prev))) break;
        s = prev;
      }
      // Whitespace already taken by the previous token, for example through its rstrip, stays with
      // that token; without the limit the two pieces would overlap.
      start = std::max(s, covered);
    }
    if (tok.rstrip) {
      while (stop < text.size() && is_space(char_at(text, stop)))
        stop += utf8::char_len(static_cast<unsigned char>(text[stop]));
      // The search resumes after the stripped whitespace, so no token can begin inside it.
      pos = stop;
    }
    // Skipped when the token starts where the last piece ended, so no empty text piece appears
    // between adjacent tokens.
    if (covered < start) out.push_back(Piece{covered, start, std::nullopt});
    out.push_back(Piece{start, stop, id});
    covered = stop;
  }
  if (covered < text.size()) out.push_back(Piece{covered, text.size(), std::nullopt});
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view token) const {
  if (auto it = by_content_.find(std::string(token)); it != by_content_.end()) return it->second;
  return std::nullopt;
}

// Works in three passes: validate the entries into list, assign ids, then fill the two tries. The
// normalizer may be null, in which case contents are used as written.
Result<AddedVocabulary> AddedVocabulary::from_json(const nlohmann::json& tokens, const Model& model,
                                                   const Normalizer* normalizer) {
  AddedVocabulary v;
  if (tokens.is_null()) return v;
  if (!tokens.is_array()) return marvolin::error("\"added_tokens\" must be a list");
  try {
    std::vector<AddedToken> list;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto& t = tokens[i];
      const std::string what = "added token " + std::to_string(i);
      if (!t.is_object() || !t.contains("content") || !t["content"].is_string())
        return marvolin::error(what + ": needs a string \"content\"");
      // An id in the file is only checked for type and range; the one used is worked out in the
      // second pass.
      if (auto id = t.find("id"); id != t.end()) {
        auto checked = json_fields::id(*id, what);
        if (!checked) return marvolin::error(checked.error());
      }
      AddedToken tok;
      tok.content = t["content"].get<std::string>();
      auto flag = [&](const char* key, bool fallback, bool& field) -> Status {
        auto b = json_fields::get_bool(t, what, key, fallback);
        if (!b) return marvolin::error(b.error());
        field = *b;
        return {};
      };
      for (auto [key, fallback, field] : {std::tuple{"special", false, &tok.special},
                                          std::tuple{"single_word", false, &tok.single_word},
                                          std::tuple{"lstrip", false, &tok.lstrip},
                                          std::tuple{"rstrip", false, &tok.rstrip},
                                          std::tuple{"normalized", true, &tok.normalized}}) {
        if (auto s = flag(key, fallback, *field); !s) return marvolin::error(s.error());
      }
      list.push_back(std::move(tok));
    }

    // Ids as the reference assigns them: the model's id for a known content, else the next
    // id after the model's vocabulary and the tokens added so far.
    std::vector<const AddedToken*> specials, others;
    std::unordered_map<std::string, bool> special_set;
    for (const auto& tok : list)
      if (tok.special && !tok.content.empty() && !special_set.count(tok.content)) {
        special_set[tok.content] = true;
        // These pointers refer into list, which must not grow from here on.
        specials.push_back(&tok);
      }
    auto same = [](const AddedToken& a, const AddedToken& b) {
      return a.content == b.content && a.special == b.special && a.single_word == b.single_word &&
             a.lstrip == b.lstrip && a.rstrip == b.rstrip && a.normalized == b.normalized;
    };
    const auto vocab_size = static_cast<std::uint64_t>(model.vocab_size());
    for (const auto& tok : list) {
      if (tok.content.empty()) continue;
      // Only an entry equal in all fields is skipped. The same content with other flags goes on,
      // keeps its id and replaces the flags stored in by_id_.
      bool seen = std::any_of(v.by_id_.begin(), v.by_id_.end(), [&](const auto& e) { return same(e.second, tok); });
      if (seen) continue;
      std::uint64_t id;
      if (auto it = v.by_content_.find(tok.content); it != v.by_content_.end()) {
        id = it->second;
      } else if (auto mid = model.token_to_id(tok.content)) {
        id = *mid;
      } else if (v.by_content_.empty()) {
        id = vocab_size;
      } else {
        std::uint64_t max = 0;
        for (const auto& e : v.by_content_) max = std::max<std::uint64_t>(max, e.second);
        // With a vocabulary of 100 and a highest added id of 5, the next id is 100; once 100 is
        // taken, it is 101.
        id = (max >= vocab_size || vocab_size == 0) ? max + 1 : vocab_size;
      }
      // The id is computed in 64 bits so that going past the 32-bit range is caught here instead
      // of wrapping to a small id.
      if (id > 0xFFFFFFFFull) return marvolin::error("added token '" + tok.content + "': id out of range");
      v.by_content_[tok.content] = static_cast<std::uint32_t>(id);
      v.by_id_[static_cast<std::uint32_t>(id)] = tok;
      if (!special_set.count(tok.content)) others.push_back(&tok);
    }

    // Specials go in first because insert keeps the first id for a key, and different contents can
    // normalise to the same key.
    for (const auto* group : {&specials, &others}) {
      for (const AddedToken* tok : *group) {
        const std::uint32_t id = v.by_content_.at(tok->content);
        if (!tok->normalized) {
          v.raw_.insert(tok->content, id);
        } else {
          // The key has to be normalised like the text that split_normalized searches. A content
          // that normalises to nothing gets no key but can still be found through token_to_id.
          std::string key = normalizer ? normalizer->normalize(tok->content) : tok->content;
          if (!key.empty()) v.normalized_.insert(key, id);
        }
      }
    }
    return v;
  } catch (const std::exception& e) {
    return marvolin::error(std::string("added_tokens: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
