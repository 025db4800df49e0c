// Unigram language model: the highest-scoring segmentation (Viterbi over the piece lattice),
// with runs of unknown characters fused into one unknown token, as SentencePiece does.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/common/utf8.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/models/models.h"

namespace marvolin::tokenizer {
namespace {

constexpr double kUnknownPenalty = 10.0;

// Byte trie over the pieces, for the common-prefix search at each position. Built once from
// the sorted pieces into flat arrays (every node's children side by side, in byte order), so
// that a 250,000-piece vocabulary costs no allocation per node.
class PieceTrie {
 public:
  // pieces: (piece, id), any order; of a repeated piece the largest id is kept.
  explicit PieceTrie(std::vector<std::pair<std::string_view, std::uint32_t>> pieces) {
    std::sort(pieces.begin(), pieces.end());
    std::size_t bytes = 1;  // at most one node per byte of all pieces, plus the root
    for (const auto& p : pieces) bytes += p.first.size();
    nodes_.reserve(bytes);
    nodes_.push_back({});
    build(pieces);
  }
  PieceTrie() : nodes_(1) {}

  // Calls f(length, id) for every piece that is a prefix of text, shortest first.
  template <class F>
  void prefixes(std::string_view text, F&& f) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = find(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].id != kNone) f(i + 1, nodes_[node].id);
    }
  }

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  struct Node {
    std::uint32_t first_child = 0;
    std::uint32_t id = kNone;  // the piece ending here, if any
    std::uint16_t children = 0;
    unsigned char byte = 0;  // the edge into this node
  };

  // Gives every node the children of its pieces [lo, hi), which share their first `depth`
  // bytes; a work list rather than recursion, as a piece may be arbitrarily long.
  void build(const std::vector<std::pair<std::string_view, std::uint32_t>>& pieces) {
    struct Task {
      std::uint32_t node;
      std::size_t lo, hi, depth;
    };
    std::vector<Task> work{{0, 0, pieces.size(), 0}};
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [begin, end) per next byte
    while (!work.empty()) {
      const Task t = work.back();
      work.pop_back();
      groups.clear();
      for (std::size_t i = t.lo; i < t.hi;) {
        if (pieces[i].first.size() == t.depth) {  // the node's own piece: sorted first
          nodes_[t.node].id = pieces[i].second;
          ++i;
          continue;
        }
        const char b = pieces[i].first[t.depth];
        std::size_t j = i + 1;
        while (j < t.hi && pieces[j].first[t.depth] == b) ++j;
        groups.emplace_back(i, j);
        i = j;
      }
      const auto first = static_cast<std::uint32_t>(nodes_.size());
      nodes_[t.node].first_child = first;
      nodes_[t.node].children = static_cast<std::uint16_t>(groups.size());
      for (std::size_t g = 0; g < groups.size(); ++g) {
        Node child;
        child.byte = static_cast<unsigned char>(pieces[groups[g].first].first[t.depth]);
        nodes_.push_back(child);
        work.push_back({first + static_cast<std::uint32_t>(g), groups[g].first, groups[g].second, t.depth + 1});
      }
    }
  }


 public:
  // The id of exactly `piece`, if it is one.
  std::optional<std::uint32_t> exact(std::string_view piece) const {
    std::uint32_t node = 0;
    for (char c : piece)
      if ((node = find(node, static_cast<unsigned char>(c))) == kNone) return std::nullopt;
    if (nodes_[node].id == kNone) return std::nullopt;
    return nodes_[node].id;
  }

 private:
  std::uint32_t find(std::uint32_t node, unsigned char b) const {
    const Node& n = nodes_[node];
    const Node* begin = nodes_.data() + n.first_child;
    const Node* end = begin + n.children;
    const Node* pos = std::lower_bound(begin, end, b, [](const Node& c, unsigned char v) { return c.byte < v; });
    return pos != end && pos->byte == b ? static_cast<std::uint32_t>(pos - nodes_.data()) : kNone;
  }

  std::vector<Node> nodes_;
};

class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback)
      : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    min_score_ = pieces_.empty() ? 0.0 : pieces_[0].second;
    std::vector<std::pair<std::string_view, std::uint32_t>> keyed;
    keyed.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      keyed.emplace_back(pieces_[i].first, static_cast<std::uint32_t>(i));  // a repeated piece keeps its last id
      if (pieces_[i].second < min_score_) min_score_ = pieces_[i].second;
    }
    // The trie is also the piece-to-id map: no second copy of a large vocabulary.
    trie_ = PieceTrie(std::move(keyed));
    if (byte_fallback_) {
      char name[8];
      for (unsigned b = 0; b < 256; ++b) {
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        if (auto id = trie_.exact(name)) byte_ids_.emplace(name, *id);
      }
    }
  }

  Status tokenize(std::string_view text, std::vector<std::uint32_t>& ids) const override {
    if (text.empty()) return {};
    std::vector<std::string_view> pieces;
    auto best = viterbi(text, pieces);
    if (!best) return marvolin::error(best.error());
    for (std::string_view piece : pieces) {
      if (auto id = trie_.exact(piece)) {
        ids.push_back(*id);
        continue;
      }
      if (byte_fallback_ && append_byte_fallback(byte_ids_, piece, ids)) continue;
      if (!unk_id_) return marvolin::error("Encountered an unknown token but `unk_id` is missing");
      ids.push_back(*unk_id_);
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return trie_.exact(token);
  }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  struct Node {
    std::uint32_t id = 0;
    double score = 0.0;
    std::ptrdiff_t starts_at = -1;  // -1: not reached yet
  };

  // Fills pieces with the best segmentation of text, in order.
  Status viterbi(std::string_view text, std::vector<std::string_view>& pieces) const {
    const std::size_t size = text.size();
    const double unk_score = min_score_ - kUnknownPenalty;
    std::vector<Node> best(size + 1);
    best[0].starts_at = 0;
    for (std::size_t start = 0; start < size;) {
      const double here = best[start].score;
      std::size_t char_len = utf8::char_len(static_cast<unsigned char>(text[start]));
      if (start + char_len > size) char_len = size - start;
      bool single_char_piece = false;
      trie_.prefixes(text.substr(start), [&](std::size_t len, std::uint32_t id) {
        Node& target = best[start + len];
        const double candidate = pieces_[id].second + here;
        if (target.starts_at < 0 || candidate > target.score) {
          target.score = candidate;
          target.starts_at = static_cast<std::ptrdiff_t>(start);
          target.id = id;
        }
        if (len == char_len) single_char_piece = true;
      });
      if (!single_char_piece) {
        if (!unk_id_) return marvolin::error("Encountered an unknown token but `unk_id` is missing");
        Node& target = best[start + char_len];
        const double candidate = unk_score + here;
        if (target.starts_at < 0 || candidate > target.score) {
          target.score = candidate;
          target.starts_at = static_cast<std::ptrdiff_t>(start);
          target.id = *unk_id_;
        }
      }
      start += char_len;
    }

    // Walk back from the end; consecutive unknown pieces are fused into one.
    std::size_t end = size;
    std::size_t unk_run_start = size;  // start of the current run of unknowns, size if none
    std::size_t unk_run_end = size;
    while (end > 0) {
      const Node& node = best[end];
      const auto start = static_cast<std::size_t>(node.starts_at);
      if (unk_id_ && node.id == *unk_id_) {
        if (unk_run_start == size) unk_run_end = end;
        unk_run_start = start;
      } else {
        if (unk_run_start != size) {
          pieces.push_back(text.substr(unk_run_start, unk_run_end - unk_run_start));
          unk_run_start = size;
        }
        pieces.push_back(pieces_[node.id].first);
      }
      end = start;
    }
    if (unk_run_start != size) pieces.push_back(text.substr(unk_run_start, unk_run_end - unk_run_start));
    std::reverse(pieces.begin(), pieces.end());
    return {};
  }

  std::vector<std::pair<std::string, double>> pieces_;
  Vocab byte_ids_;  // "<0xNN>" pieces, for byte fallback
  PieceTrie trie_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  double min_score_ = 0.0;
};

}  // namespace

Result<std::unique_ptr<Model>> make_unigram(const nlohmann::json& j) {
  try {
    const std::string what = "Unigram model";
    auto vocab = j.find("vocab");
    if (vocab == j.end() || !vocab->is_array()) return marvolin::error(what + ": \"vocab\" must be a list of [piece, score]");
    std::vector<std::pair<std::string, double>> pieces;
    pieces.reserve(vocab->size());
    for (std::size_t i = 0; i < vocab->size(); ++i) {
      const auto& e = (*vocab)[i];
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        return marvolin::error(what + ": vocab entry " + std::to_string(i) + " must be [piece, score]");
      pieces.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    }
    if (pieces.size() > std::numeric_limits<std::uint32_t>::max()) return marvolin::error(what + ": vocabulary too large");
    auto unk_id = json_fields::get_optional_id(j, what, "unk_id");
    if (!unk_id) return marvolin::error(unk_id.error());
    if (*unk_id) {
      if (pieces.empty()) return marvolin::error("The vocabulary is empty but at least <unk> is needed");
      if (**unk_id >= pieces.size()) return marvolin::error("The `unk_id` is larger than vocabulary size");
    }
    auto byte_fallback = json_fields::get_bool(j, what, "byte_fallback", false);
    if (!byte_fallback) return marvolin::error(byte_fallback.error());
    return std::unique_ptr<Model>(new Unigram(std::move(pieces), *unk_id, *byte_fallback));
  } catch (const std::exception& e) {
    return marvolin::error(std::string("Unigram model: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
