/*
 * Wraps Oniguruma and plain substring search behind one result form: byte ranges appended to the
 * caller's vector, which is never cleared here. Regex::compile sets the library up once per
 * process and hands the compiled pattern to a Regex, which frees it on destruction. find_all then
 * scans with that pattern, while find_literal needs no compiled state. Both step over empty
 * matches by whole UTF-8 characters through char_length_at.
 */
#include "platform/tokenizer/regex/regex.h"

#include <mutex>
#include <string>

#include <oniguruma.h>

#include "platform/common/utf8.h"

namespace marvolin::tokenizer {
namespace {

// Must run before the first onig_new; call_once makes threads that compile at the same time wait
// until the setup is complete.
void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// Reads the length from the lead byte and caps it at the bytes left, so a cut-off character cannot
// carry a scan past the end. A stray continuation byte counts as 1, which keeps the result at
// least 1 for any i inside text.
std::size_t char_length_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return i + n <= text.size() ? n : text.size() - i;
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re) onig_free(re);
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern) {
  initialize_once();
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&impl->re, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    // Cleared so that ~Impl does not call onig_free after a failed compile.
    impl->re = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    return marvolin::error("invalid regex '" + std::string(pattern) + "': " + reinterpret_cast<const char*>(message));
  }
  return Regex(std::move(impl));
}

void Regex::find_all(std::string_view text, std::vector<Match>& out) const {
  // One region per thread, reused by every Regex on it, lets concurrent const calls run without
  // sharing match state or allocating a region each time.
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  if (!utf8::valid(text)) return;
  while (pos <= text.size()) {
    onig_region_clear(region.get());
    // The start of the whole text is passed along with str + pos, so lookbehind and anchors still
    // see what precedes pos.
    const int rc = onig_search(impl_->re, str, end, str + pos, end, region.get(), ONIG_OPTION_NONE);
    if (rc < 0) return;
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    // For "a*" on "baa", (0,0) is kept, found again and skipped, (1,3) is kept, and the empty
    // match at 3 is skipped, which ends the scan.
    if (s == e && have_last && last_end == e) {
      if (pos >= text.size()) return;
      pos += char_length_at(text, pos);
      continue;
    }
    out.emplace_back(s, e);
    have_last = true;
    last_end = e;
    pos = e;
  }
}

void find_literal(std::string_view text, std::string_view literal, std::vector<Match>& out) {
  if (literal.empty()) {
    // For "aé", three bytes long, this gives the positions 0 and 1, and the line below adds 3.
    for (std::size_t i = 0; i < text.size(); i += char_length_at(text, i)) out.emplace_back(i, i);
    out.emplace_back(text.size(), text.size());
    return;
  }
  std::size_t pos = 0;
  while ((pos = text.find(literal, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal.size());
    // Stepping past the whole literal keeps matches from overlapping: "aa" in "aaa" gives only
    // (0,2).
    pos += literal.size();
  }
}

}  // namespace marvolin::tokenizer
