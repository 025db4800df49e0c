/*
 * Turns a model directory into a parsed configuration, a device choice, opened weights and finally
 * a built encoder. A caller gets a LoadedSnapshot from load_config_and_weights, passes its config
 * and weights to encoder_prefixes for the candidate tensor-name prefixes, and hands those to
 * build_encoder. The functions share no state beyond these values. Failed file, config, weight and
 * build steps come back as error Results carrying text.
 */
#include "marvolin-memory/src/infer/local_model/model_loading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/common/utf8.h"

namespace marvolin::memory {
namespace {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The whole file as UTF-8 text.
Result<std::string> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return marvolin::error(os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal that arrives before any byte was read fails the call with EINTR; nothing is lost,
      // so the read is repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return marvolin::error(os_error_text(err));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // config.json is JSON text, which is UTF-8: anything else fails here, as a read error, rather
  // than later with the stray bytes copied into a parser message.
  if (!utf8::valid(text)) return marvolin::error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<LoadedSnapshot> load_config_and_weights(const std::filesystem::path& dir, std::string_view model_id,
                                               const std::string& prefix) {
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    std::error_code ec;
    const auto path = dir / name;
    // With the error_code overload, a path that cannot be examined, for example for lack of
    // permission, does not throw but counts as missing.
    if (!std::filesystem::exists(path, ec))
      return marvolin::error(prefix + "missing " + name + " at " + path.string());
  }
  auto text = read_text(dir / "config.json");
  if (!text) return marvolin::error(prefix + "reading config.json: " + text.error());
  // Checked on the raw text before the typed parse, so a config that would fail both is reported
  // by the architecture check.
  auto arch = validate_architecture(*text, model_id);
  if (!arch) return marvolin::error(arch.error());
  auto config = BertConfig::parse(*text);
  if (!config) return marvolin::error(prefix + "parsing config.json: " + config.error());
  LoadedSnapshot out;
  out.config = std::move(*config);
  out.device = select_device(model_id);
  // Opened last, so a config rejected above never costs opening the weights.
  auto weights = tensor::WeightFile::open(dir / "model.safetensors");
  if (!weights) return marvolin::error(prefix + "loading model.safetensors: " + weights.error());
  out.weights = std::move(*weights);
  return out;
}

bool any_weight_under(const tensor::WeightFile& weights, std::string_view prefix) {
  for (const auto& name : weights.names())
    if (std::string_view(name).starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> encoder_prefixes(const BertConfig& config, const tensor::WeightFile& weights,
                                          PrefixSearch search) {
  const bool roberta = uses_roberta_positions(config);
  if (search == PrefixSearch::TryInOrder) {
    // For the RoBERTa family, model_type "xlm-roberta" gives "", "xlm-roberta." and "roberta.",
    // while "roberta" gives just "" and "roberta.", because the comparison with back() keeps the
    // same prefix from being tried twice.
    std::vector<std::string> prefixes{""};
    if (config.model_type && !config.model_type->empty()) prefixes.push_back(*config.model_type + ".");
    if (roberta && prefixes.back() != "roberta.") prefixes.push_back("roberta.");
    return prefixes;
  }
  if (any_weight_under(weights, "bert.")) return {"bert."};
  if (roberta && any_weight_under(weights, "roberta.")) return {"roberta."};
  return {""};
}

Result<std::shared_ptr<const tensor::BertEncoder>> build_encoder(const BertConfig& config,
                                                                 const tensor::WeightFile& weights,
                                                                 std::span<const std::string> prefixes) {
  tensor::EncoderConfig ec;
  ec.vocab_size = static_cast<std::size_t>(config.vocab_size);
  ec.hidden_size = static_cast<std::size_t>(config.hidden_size);
  ec.num_layers = static_cast<std::size_t>(config.num_hidden_layers);
  ec.num_heads = static_cast<std::size_t>(config.num_attention_heads);
  ec.intermediate_size = static_cast<std::size_t>(config.intermediate_size);
  ec.max_position_embeddings = static_cast<std::size_t>(config.max_position_embeddings);
  ec.type_vocab_size = static_cast<std::size_t>(config.type_vocab_size);
  ec.layer_norm_eps = static_cast<float>(config.layer_norm_eps);
  ec.activation = config.hidden_act;

  std::string first_error;
  for (const auto& p : prefixes) {
    auto built = tensor::BertEncoder::build(ec, weights, p);
    if (built) return std::move(*built);
    if (first_error.empty()) first_error = built.error();
  }
  // first_error is still empty when the prefix list was empty; the fallback text keeps the
  // returned error from being blank.
  return marvolin::error(first_error.empty() ? "no weight prefix to try" : first_error);
}

}  // namespace marvolin::memory
