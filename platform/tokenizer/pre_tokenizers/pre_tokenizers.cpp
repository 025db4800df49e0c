/*
 * Turns a list of splits into a finer list, one strategy per class. Each pre_tokenize here passes
 * a lambda to replace_splits, which calls it once per split in order and then swaps in the
 * collected output, so a lambda must append whatever should survive. Two splitters scan by hand
 * with ASCII tables and emit pieces themselves; the others gather matches and leave the cutting to
 * split_on_matches, directly or through split_on_chars. The at_start flag travels with the pieces,
 * because a later stage may decide on a prefix from it.
 */
#include "platform/tokenizer/pre_tokenizers/pre_tokenizers.h"

#include <array>

#include "platform/tokenizer/pre_tokenizers/gpt2_split.h"
#include "platform/tokenizer/unicode/unicode.h"

namespace marvolin::tokenizer {
namespace {

enum CharClass : unsigned char { kWord = 0, kSpace = 1, kPunct = 2 };

// ASCII classes for the BERT splitter: whitespace, punctuation, everything else.
constexpr std::array<unsigned char, 128> kBertAscii = [] {
  // The four punctuation ranges take in every printable ASCII character that is not a letter,
  // digit or space, so '$', '+' and '_' count as punctuation. Control characters outside 0x09 to
  // 0x0D fall through to kWord and stay inside words.
  std::array<unsigned char, 128> t{};
  for (unsigned c = 0; c < 128; ++c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
      t[c] = kSpace;
    else if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
             (c >= 0x7B && c <= 0x7E))
      t[c] = kPunct;
    else
      t[c] = kWord;
  }
  return t;
}();

// ASCII classes for \w+|[^\w\s]+: word characters, whitespace, everything else.
constexpr std::array<unsigned char, 128> kWhitespaceAscii = [] {
  // Unlike the BERT table, '_' is a word character here: "a_b" stays one piece, where the BERT
  // splitter gives "a", "_", "b".
  std::array<unsigned char, 128> t{};
  for (unsigned c = 0; c < 128; ++c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
      t[c] = kSpace;
    else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
      t[c] = kWord;
    else
      t[c] = kPunct;
  }
  return t;
}();

// Only a piece at byte 0 inherits at_start: in " a" the piece "a" begins at byte 1, so its flag is
// false even when the parent's is true.
void emit(const Split& parent, std::size_t begin, std::size_t end, std::vector<Split>& out) {
  out.push_back(Split{parent.text.substr(begin, end - begin), parent.at_start && begin == 0});
}

}  // namespace

void BertPreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [](const Split& split, std::vector<Split>& out) {
    const std::string_view s(split.text);
    constexpr std::size_t kNone = std::string_view::npos;
    // Start of the word being collected, or kNone between words. "Hi, you" emits "Hi" when the
    // comma is reached, then ",", and "you" only after the loop.
    std::size_t word = kNone;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t start = i;
      const auto b = static_cast<unsigned char>(s[i]);
      unsigned char cls;
      if (b < 0x80) {
        cls = kBertAscii[b];
        ++i;
      } else {
        // next_code_point moves i past the whole character, so start and i always bracket one
        // character and no cut falls inside a multi-byte sequence.
        const char32_t c = unicode::next_code_point(s, i);
        cls = unicode::is_whitespace(c) ? kSpace : unicode::is_bert_punctuation(c) ? kPunct : kWord;
      }
      if (cls == kWord) {
        if (word == kNone) word = start;
        continue;
      }
      // The pending word must go out before the punctuation that ended it, or the pieces would
      // leave text order.
      if (word != kNone) {
        emit(split, word, start, out);
        word = kNone;
      }
      if (cls == kPunct) emit(split, start, i, out);
    }
    if (word != kNone) emit(split, word, s.size(), out);
  });
}

void WhitespacePreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [](const Split& split, std::vector<Split>& out) {
    const std::string_view s(split.text);
    std::size_t run = 0;
    // Starting as kSpace means there is no run to emit yet, and leading whitespace simply
    // continues this empty run.
    unsigned char run_class = kSpace;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t start = i;
      const auto b = static_cast<unsigned char>(s[i]);
      unsigned char cls;
      if (b < 0x80) {
        cls = kWhitespaceAscii[b];
        ++i;
      } else {
        const char32_t c = unicode::next_code_point(s, i);
        cls = unicode::is_whitespace(c) ? kSpace : unicode::is_word_char(c) ? kWord : kPunct;
      }
      // A piece ends only where the class changes, so "a+=b" gives "a", "+=", "b"; whitespace runs
      // are tracked too but not emitted.
      if (cls == run_class) continue;
      if (run_class != kSpace) emit(split, run, start, out);
      run = start;
      run_class = cls;
    }
    if (run_class != kSpace) emit(split, run, s.size(), out);
  });
}

void WhitespaceSplitPreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [](const Split& split, std::vector<Split>& out) {
    // Punctuation stays attached, since only whitespace is a delimiter: "a, b" gives "a," and "b".
    split_on_chars(split, [](char32_t c) { return unicode::is_whitespace(c); }, SplitBehavior::Removed, out);
  });
}

void ByteLevelPreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [this](const Split& split, std::vector<Split>& out) {
    if (split.text.empty()) return;
    Split prefixed{split.text, split.at_start};
    // The prefix goes in before matching so that the pattern can take it along with the first
    // word: "Hello world" becomes " Hello" and " world". It applies to each non-empty split,
    // whatever its at_start.
    if (add_prefix_space_ && prefixed.text.front() != ' ') prefixed.text.insert(prefixed.text.begin(), ' ');
    // out already holds the pieces of earlier splits. Remembering where this split's pieces begin
    // keeps the loop below from mapping those a second time.
    const std::size_t first = out.size();
    if (use_regex_) {
      thread_local std::vector<Match> matches;
      matches.clear();
      gpt2_matches(prefixed.text, matches);
      // Isolated keeps the matches and any text between them, so no byte is lost.
      split_on_matches(prefixed, matches, SplitBehavior::Isolated, false, out);
    } else {
      out.push_back(std::move(prefixed));
    }
    for (std::size_t k = first; k < out.size(); ++k) {
      std::string mapped;
      // A byte-level character takes one or two bytes in UTF-8, so twice the size is enough.
      mapped.reserve(out[k].text.size() * 2);
      unicode::append_byte_level(mapped, out[k].text);
      out[k].text = std::move(mapped);
    }
  });
}

void MetaspacePreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [this](const Split& split, std::vector<Split>& out) {
    if (split.text.empty()) return;
    Split replaced{std::string(), split.at_start};
    replaced.text.reserve(split.text.size() + replacement_.size() * 4);
    const bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && split.at_start);
    // A leading space turns into the replacement in the loop below, so prefixing here as well
    // would double it.
    if (prepend && split.text.front() != ' ' && !split.text.starts_with(replacement_)) replaced.text = replacement_;
    // Going byte by byte is sound in UTF-8, where the space byte never occurs inside a multi-byte
    // character.
    for (char ch : split.text) {
      if (ch == ' ')
        replaced.text += replacement_;
      else
        replaced.text.push_back(ch);
    }
    if (!split_) {
      out.push_back(std::move(replaced));
      return;
    }
    thread_local std::vector<Match> matches;
    matches.clear();
    find_literal(replaced.text, replacement_, matches);
    // MergedWithNext makes each replacement character open the piece after it: "▁a▁b" gives "▁a"
    // and "▁b".
    split_on_matches(replaced, matches, SplitBehavior::MergedWithNext, false, out);
  });
}

void SplitPreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [this](const Split& split, std::vector<Split>& out) {
    thread_local std::vector<Match> matches;
    // The buffer is kept per thread to reuse its memory, so matches of the previous split must be
    // cleared first.
    matches.clear();
    if (regex_)
      regex_->find_all(split.text, matches);
    else
      find_literal(split.text, literal_, matches);
    split_on_matches(split, matches, behavior_, invert_, out);
  });
}

void PunctuationPreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [this](const Split& split, std::vector<Split>& out) {
    // Same character test as the BERT splitter, but whitespace is left in place and behavior_
    // decides where the punctuation goes.
    split_on_chars(split, [](char32_t c) { return unicode::is_bert_punctuation(c); }, behavior_, out);
  });
}

void DigitsPreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  // "a12" gives "a", "1", "2" with Isolated and "a", "12" with Contiguous.
  const SplitBehavior behavior = individual_digits_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous;
  replace_splits(splits, [behavior](const Split& split, std::vector<Split>& out) {
    split_on_chars(split, [](char32_t c) { return unicode::is_numeric(c); }, behavior, out);
  });
}

void CharDelimiterSplitPreTokenizer::pre_tokenize(std::vector<Split>& splits) const {
  replace_splits(splits, [this](const Split& split, std::vector<Split>& out) {
    // Neighbouring delimiters leave no empty piece: with '-' as delimiter, "a--b" gives "a" and
    // "b".
    split_on_chars(split, [this](char32_t c) { return c == delimiter_; }, SplitBehavior::Removed, out);
  });
}

}  // namespace marvolin::tokenizer
