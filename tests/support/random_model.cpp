/*
 * Draws named weight tensors from a seeded generator, writes them out as a snapshot directory, and
 * runs a plain double-precision encoder over the same values. make_random_model fills the maps
 * that write_snapshot and the reference functions both read, so the stored file and the reference
 * pass work from the same numbers. reference_score and reference_embedding both start from
 * reference_hidden and differ in how they reduce its rows. Tensor names tie the parts together: a
 * lookup under a name that was never added throws.
 */
#include "tests/support/random_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace marvolin::testing {
namespace {

// Normal draws by Box-Muller over a fixed engine, so that every standard library gives the
// same weights.
class Normal {
 public:
  explicit Normal(std::uint64_t seed) : engine_(seed) {}
  float operator()(double std) {
    // Adding 1 moves the 53-bit draw from [0, 1) to (0, 1], so the log below never sees zero. The
    // smallest u1, 2^-53, bounds a draw at about 8.6 standard deviations.
    const double u1 = (static_cast<double>(engine_() >> 11) + 1.0) * 0x1.0p-53;
    // Drawn in a statement of its own, because the order of two engine calls inside one expression
    // is unspecified and would change the weights between compilers.
    const double u2 = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    // Only the cosine half of the pair is used, so each call consumes exactly two engine outputs
    // and carries nothing over to the next.
    return static_cast<float>(std * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
  }

 private:
  std::mt19937_64 engine_;
};

// Rounds to a 16-bit float and returns its bit pattern, so 1.0 gives 0x3C00. The cast does the
// rounding; memcpy only reads the bits.
std::uint16_t to_half(float x) {
  const _Float16 h = static_cast<_Float16>(x);
  std::uint16_t bits;
  std::memcpy(&bits, &h, 2);
  return bits;
}

float from_half(std::uint16_t bits) {
  _Float16 h;
  std::memcpy(&h, &bits, 2);
  return static_cast<float>(h);
}

// The one check after the write also catches a failed open, since that already sets the stream's
// fail state. Binary mode matters for the weights: newline translation would shift the tensor
// offsets.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Any type other than "bert" counts as RoBERTa, unknown names included. It decides which position
// row the first token reads.
bool roberta_family(const RandomModelSpec& s) { return s.model_type != "bert"; }

using Matrix = std::vector<double>;  // row-major

// Throws rather than returning something empty, so a spec without the tensors a reference function
// needs stops at the missing name. For example, reference_score on Head::None fails on
// classifier.weight.
const std::vector<float>& get(const RandomModel& m, const std::string& name) {
  auto it = m.tensors.find(name);
  if (it == m.tensors.end()) throw std::runtime_error("reference: no tensor " + name);
  return it->second;
}

// y[rows x out] = x[rows x in] W^T + b, W stored [out, in].
Matrix dense(const RandomModel& m, const std::string& name, const Matrix& x, std::size_t rows, std::size_t in,
             std::size_t out) {
  const auto& w = get(m, name + ".weight");
  const auto& b = get(m, name + ".bias");
  Matrix y(rows * out);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out; ++o) {
      double sum = b[o];
      // Output o reads one contiguous row of W. With in = 2, output 2 uses w[4] and w[5].
      for (std::size_t i = 0; i < in; ++i) sum += x[r * in + i] * static_cast<double>(w[o * in + i]);
      y[r * out + o] = sum;
    }
  return y;
}

// Normalises each row in place. The variance divides by h, not h - 1, and the epsilon sits inside
// the square root, so a constant row gives just the bias instead of a division by zero. A row {1,
// 3} has mean 2 and variance 1, and becomes about {-1, 1} before weight and bias.
void layer_norm(const RandomModel& m, const std::string& name, Matrix& x, std::size_t rows, std::size_t h) {
  const auto& g = get(m, name + ".weight");
  const auto& b = get(m, name + ".bias");
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = x.data() + r * h;
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < h; ++i) mean += row[i];
    mean /= static_cast<double>(h);
    for (std::size_t i = 0; i < h; ++i) var += (row[i] - mean) * (row[i] - mean);
    var /= static_cast<double>(h);
    const double inv = 1.0 / std::sqrt(var + m.spec.layer_norm_eps);
    for (std::size_t i = 0; i < h; ++i) row[i] = (row[i] - mean) * inv * g[i] + b[i];
  }
}

}  // namespace

// All tensors draw from one generator in call order, so adding or moving an add call changes every
// later tensor for the same seed. Pooler and head come last, which leaves the encoder weights the
// same whichever head is chosen.
RandomModel make_random_model(const RandomModelSpec& s) {
  RandomModel m;
  m.spec = s;
  Normal normal(s.seed);
  const std::size_t h = s.hidden, f = s.intermediate;
  auto add = [&](const std::string& name, std::vector<std::size_t> shape, double std, double mean = 0.0) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(mean + normal(std));
    // Rounding here makes the map hold exactly what an F16 file can hold, so the conversion in
    // write_snapshot loses nothing and the reference uses the stored values.
    if (s.dtype == "F16")
      for (auto& x : v) x = from_half(to_half(x));
    m.tensors[name] = std::move(v);
    m.shapes[name] = std::move(shape);
  };
  // Fan-in scaled dense weights keep activations O(1) at any width, so attention is far from
  // uniform and GELU far from linear: faults in either show in the outputs.
  auto add_dense = [&](const std::string& name, std::size_t out, std::size_t in) {
    // With in = 64 the deviation is 0.125: 64 products of variance 1/64 add up to a variance of
    // about 1 for unit inputs.
    add(name + ".weight", {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    add(name + ".bias", {out}, 0.02);
  };
  auto add_norm = [&](const std::string& name) {
    add(name + ".weight", {h}, 0.05, 1.0);
    add(name + ".bias", {h}, 0.02);
  };
  const std::string e = s.prefix + "embeddings.";
  add(e + "word_embeddings.weight", {s.vocab, h}, 0.02);
  add(e + "position_embeddings.weight", {s.max_positions, h}, 0.02);
  add(e + "token_type_embeddings.weight", {s.type_vocab, h}, 0.02);
  add_norm(e + "LayerNorm");
  for (std::size_t l = 0; l < s.layers; ++l) {
    const std::string p = s.prefix + "encoder.layer." + std::to_string(l) + ".";
    for (const char* part : {"query", "key", "value"}) add_dense(p + "attention.self." + part, h, h);
    add_dense(p + "attention.output.dense", h, h);
    add_norm(p + "attention.output.LayerNorm");
    add_dense(p + "intermediate.dense", f, h);
    add_dense(p + "output.dense", h, f);
    add_norm(p + "output.LayerNorm");
  }
  if (s.pooler) add_dense(s.prefix + "pooler.dense", h, h);
  // Head tensors carry no prefix, unlike the encoder and pooler.
  if (s.head == RandomModelSpec::Head::Classifier) add_dense("classifier", 1, h);
  if (s.head == RandomModelSpec::Head::RobertaClassification) {
    add_dense("classifier.dense", h, h);
    add_dense("classifier.out_proj", 1, h);
  }
  return m;
}

void write_snapshot(const RandomModel& m, const std::filesystem::path& dir, const std::filesystem::path& tokenizer_json) {
  const auto& s = m.spec;
  std::filesystem::create_directories(dir);
  nlohmann::json cfg = {
      {"architectures", {s.architecture}},
      {"model_type", s.model_type},
      {"hidden_act", "gelu"},
      {"hidden_size", s.hidden},
      {"intermediate_size", s.intermediate},
      {"num_attention_heads", s.heads},
      {"num_hidden_layers", s.layers},
      {"max_position_embeddings", s.max_positions},
      {"type_vocab_size", s.type_vocab},
      {"vocab_size", s.vocab},
      {"pad_token_id", s.pad_token_id},
      {"layer_norm_eps", s.layer_norm_eps},
      {"torch_dtype", s.dtype == "F16" ? "float16" : "float32"},
      {"attention_probs_dropout_prob", 0.1},
      {"hidden_dropout_prob", 0.1},
      {"classifier_dropout", nullptr},
      {"initializer_range", 0.02},
      {"position_embedding_type", "absolute"},
      {"use_cache", true},
      {"bos_token_id", 0},
      {"eos_token_id", 2},
  };
  write_bytes(dir / "config.json", cfg.dump(2));
  // safetensors: an 8-byte header length, the JSON header, then the tensors back to back.
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& [name, values] : m.tensors) {
    // Offsets count from the start of the data section, not of the file. A first F32 tensor of
    // shape [2, 3] gets {0, 24} and the next one begins at 24.
    const std::size_t begin = data.size();
    for (float x : values) {
      if (s.dtype == "F16") {
        const std::uint16_t bits = to_half(x);
        data.append(reinterpret_cast<const char*>(&bits), 2);
      } else {
        data.append(reinterpret_cast<const char*>(&x), 4);
      }
    }
    header[name] = {{"dtype", s.dtype}, {"shape", m.shapes.at(name)}, {"data_offsets", {begin, data.size()}}};
  }
  // Trailing spaces are still valid JSON. Padding a 1001-byte header to 1008 puts the data at byte
  // 1016, a multiple of 8. The length must be taken after the padding, or a reader would start the
  // tensors too early.
  std::string text = header.dump();
  while (text.size() % 8 != 0) text.push_back(' ');
  const std::uint64_t length = text.size();
  std::string file(8, '\0');
  std::memcpy(file.data(), &length, 8);
  write_bytes(dir / "model.safetensors", file + text + data);
  std::filesystem::copy_file(tokenizer_json, dir / "tokenizer.json", std::filesystem::copy_options::overwrite_existing);
}

std::vector<double> reference_hidden(const RandomModel& m, std::span<const std::uint32_t> ids,
                                     std::span<const std::uint32_t> type_ids) {
  const auto& s = m.spec;
  // hidden must be a multiple of heads, or the last columns of ctx would stay zero. ids and
  // type_ids need equal lengths and values inside their tables, as the lookups below are
  // unchecked.
  const std::size_t n = ids.size(), h = s.hidden, f = s.intermediate, heads = s.heads, d = h / heads;
  const std::string e = s.prefix + "embeddings.";
  const auto& word = get(m, e + "word_embeddings.weight");
  const auto& pos = get(m, e + "position_embeddings.weight");
  const auto& type = get(m, e + "token_type_embeddings.weight");
  // With pad_token_id 1 the first token reads position row 2, so 514 rows serve at most 512
  // tokens.
  const std::size_t first_position = roberta_family(s) ? s.pad_token_id + 1 : 0;
  Matrix x(n * h);
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t i = 0; i < h; ++i)
      x[t * h + i] = static_cast<double>(word[ids[t] * h + i]) + pos[(first_position + t) * h + i] +
                     type[type_ids[t] * h + i];
  layer_norm(m, e + "LayerNorm", x, n, h);

  std::vector<double> scores(n);
  for (std::size_t l = 0; l < s.layers; ++l) {
    const std::string p = s.prefix + "encoder.layer." + std::to_string(l) + ".";
    const Matrix q = dense(m, p + "attention.self.query", x, n, h, h);
    const Matrix k = dense(m, p + "attention.self.key", x, n, h, h);
    const Matrix v = dense(m, p + "attention.self.value", x, n, h, h);
    Matrix ctx(n * h, 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    // Head hh owns d adjacent columns: with hidden 32 and 4 heads, head 2 works on columns 16 to
    // 23. There is no mask, because the input is one unpadded sequence and every token attends to
    // all of them.
    for (std::size_t hh = 0; hh < heads; ++hh)
      for (std::size_t i = 0; i < n; ++i) {
        double top = -INFINITY;
        for (std::size_t j = 0; j < n; ++j) {
          double dot = 0;
          for (std::size_t c = 0; c < d; ++c) dot += q[i * h + hh * d + c] * k[j * h + hh * d + c];
          scores[j] = dot * scale;
          top = std::max(top, scores[j]);
        }
        double sum = 0;
        // Subtracting the top score makes the largest exponential exactly 1, so nothing overflows
        // and the sum is at least 1. Scores {1000, 999} become {1, 0.368}.
        for (std::size_t j = 0; j < n; ++j) sum += scores[j] = std::exp(scores[j] - top);
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t c = 0; c < d; ++c) ctx[i * h + hh * d + c] += scores[j] / sum * v[j * h + hh * d + c];
      }
    Matrix a = dense(m, p + "attention.output.dense", ctx, n, h, h);
    // The residual is added before the norm, and x must still hold the layer's input here.
    for (std::size_t i = 0; i < n * h; ++i) a[i] += x[i];
    layer_norm(m, p + "attention.output.LayerNorm", a, n, h);
    Matrix inter = dense(m, p + "intermediate.dense", a, n, h, f);
    // The exact GELU through erf, not the tanh approximation; 1.0 maps to about 0.841.
    for (double& y : inter) y = 0.5 * y * (1.0 + std::erf(y / std::numbers::sqrt2));
    x = dense(m, p + "output.dense", inter, n, f, h);
    for (std::size_t i = 0; i < n * h; ++i) x[i] += a[i];
    layer_norm(m, p + "output.LayerNorm", x, n, h);
  }
  return x;
}

double reference_score(const RandomModel& m, std::span<const std::uint32_t> ids,
                       std::span<const std::uint32_t> type_ids) {
  const std::size_t h = m.spec.hidden;
  Matrix first = reference_hidden(m, ids, type_ids);
  // Rows are stored one after another, so cutting to h values keeps the first token's row.
  first.resize(h);
  const bool roberta_head = m.spec.head == RandomModelSpec::Head::RobertaClassification;
  // The RoBERTa head wins over a stored pooler. With neither, the classifier reads the hidden
  // state directly, without the tanh.
  if (roberta_head || m.spec.pooler) {
    first = dense(m, roberta_head ? "classifier.dense" : m.spec.prefix + "pooler.dense", first, 1, h, h);
    for (double& y : first) y = std::tanh(y);
  }
  const double logit = dense(m, roberta_head ? "classifier.out_proj" : "classifier", first, 1, h, 1)[0];
  return 1.0 / (1.0 + std::exp(-logit));
}

std::vector<double> reference_embedding(const RandomModel& m, std::span<const std::uint32_t> ids) {
  const std::size_t n = ids.size(), h = m.spec.hidden;
  const std::vector<std::uint32_t> types(n, 0);
  const Matrix x = reference_hidden(m, ids, types);
  std::vector<double> mean(h, 0.0);
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t i = 0; i < h; ++i) mean[i] += x[t * h + i];
  double norm = 0;
  for (double& y : mean) {
    // The max keeps an empty sequence at a zero vector instead of NaN, and the 1e-12 floor below
    // does the same for the division by the norm.
    y /= static_cast<double>(std::max<std::size_t>(n, 1));
    norm += y * y;
  }
  norm = std::max(std::sqrt(norm), 1e-12);
  for (double& y : mean) y /= norm;
  return mean;
}

}  // namespace marvolin::testing
