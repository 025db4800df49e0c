/*
 * Each class takes its text by value and returns the changed text, so a caller that is done with a
 * string can move it in. Settings are fixed in the constructor and normalize is const, so a built
 * object carries nothing from one call to the next. The four Unicode forms share one base that
 * holds the form, and SequenceNormalizer owns a list of other normalizers, which lets them nest to
 * form a tree.
 */
#pragma once
// The normalizer classes, one per tokenizer.json "type". make_normalizer (stages.h) builds them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tokenizer/regex/regex.h"
#include "platform/tokenizer/stages.h"
#include "platform/tokenizer/unicode/unicode.h"

namespace marvolin::tokenizer {

class BertNormalizer final : public Normalizer {
 public:
  // Callers must keep this argument order, since swapped bools would still compile.
  BertNormalizer(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), handle_chinese_chars_(handle_chinese_chars), strip_accents_(strip_accents),
        lowercase_(lowercase) {}
  std::string normalize(std::string text) const override;

 private:
  bool clean_text_, handle_chinese_chars_, strip_accents_, lowercase_;
};

// Holds the whole behaviour of the four form classes below. They only choose the form, which lets
// the factory build each one without arguments.
class UnicodeFormNormalizer : public Normalizer {
 public:
  explicit UnicodeFormNormalizer(unicode::NormalForm form) : form_(form) {}
  // The text is moved on, so this layer adds no copy of its own.
  std::string normalize(std::string text) const override { return unicode::normalize(std::move(text), form_); }

 private:
  unicode::NormalForm form_;
};
class NfcNormalizer final : public UnicodeFormNormalizer {
 public:
  NfcNormalizer() : UnicodeFormNormalizer(unicode::NormalForm::NFC) {}
};
class NfdNormalizer final : public UnicodeFormNormalizer {
 public:
  NfdNormalizer() : UnicodeFormNormalizer(unicode::NormalForm::NFD) {}
};
class NfkcNormalizer final : public UnicodeFormNormalizer {
 public:
  NfkcNormalizer() : UnicodeFormNormalizer(unicode::NormalForm::NFKC) {}
};
class NfkdNormalizer final : public UnicodeFormNormalizer {
 public:
  NfkdNormalizer() : UnicodeFormNormalizer(unicode::NormalForm::NFKD) {}
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override;
};

// Removes every combining mark (Mn, Mc, Me).
class StripAccentsNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override;
};

class StripNormalizer final : public Normalizer {
 public:
  // Left comes first; the two sides are independent, so both or neither may be set.
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(std::string text) const override;

 private:
  bool left_, right_;
};

// Works in one of two modes, chosen by whether regex_ holds a value. The factory passes an empty
// literal along with a regex, so literal_ has meaning only when regex_ is unset.
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(std::string literal, std::optional<Regex> regex, std::string content)
      : literal_(std::move(literal)), regex_(std::move(regex)), content_(std::move(content)) {}
  std::string normalize(std::string text) const override;

 private:
  std::string literal_;
  std::optional<Regex> regex_;  // set for a Regex pattern
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  // Empty text stays empty instead of turning into a lone prefix: with prefix "_", "ab" gives
  // "_ab" but "" gives "".
  std::string normalize(std::string text) const override { return text.empty() ? text : prefix_ + text; }

 private:
  std::string prefix_;
};

// Drops ASCII control characters and turns a few invisible separators into spaces.
class NmtNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override;
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override;
};

class SequenceNormalizer final : public Normalizer {
 public:
  // Takes ownership of the stages; the unique_ptr elements mean the vector can only be moved in,
  // not copied.
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> stages) : stages_(std::move(stages)) {}
  std::string normalize(std::string text) const override;

 private:
  // Kept in the order of the list the factory read.
  std::vector<std::unique_ptr<Normalizer>> stages_;
};

}  // namespace marvolin::tokenizer
