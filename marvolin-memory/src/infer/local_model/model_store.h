#pragma once
// The models directory, a Hugging Face Hub cache: resolves a repository to a local snapshot
// directory, fetching missing files.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/common/result.h"

namespace marvolin::memory {

// True when dir holds config.json, tokenizer.json and model.safetensors (links followed).
bool model_present(const std::filesystem::path& dir);

// A complete snapshot of the repository at the revision found on disk; never touches the network.
std::optional<std::filesystem::path> cached_snapshot(const std::filesystem::path& models_dir, std::string_view repo_id,
                                                     std::string_view revision);

// The snapshot directory, fetched from the Hub when not complete on disk. An empty revision is "main".
Result<std::filesystem::path> download_model(const std::filesystem::path& models_dir, std::string_view repo_id,
                                             std::string_view revision);

}  // namespace marvolin::memory
