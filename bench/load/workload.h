#pragma once
// Request content for the load client: texts whose token counts are known without a tokenizer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::bench {

enum class CallKind { embed, rerank, capabilities };

std::string_view kind_name(CallKind kind);

// What every call of a run sends. Token counts are those of an uncased WordPiece vocabulary
// (every word used is one token of it) with [CLS]/[SEP] added and no truncation or padding.
struct Workload {
  CallKind kind = CallKind::embed;
  // Embed: texts per call. Rerank: documents per call.
  std::size_t texts = 1;
  // Embed: tokens per text, specials included. Rerank: tokens per query-document pair as the
  // cross-encoder sees it ([CLS] query [SEP] document [SEP]). min < max gives mixed lengths,
  // evenly spread over [min, max].
  std::size_t min_tokens = 16;
  std::size_t max_tokens = 16;
  // Rerank: words (= tokens) of the query.
  std::size_t query_words = 8;
};

// Checks the workload is possible (e.g. a text needs at least its two special tokens).
Status check_workload(const Workload& w);

struct CallContent {
  std::vector<std::string> texts;  // embed texts or rerank documents
  std::string query;               // rerank only
  std::uint64_t tokens = 0;        // real tokens the model computes for this call
};

// The content of call number `call`. Lengths are the same for every call (so every call costs
// the same); the words differ between calls and between texts.
CallContent make_call(const Workload& w, std::uint64_t call);

// The words texts are built from: lowercase English words, each a single token of the vocabulary.
std::span<const std::string_view> single_token_words();

}  // namespace marvolin::bench
