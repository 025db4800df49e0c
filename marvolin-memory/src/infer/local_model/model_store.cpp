/*
 * Finds a model's snapshot directory in a Hub cache and downloads the files when no complete one
 * is there. download_model first asks cached_snapshot, which tries the revision as a directory
 * name and then as a ref file that names a commit; either candidate counts only if model_present
 * finds all three files. Failing that, it builds a hub client on the same models directory and
 * requests each file in turn. The UTF-8 helpers turn a ref file's content into a directory name.
 */
#include "marvolin-memory/src/infer/local_model/model_store.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/hub/hub_client.h"

namespace fs = std::filesystem;

namespace marvolin::memory {
namespace {

constexpr std::array<const char*, 3> kModelFiles = {"config.json", "tokenizer.json", "model.safetensors"};
constexpr const char* kClientLabel = "hub client";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not well formed.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len;
  // Smallest code point that needs this length. Anything lower is an overlong form: C0 80 decodes
  // to 0, below 0x80, and is refused.
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 starts as 0x02 and becomes 0x80 | 0x20 = 0xA0,
    // the no-break space.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text with Unicode whitespace trimmed at both ends; nothing when it is not valid UTF-8.
std::optional<std::string> trim_unicode(std::string_view s) {
  std::vector<std::pair<size_t, bool>> starts;  // (byte offset, is space) per code point
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return std::nullopt;
    starts.emplace_back(i, is_unicode_space(cp));
    i += n;
  }
  size_t b = 0, e = starts.size();
  while (b < e && starts[b].second) ++b;
  while (e > b && starts[e - 1].second) --e;
  if (b == e) return std::string();
  size_t from = starts[b].first;
  // starts[e] is the first trimmed trailing space, so its offset ends the kept text. For "ab\n" e
  // is 2 and the result is bytes 0 to 2, "ab"; with nothing trimmed the text runs to its end.
  size_t to = e < starts.size() ? starts[e].first : s.size();
  return std::string(s.substr(from, to - from));
}

std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  // On POSIX systems a directory can open as a stream and fail only when read, so it is turned
  // away beforehand.
  if (fs::is_directory(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

bool model_present(const fs::path& dir) {
  for (const char* name : kModelFiles) {
    std::error_code ec;
    if (!fs::exists(dir / name, ec)) return false;
  }
  return true;
}

std::optional<fs::path> cached_snapshot(const fs::path& models_dir, std::string_view repo_id, std::string_view revision) {
  const fs::path repo_dir = models_dir / hub::repo_folder_name(repo_id);
  const fs::path direct = repo_dir / "snapshots" / std::string(revision);
  if (model_present(direct)) return direct;

  auto text = read_text(repo_dir / "refs" / std::string(revision));
  if (!text) return std::nullopt;
  auto commit = trim_unicode(*text);
  // An empty commit would make the path below name the snapshots directory itself instead of one
  // snapshot.
  if (!commit || commit->empty()) return std::nullopt;
  fs::path snapshot = repo_dir / "snapshots" / *commit;
  if (model_present(snapshot)) return snapshot;
  return std::nullopt;
}

Result<fs::path> download_model(const fs::path& models_dir, std::string_view repo_id, std::string_view revision) {
  // Filled in before the cache lookup, so an empty revision and "main" find the same snapshot.
  const std::string rev = revision.empty() ? std::string("main") : std::string(revision);
  if (auto cached = cached_snapshot(models_dir, repo_id, rev)) return *cached;

  const std::string repo(repo_id);
  hub::ClientConfig config = hub::ClientConfig::from_env();
  // Replaces the environment's cache directory, so downloads go to the tree that cached_snapshot
  // searches.
  config.cache_dir = models_dir;
  auto client = hub::Client::build(std::move(config));
  if (!client) return error(std::string(kClientLabel) + " api init for '" + repo + "': " + client.error());

  const hub::Repo handle = client->model(repo, rev);
  std::optional<fs::path> snapshot;
  for (const char* name : kModelFiles) {
    auto path = handle.get(name);
    if (!path) return error(std::string("fetching ") + name + " for '" + repo + "@" + rev + "': " + path.error());
    if (!path->has_parent_path()) return error(std::string("fetched ") + name + " has no parent directory");
    fs::path parent = path->parent_path();
    // The first file fixes the directory and the others must match it, since the caller receives a
    // single path for all three.
    if (!snapshot) {
      snapshot = parent;
    } else if (parent != *snapshot) {
      return error(std::string(kClientLabel) + " returned '" + repo + "@" + rev + "' files in differing directories");
    }
  }
  return *snapshot;
}

}  // namespace marvolin::memory
