#pragma once
// Oniguruma patterns as tokenizer.json writes them. A compiled Regex is immutable and may be
// searched from any number of threads at once.
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::tokenizer {

using Match = std::pair<std::size_t, std::size_t>;  // [begin, end) in bytes

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Leftmost non-overlapping matches, in order. An empty match right where the previous
  // match ended is skipped (the search moves on by one character), so the scan always ends.
  // Text that is not valid UTF-8 gives no matches.
  void find_all(std::string_view text, std::vector<Match>& out) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Every occurrence of a literal, with the same rule for the empty literal (it matches at
// every character boundary).
void find_literal(std::string_view text, std::string_view literal, std::vector<Match>& out);

}  // namespace marvolin::tokenizer
