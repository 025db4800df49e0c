// Hand-written: the texts must have exact token counts, which no text generator knows about.
#include "bench/load/workload.h"

#include <algorithm>
#include <array>

namespace marvolin::bench {
namespace {

// Common English words that an uncased BERT WordPiece vocabulary holds whole (checked against
// ms-marco-minilm-l6-v2's tokenizer.json), so n words encode to exactly n tokens.
constexpr std::array<std::string_view, 140> kWords = {
    "the",   "of",     "and",     "to",     "in",     "a",     "is",    "that",    "for",    "it",
    "as",    "was",    "with",    "be",     "by",     "on",    "not",   "he",      "this",   "are",
    "or",    "his",    "from",    "at",     "which",  "but",   "have",  "an",      "they",   "you",
    "were",  "her",    "she",     "there",  "been",   "one",   "all",   "we",      "their",  "has",
    "would", "when",   "if",      "so",     "no",     "what",  "can",   "more",    "out",    "who",
    "also",  "will",   "other",   "do",     "into",   "only",  "time",  "some",    "could",  "them",
    "these", "two",    "may",     "then",   "first",  "any",   "like",  "now",     "my",     "over",
    "such",  "our",    "man",     "me",     "even",   "most",  "made",  "after",   "did",    "many",
    "before", "must",  "through", "back",   "years",  "where", "much",  "your",    "way",    "well",
    "down",  "should", "because", "each",   "just",   "those", "people", "how",    "too",    "little",
    "state", "good",   "very",    "make",   "world",  "still", "own",   "see",     "men",    "work",
    "long",  "get",    "here",    "between", "both",  "life",  "being", "under",   "never",  "day",
    "same",  "another", "know",   "while",  "last",   "might", "us",    "great",   "old",    "year",
    "off",   "come",   "since",   "against", "go",    "came",  "right", "used",    "take",   "three"};

constexpr std::size_t kPairSpecials = 3;  // [CLS] query [SEP] document [SEP]
constexpr std::size_t kTextSpecials = 2;  // [CLS] text [SEP]

// Spreads neighbouring inputs such as call numbers 0, 1, 2 over the whole 64-bit range. It keeps
// no state, so the same input gives the same content in every run; the arithmetic wraps modulo
// 2^64.
std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Takes n consecutive table entries from start modulo 140, wrapping at the end: n = 3 from 139
// gives "three the of". n = 0 gives an empty string.
std::string words(std::size_t n, std::uint64_t start) {
  std::string s;
  for (std::size_t j = 0; j < n; ++j) {
    if (j) s += ' ';
    s += kWords[(start + j) % kWords.size()];
  }
  return s;
}

// Token counts of the texts: evenly spread over [min, max], in a fixed shuffled order.
std::vector<std::size_t> lengths(const Workload& w) {
  std::vector<std::size_t> out(w.texts);
  // Mirrored pairs sum to min + max, so the mean is the range's middle.
  for (std::size_t i = 0; i < w.texts; ++i) {
    const std::size_t j = w.texts - 1 - i;
    // Ascending i means out[j] is already filled. Four texts over [10, 20] get 10, 13, then 30 -
    // 13 = 17 and 30 - 10 = 20: a mean of 15 despite the rounding down. A single text takes the
    // middle branch, which keeps the division by texts - 1 away from zero.
    if (j < i) out[i] = w.min_tokens + w.max_tokens - out[j];
    else if (j == i) out[i] = (w.min_tokens + w.max_tokens) / 2;
    else out[i] = w.min_tokens + (w.max_tokens - w.min_tokens) * i / (w.texts - 1);
  }
  // Fisher-Yates shuffle seeded by position alone, so a given text index has the same length in
  // every call.
  for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[mix(i) % i]);
  return out;
}

}  // namespace

std::string_view kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::embed: return "embed";
    case CallKind::rerank: return "rerank";
    case CallKind::capabilities: return "capabilities";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

// Must pass before make_call, whose unsigned subtractions would wrap on an empty range or on a
// length below the overhead.
Status check_workload(const Workload& w) {
  if (w.kind == CallKind::capabilities) return {};
  if (w.texts == 0) return error("the number of texts must be at least 1");
  if (w.min_tokens > w.max_tokens) return error("the token range is empty");
  // With the default 8 query words a rerank pair needs 3 + 8 = 11 tokens, which leaves the
  // document empty.
  const std::size_t least = w.kind == CallKind::embed ? kTextSpecials : kPairSpecials + w.query_words;
  if (w.min_tokens < least)
    return error("a " + std::string(w.kind == CallKind::embed ? "text" : "query-document pair") +
                 " needs at least " + std::to_string(least) + " tokens");
  return {};
}

CallContent make_call(const Workload& w, std::uint64_t call) {
  CallContent c;
  if (w.kind == CallKind::capabilities) return c;
  const std::uint64_t base = mix(call);
  // Must match the minimum in check_workload. A 16-token rerank pair with 8 query words leaves 16
  // - 11 = 5 document words.
  const std::size_t overhead = w.kind == CallKind::embed ? kTextSpecials : kPairSpecials + w.query_words;
  if (w.kind == CallKind::rerank) c.query = words(w.query_words, base);
  const auto lens = lengths(w);
  c.texts.reserve(w.texts);
  for (std::size_t i = 0; i < w.texts; ++i) {
    c.texts.push_back(words(lens[i] - overhead, base + mix(i + 1)));
    // Adds the full length, specials included. For rerank the query counts once per document, as
    // each pair repeats it.
    c.tokens += lens[i];
  }
  return c;
}

// The span views a table with static storage, so it stays valid for the life of the program.
std::span<const std::string_view> single_token_words() { return kWords; }

}  // namespace marvolin::bench
