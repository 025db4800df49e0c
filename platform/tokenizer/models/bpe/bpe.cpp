// Byte-pair encoding: split a word into characters, then apply the ranked merges, lowest rank
// first and leftmost first among equal ranks, the way the reference library orders them.
#include <exception>
#include <queue>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/common/utf8.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/models/models.h"

namespace marvolin::tokenizer {
namespace {

// What a pair of ids turns into. The rank is the pair's index in the merges list, and lower ranks
// are applied first.
struct MergeTarget {
  std::uint32_t rank;
  std::uint32_t new_id;
};

// Packs two 32-bit ids without loss, left id in the high half, so (1, 2) and (2, 1) are different
// keys.
inline std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// A node of a linked list kept inside a vector: prev and next are indices, with -1 for no
// neighbour. Merging unlinks nodes but never moves them, so positions held in the queue stay
// valid.
struct Symbol {
  std::uint32_t id;
  std::ptrdiff_t prev;
  std::ptrdiff_t next;
  std::size_t len;  // 0 once merged into its left neighbour
};

// A candidate merge of the symbol at pos with its right neighbour. It is a snapshot: the symbols
// may change before it is popped, so merge_all checks it again.
struct QueuedMerge {
  std::size_t pos;
  std::uint32_t rank;
  std::uint32_t new_id;
  // priority_queue pops the largest: make the lowest rank, then the leftmost position, largest.
  bool operator<(const QueuedMerge& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

struct BpeConfig {
  std::optional<std::string> unk_token;
  std::optional<std::string> prefix;  // continuing_subword_prefix
  std::optional<std::string> suffix;  // end_of_word_suffix
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

class Bpe final : public VocabModel {
 public:
  Bpe(Vocab vocab, std::unordered_map<std::uint64_t, MergeTarget> merges, BpeConfig config)
      : VocabModel(std::move(vocab)), merges_(std::move(merges)), config_(std::move(config)) {}

  // Builds one symbol per known character or unknown run, lets merge_all join them, then appends
  // the survivors to ids. The working state is local and the tables are only read. On an error,
  // ids is left as it was.
  Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    if (word.empty()) return {};
    // Only a whole-word hit ends early; any other word still goes through the merges.
    if (config_.ignore_merges) {
      if (auto it = vocab_.find(word); it != vocab_.end()) {
        ids.push_back(it->second);
        return {};
      }
    }
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    // Appends a symbol and links it both ways with the one before. The first symbol gets prev -1,
    // because index is 0.
    auto add = [&](std::uint32_t id, std::size_t len) {
      std::ptrdiff_t index = static_cast<std::ptrdiff_t>(symbols.size());
      if (!symbols.empty()) symbols.back().next = index;
      symbols.push_back(Symbol{id, index - 1, -1, len});
    };

    // A pending unknown token: its id and byte length (fused runs grow the length).
    bool unk = false;
    std::uint32_t unk_id = 0;
    std::size_t unk_len = 0;
    std::string piece;
    std::vector<std::uint32_t> bytes;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t len = utf8::char_len(static_cast<unsigned char>(word[i]));
      // A character cut off at the end of the word is shortened to the bytes that exist, so i
      // never passes the end and is_last still holds.
      if (i + len > word.size()) len = word.size() - i;
      const bool is_first = i == 0;
      const bool is_last = i + len == word.size();
      piece.clear();
      // With prefix "##" and suffix "</w>", the word "ab" is looked up as "a" and "##b</w>".
      if (!is_first && config_.prefix) piece += *config_.prefix;
      piece.append(word.substr(i, len));
      if (is_last && config_.suffix) piece += *config_.suffix;
      i += len;

      if (auto it = vocab_.find(piece); it != vocab_.end()) {
        // The pending unknown stands before this character in the word, so it has to be added
        // first.
        if (unk) {
          add(unk_id, unk_len);
          unk = false;
        }
        add(it->second, len);
        continue;
      }
      if (config_.byte_fallback) {
        bytes.clear();
        if (append_byte_fallback(vocab_, piece, bytes)) {
          for (auto id : bytes) add(id, 1);
          continue;
        }
      }
      if (config_.unk_token) {
        auto it = vocab_.find(*config_.unk_token);
        // The unknown token is looked up only when a character needs it, so a vocabulary without
        // it works for words that are fully covered.
        if (it == vocab_.end())
          return marvolin::error("Unk token `" + *config_.unk_token + "` not found in the vocabulary");
        // Three unknown one-byte characters in a row become one symbol of length 3 when fused, and
        // three symbols of length 1 otherwise.
        if (unk && config_.fuse_unk) {
          unk_len += len;
        } else {
          if (unk) add(unk_id, unk_len);
          unk = true;
          unk_id = it->second;
          unk_len = len;
        }
      }
      // Without an unknown token the character is dropped, as the reference library does.
    }
    // An unknown run that reaches the end of the word has no later character to flush it.
    if (unk) add(unk_id, unk_len);

    merge_all(symbols);
    for (const auto& s : symbols)
      if (s.len != 0) ids.push_back(s.id);
    return {};
  }

 private:
  const MergeTarget* find_merge(std::uint32_t a, std::uint32_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Seeds the queue with the adjacent pairs that have a merge, then applies the best one and
  // queues the pairs it creates. For a, b, c with "b c" at rank 0 and "a bc" at rank 1, b and c
  // join first, which queues a with bc, and one symbol remains.
  void merge_all(std::vector<Symbol>& symbols) const {
    std::priority_queue<QueuedMerge> queue;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
      if (auto m = find_merge(symbols[i].id, symbols[i + 1].id)) queue.push({i, m->rank, m->new_id});

    while (!queue.empty()) {
      QueuedMerge top = queue.top();
      queue.pop();
      Symbol& cur = symbols[top.pos];
      // The left symbol was absorbed by an earlier merge, or it no longer has a right neighbour.
      if (cur.len == 0 || cur.next < 0) continue;
      const std::size_t next_pos = static_cast<std::size_t>(cur.next);
      const Symbol right = symbols[next_pos];
      // Skip entries made stale by an earlier merge.
      auto m = find_merge(cur.id, right.id);
      // If b has since become bc, an entry queued for a and b now finds the pair a and bc, which
      // has another result or none.
      if (!m || m->new_id != top.new_id) continue;

      // The left slot takes the merged token and the right one is unlinked with length 0, the mark
      // that the check above and the final copy in tokenize rely on.
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      symbols[next_pos].len = 0;
      if (right.next >= 0 && static_cast<std::size_t>(right.next) < symbols.size())
        symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::ptrdiff_t>(top.pos);

      // The new id changes the pairs on both sides, so each is looked up again; older entries for
      // them fail the check when popped.
      if (cur.prev >= 0) {
        const Symbol& prev = symbols[static_cast<std::size_t>(cur.prev)];
        if (auto pm = find_merge(prev.id, cur.id))
          queue.push({static_cast<std::size_t>(cur.prev), pm->rank, pm->new_id});
      }
      if (cur.next >= 0 && static_cast<std::size_t>(cur.next) < symbols.size()) {
        const Symbol& nxt = symbols[static_cast<std::size_t>(cur.next)];
        if (auto nm = find_merge(cur.id, nxt.id)) queue.push({top.pos, nm->rank, nm->new_id});
      }
    }
  }

  std::unordered_map<std::uint64_t, MergeTarget> merges_;
  BpeConfig config_;
};

// One merge, as "a b" or ["a", "b"].
Result<std::pair<std::string, std::string>> read_merge(const nlohmann::json& m, std::size_t index) {
  // The split is at the first space, so "a b c" gives "a" and "b c". The array form is the one
  // that can hold a left token containing a space.
  if (m.is_string()) {
    const std::string& line = m.get_ref<const std::string&>();
    auto space = line.find(' ');
    if (space == std::string::npos) return marvolin::error("Merges text file invalid at line " + std::to_string(index + 1));
    return std::make_pair(line.substr(0, space), line.substr(space + 1));
  }
  if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
    return std::make_pair(m[0].get<std::string>(), m[1].get<std::string>());
  return marvolin::error("BPE model: merge " + std::to_string(index + 1) + " must be \"a b\" or [\"a\", \"b\"]");
}

}  // namespace

// The vocabulary and the prefix are read before the merges, since each merge is resolved to ids
// through them. Any failure ends the build with an error, so a partly loaded model is never
// returned.
Result<std::unique_ptr<Model>> make_bpe(const nlohmann::json& j) {
  try {
    const std::string what = "BPE model";
    auto vocab = read_vocab(j, what);
    if (!vocab) return marvolin::error(vocab.error());

    BpeConfig config;
    for (auto [key, field] : {std::pair{"unk_token", &config.unk_token},
                              std::pair{"continuing_subword_prefix", &config.prefix},
                              std::pair{"end_of_word_suffix", &config.suffix}}) {
      auto v = json_fields::get_optional_string(j, what, key);
      if (!v) return marvolin::error(v.error());
      *field = std::move(*v);
    }
    for (auto [key, field] : {std::pair{"fuse_unk", &config.fuse_unk}, std::pair{"byte_fallback", &config.byte_fallback},
                              std::pair{"ignore_merges", &config.ignore_merges}}) {
      auto v = json_fields::get_bool(j, what, key, false);
      if (!v) return marvolin::error(v.error());
      *field = *v;
    }
    // Absent, null and 0 are all accepted; the range check comes first, so 1.5 gets a different
    // message from 0.5.
    if (auto d = j.find("dropout"); d != j.end() && !d->is_null()) {
      if (!d->is_number()) return marvolin::error(what + ": \"dropout\" must be a number or null");
      double p = d->get<double>();
      if (p < 0.0 || p > 1.0) return marvolin::error("Dropout should be between 0 and 1, inclusive");
      // Dropout makes encoding random; the service needs the same ids for the same text.
      if (p != 0.0) return marvolin::error(what + ": dropout " + d->dump() + " is not supported (only null or 0)");
    }

    std::unordered_map<std::uint64_t, MergeTarget> merges;
    if (auto m = j.find("merges"); m != j.end() && !m->is_null()) {
      if (!m->is_array()) return marvolin::error(what + ": \"merges\" must be a list");
      merges.reserve(m->size());
      const std::size_t prefix_len = config.prefix ? config.prefix->size() : 0;
      for (std::size_t i = 0; i < m->size(); ++i) {
        auto pair = read_merge((*m)[i], i);
        if (!pair) return marvolin::error(pair.error());
        auto& [a, b] = *pair;
        auto a_it = vocab->find(a);
        if (a_it == vocab->end()) return marvolin::error("Token `" + a + "` out of vocabulary");
        auto b_it = vocab->find(b);
        if (b_it == vocab->end()) return marvolin::error("Token `" + b + "` out of vocabulary");
        // A continuing token carries the prefix only while it stands alone, so it is cut off when
        // joined: "un" and "##able" give "unable". The size test keeps substr from throwing when b
        // is shorter than the prefix.
        std::string merged = a + (b.size() >= prefix_len ? b.substr(prefix_len) : std::string());
        auto n_it = vocab->find(merged);
        if (n_it == vocab->end()) return marvolin::error("Token `" + merged + "` out of vocabulary");
        // A repeated pair keeps the later rank, as a map insert in the reference does.
        merges[pair_key(a_it->second, b_it->second)] = MergeTarget{static_cast<std::uint32_t>(i), n_it->second};
      }
    } else {
      // Null counts as missing, but an empty list is valid and gives a model that never merges.
      return marvolin::error(what + ": missing \"merges\"");
    }
    return std::unique_ptr<Model>(new Bpe(std::move(*vocab), std::move(merges), std::move(config)));
  } catch (const std::exception& e) {
    return marvolin::error(std::string("BPE model: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
