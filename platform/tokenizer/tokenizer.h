#pragma once
// Reads the Hugging Face tokenizer.json format and encodes texts and text pairs in batches,
// giving the ids, type ids and attention mask the reference library gives.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::tokenizer {

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };
enum class Direction { Left, Right };

struct TruncationParams {
  std::size_t max_length = 512;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  Direction direction = Direction::Right;
  std::size_t stride = 0;
};

struct PaddingParams {
  std::optional<std::size_t> fixed_length;  // absent: pad to the longest in the batch
  Direction direction = Direction::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// One encoding as the library gives it: padding included, attention mask 0 on padding.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

// A batch in compact form: the real tokens of every sequence back to back. Padding is not
// stored; every padding position holds pad_id / pad_type_id with mask 0, so a huge batch of
// short texts padded to a fixed length costs only its real tokens.
struct BatchEncoding {
  std::vector<std::uint32_t> ids;        // real tokens of all sequences
  std::vector<std::uint32_t> type_ids;   // same length as ids
  std::vector<std::size_t> offsets;      // size() + 1 entries; sequence i is [offsets[i], offsets[i+1])
  std::size_t padded_to = 0;             // every sequence is padded up to this length (0: no padding)
  Direction pad_direction = Direction::Right;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;

  std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t length(std::size_t i) const { return offsets[i + 1] - offsets[i]; }
  std::size_t padded_length(std::size_t i) const { return length(i) < padded_to ? padded_to : length(i); }
  // Padding positions before the first real token of sequence i (left padding only).
  std::size_t pad_before(std::size_t i) const {
    return pad_direction == Direction::Left ? padded_length(i) - length(i) : 0;
  }
  std::span<const std::uint32_t> ids_of(std::size_t i) const {
    return {ids.data() + offsets[i], length(i)};
  }
  std::span<const std::uint32_t> type_ids_of(std::size_t i) const {
    return {type_ids.data() + offsets[i], length(i)};
  }
  // Sequence i with its padding, as the library returns it.
  Encoding materialize(std::size_t i) const;
};

class Tokenizer {
 public:
  // Errors name the file, and for an unknown stage its "type".
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Replaces the truncation read from the file (absent: none). Fails as the library does,
  // e.g. when stride is not below max_length.
  Status set_truncation(std::optional<TruncationParams> params);
  const std::optional<TruncationParams>& truncation() const;
  void set_padding(std::optional<PaddingParams> params);
  const std::optional<PaddingParams>& padding() const;

  // Safe for any number of concurrent calls. A large batch is spread over the shared
  // ComputePool. The whole batch fails if any input fails, with the library's error text.
  Result<BatchEncoding> encode_batch(std::span<const std::string> texts, bool add_special_tokens = true) const;
  Result<BatchEncoding> encode_pair_batch(std::span<const std::pair<std::string, std::string>> pairs,
                                          bool add_special_tokens = true) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marvolin::tokenizer
