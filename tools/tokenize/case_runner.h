#pragma once
// Runs tokenizer cases in the fixture format: one JSON object per case naming a tokenizer
// directory, the inputs and optional truncation/padding overrides; gives the encodings or the
// error as a JSON object. Shared by the marvolin-tokenize tool and the fixture tests.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.h"

namespace marvolin::tokenize_tool {

class CaseRunner {
 public:
  // Tokenizer directories are resolved against root; each is loaded once.
  explicit CaseRunner(std::filesystem::path root);

  // {"ok":true,"encodings":[{"ids":…,"type_ids":…,"attention_mask":…},…]} or {"ok":false,"error":…}.
  nlohmann::json run(const nlohmann::json& c);

 private:
  struct Loaded {
    tokenizer::Tokenizer tokenizer;
    std::optional<tokenizer::TruncationParams> file_truncation;
    std::optional<tokenizer::PaddingParams> file_padding;
  };
  Result<Loaded*> load(const nlohmann::json& c);

  std::filesystem::path root_;
  std::map<std::string, std::unique_ptr<Loaded>> cache_;
};

}  // namespace marvolin::tokenize_tool
