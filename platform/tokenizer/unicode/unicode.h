#pragma once
// Character classes and text transforms exactly as the tokenizer.json stages define them. The
// character data comes from utf8proc; these helpers only fix the stages' own definitions
// (which control or whitespace characters count, the CJK ranges, Rust-style lowercasing).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marvolin::tokenizer::unicode {

// Decodes the code point at s[i] and advances i. A malformed sequence yields U+FFFD and
// advances by one byte, so iteration never stalls or reads past the end.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
inline std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
bool is_ascii(std::string_view s);

// General category, as utf8proc_category_t values.
int category(char32_t c);

// The White_Space property (what Rust's char::is_whitespace tests).
bool is_whitespace(char32_t c);
// Letters, marks, decimal and letter numbers, connector punctuation, joiners: a regex \w.
bool is_word_char(char32_t c);
// Any P* category.
bool is_punctuation(char32_t c);
// ASCII punctuation or any P* category: what the BERT and Punctuation splitters use.
bool is_bert_punctuation(char32_t c);
// Nd, Nl or No (Rust's char::is_numeric).
bool is_numeric(char32_t c);
// Cc, Cf or Co, except tab, newline and carriage return.
bool is_bert_control(char32_t c);
// Whitespace for BERT cleaning: tab, newline, carriage return and White_Space.
bool is_bert_whitespace(char32_t c);
// The CJK Unified Ideograph blocks BERT pads with spaces.
bool is_cjk_ideograph(char32_t c);
bool is_nonspacing_mark(char32_t c);  // Mn
bool is_mark(char32_t c);             // Mn, Mc or Me

// Appends the lowercase form as Rust's char::to_lowercase gives it (U+0130 becomes two
// code points; everything else maps one to one).
void append_lowercase(std::string& out, char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// Unicode normalisation of valid UTF-8 (ASCII returns unchanged without work).
std::string normalize(std::string text, NormalForm form);

// Byte length of the extended grapheme cluster starting at s[i].
std::size_t grapheme_length(std::string_view s, std::size_t i);

}  // namespace marvolin::tokenizer::unicode

namespace marvolin::tokenizer::unicode {

// The GPT-2 byte-to-character table: printable bytes stand for themselves, the others map
// to U+0100 onwards. Entry b is the UTF-8 text of byte b's character.
const std::string& byte_level_char(unsigned char b);
// Appends every byte of text as its byte-level character.
void append_byte_level(std::string& out, std::string_view text);

}  // namespace marvolin::tokenizer::unicode
