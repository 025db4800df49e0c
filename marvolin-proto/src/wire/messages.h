#pragma once
// The messages of package marvolin.v1 as plain records: what the service reads and answers.
#include <cstdint>
#include <string>
#include <vector>

namespace marvolin::proto {

struct GetCapabilitiesRequest {};

struct GetCapabilitiesResponse {
  bool embed_enabled = false;
  bool rerank_enabled = false;
  std::uint32_t embed_dim = 0;
  std::vector<std::string> models;
  std::string device;
  std::string version;
};

struct EmbedRequest {
  std::vector<std::string> texts;
  std::string model;
};

struct EmbeddingVector {
  std::vector<float> values;
};

struct EmbedResponse {
  std::vector<EmbeddingVector> embeddings;
  std::string model;
};

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::string model;
};

struct RerankResponse {
  std::vector<float> scores;
  std::string model;
};

}  // namespace marvolin::proto
