/*
 * Gives table tests one call that goes from a definition and a text to plain strings. A definition
 * that fails to build is recorded as a test failure and yields "<error>".
 */
#pragma once
// Builds a stage from its JSON text and runs it, for table-driven stage tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer::testing {

inline std::string normalize_with(const std::string& json, const std::string& text) {
  auto n = make_normalizer(nlohmann::json::parse(json));
  if (!n) {
    // ADD_FAILURE is used because ASSERT macros need a function returning void.
    ADD_FAILURE() << json << ": " << n.error();
    return "<error>";
  }
  return (*n)->normalize(text);
}

inline std::vector<std::string> pre_tokenize_with(const std::string& json, const std::string& text,
                                                  bool at_start = true) {
  auto p = make_pre_tokenizer(nlohmann::json::parse(json));
  if (!p) {
    ADD_FAILURE() << json << ": " << p.error();
    return {"<error>"};
  }
  // The whole text enters as a single split carrying the caller's start flag.
  std::vector<Split> splits{Split{text, at_start}};
  (*p)->pre_tokenize(splits);
  std::vector<std::string> out;
  for (auto& s : splits) out.push_back(s.text);
  return out;
}

}  // namespace marvolin::tokenizer::testing
