/*
 * Checks the BERT encoder and the dense layer against stored reference results, against
 * hand-computed numbers and against the encoder's own output under other conditions. Most tests
 * load a model directory into a Model, pack sequences into a Batch and compare what forward
 * returns for its view. The same sequences are run alone, beside others, from many threads and on
 * several runtimes, and the results must agree, in some tests bit for bit. Further tests feed bad
 * input, bad configs and renamed or converted weights, and compare the exact error text or the
 * output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/platform/tensor/kernel_paths.h"
#include "platform/tensor/bert_encoder.h"
#include "tests/platform/tensor/safetensors_writer.h"
#include "tests/support/fixtures.h"

namespace marvolin::tensor {
namespace {

using nlohmann::json;

// Maps the JSON key names to the config fields. at() throws on a missing key, so an incomplete
// config.json stops the test instead of leaving a field at its default.
EncoderConfig read_config(const std::filesystem::path& path) {
  std::ifstream in(path);
  json c = json::parse(in);
  EncoderConfig cfg;
  cfg.vocab_size = c.at("vocab_size");
  cfg.hidden_size = c.at("hidden_size");
  cfg.num_layers = c.at("num_hidden_layers");
  cfg.num_heads = c.at("num_attention_heads");
  cfg.intermediate_size = c.at("intermediate_size");
  cfg.max_position_embeddings = c.at("max_position_embeddings");
  cfg.type_vocab_size = c.at("type_vocab_size");
  cfg.layer_norm_eps = c.at("layer_norm_eps");
  cfg.activation = *activation_named(c.at("hidden_act").get<std::string>());
  return cfg;
}

// One tensor name that starts with "bert." decides for the whole file; rfind with position 0
// matches at the start only. The result goes in front of the encoder and pooler names, while
// "classifier" is looked up without it.
std::string prefix_of(const WeightFile& f) {
  for (const auto& n : f.names())
    if (n.rfind("bert.", 0) == 0) return "bert.";
  return "";
}

// Sequences with their ids, types and positions 0..len-1, packed into a ragged batch.
struct Batch {
  std::vector<std::uint32_t> ids, types, positions;
  // Starts with 0 so that sequence s covers tokens offsets[s] up to, not including, offsets[s +
  // 1]. Adding lengths 5, 1 and 130 gives 0, 5, 6, 136.
  std::vector<std::size_t> offsets{0};

  // seq_types must be at least as long as seq_ids, whose size drives the loop. An empty sequence
  // adds no tokens but still repeats the last offset, so it keeps its place in the batch.
  void add(const std::vector<std::uint32_t>& seq_ids, const std::vector<std::uint32_t>& seq_types) {
    for (std::size_t i = 0; i < seq_ids.size(); ++i) {
      ids.push_back(seq_ids[i]);
      types.push_back(seq_types[i]);
      positions.push_back(static_cast<std::uint32_t>(i));
    }
    offsets.push_back(ids.size());
  }
  RaggedBatch view() const { return {ids, types, positions, offsets}; }
};

struct Row {
  std::vector<std::uint32_t> ids, types;
};

struct Case {
  std::string name, kind;
  std::vector<Row> rows;
  json expected;
};

std::vector<Case> read_cases(const std::filesystem::path& path) {
  std::vector<Case> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    // The whole JSON line is kept as expected, because which results it holds, vectors or logits
    // and scores, depends on the kind and is looked up later.
    Case c{j.at("name"), j.at("kind"), {}, j};
    for (std::size_t r = 0; r < j.at("ids").size(); ++r) {
      Row row;
      // Drops the padding: ids 101, 7, 102, 0 with mask 1, 1, 1, 0 become a row of three tokens.
      // Rows keep their order, so row r still belongs to entry r of the expected results.
      for (std::size_t i = 0; i < j["ids"][r].size(); ++i)
        if (j["mask"][r][i].get<int>() == 1) {
          row.ids.push_back(j["ids"][r][i]);
          row.types.push_back(j["type_ids"][r][i]);
        }
      c.rows.push_back(std::move(row));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Averages the token rows of one sequence and scales the mean to length 1. Rows (3, 0) and (3, 8)
// have the mean (3, 4) with norm 5, which gives (0.6, 0.8).
std::vector<float> mean_pool_normalised(const std::vector<float>& hidden, std::size_t begin, std::size_t len,
                                        std::size_t h) {
  std::vector<double> sum(h, 0.0);
  for (std::size_t t = begin; t < begin + len; ++t)
    for (std::size_t c = 0; c < h; ++c) sum[c] += hidden[t * h + c];
  double norm = 0;
  // The floor of 1 here and the floor of 1e-12 on the norm avoid dividing by zero; a sequence
  // without tokens comes out as zeros.
  const double count = std::max<double>(1.0, static_cast<double>(len));
  for (auto& v : sum) {
    v /= count;
    norm += v * v;
  }
  norm = std::max(std::sqrt(norm), 1e-12);
  std::vector<float> out(h);
  for (std::size_t c = 0; c < h; ++c) out[c] = static_cast<float>(sum[c] / norm);
  return out;
}

// Filled step by step by load: the encoder stays null if the file or the build fails, so tests
// assert on it before use. The file is kept because some tests read further tensors from it.
struct Model {
  std::shared_ptr<const WeightFile> file;
  std::shared_ptr<const BertEncoder> encoder;
  std::string prefix;
};

// A runtime of its own: one instruction-set path and a pool of `threads` (the caller included),
// so that every path, and both ways a pass is shared (by column pieces with several threads, by
// row tiles with one), run on any machine.
struct OwnRuntime {
  // threads must be at least 1, since the caller counts as one: 1 gives a pool without workers, 3
  // a pool with two.
  OwnRuntime(const Kernels& k, std::size_t threads)
      : pool(threads - 1),
        gate(threads),
        scratch(threads),
        rt{pool, gate, scratch, k},
        name(std::string(isa_name(k.isa)) + ", " + std::to_string(threads) + " thread(s)") {}
  // rt is initialised from pool, gate and scratch, so they must stay declared before it: members
  // are constructed in declaration order, whatever the order of the initialiser list.
  parallel::ComputePool pool;
  parallel::FifoGate gate;
  ScratchCache scratch;
  Runtime rt;
  std::string name;
};

// Every path this machine runs, each with one thread and with three.
const std::vector<std::unique_ptr<OwnRuntime>>& runtimes() {
  // Built on the first call and shared by the tests after that. The unique_ptr keeps each
  // OwnRuntime at one address while the vector grows, so rt and the members it was built from stay
  // where they are.
  static const auto all = [] {
    std::vector<std::unique_ptr<OwnRuntime>> out;
    for (const Kernels* k : testing::all_kernel_paths())
      for (std::size_t threads : {1u, 3u}) out.push_back(std::make_unique<OwnRuntime>(*k, threads));
    return out;
  }();
  return all;
}

Model load(const std::filesystem::path& dir, const Runtime& rt = Runtime::process()) {
  Model m;
  auto f = WeightFile::open(dir / "model.safetensors");
  // EXPECT is used because ASSERT macros return void and cannot be used in a function that returns
  // a value. The error is recorded here and the caller sees the null encoder.
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
  if (!f) return m;
  m.file = *f;
  m.prefix = prefix_of(*m.file);
  auto e = BertEncoder::build(read_config(dir / "config.json"), *m.file, m.prefix, rt);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  if (e) m.encoder = *e;
  return m;
}

// The fixture's rows, run as one ragged batch, then pooled the way the service pools.
void check_against_reference(const std::filesystem::path& dir, const Runtime& rt) {
  Model m = load(dir, rt);
  ASSERT_TRUE(m.encoder);
  const std::size_t h = m.encoder->config().hidden_size;
  // Which of the two layers exist depends on the weight file. Both stay empty for a file without
  // them, and only the scoring branch below needs them.
  std::optional<Dense> pooler, classifier;
  if (m.file->contains(m.prefix + "pooler.dense.weight")) {
    auto p = Dense::build(*m.file, m.prefix + "pooler.dense", h, h);
    ASSERT_TRUE(p.has_value()) << p.error();
    pooler.emplace(std::move(*p));
  }
  if (m.file->contains("classifier.weight")) {
    auto c = Dense::build(*m.file, "classifier", h, 1);
    ASSERT_TRUE(c.has_value()) << c.error();
    classifier.emplace(std::move(*c));
  }
  auto cases = read_cases(dir / "expected.jsonl");
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch;
    for (const Row& r : c.rows) batch.add(r.ids, r.types);
    auto hidden = m.encoder->forward(batch.view());
    ASSERT_TRUE(hidden.has_value()) << hidden.error();
    ASSERT_EQ(hidden->size(), batch.ids.size() * h);
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      // The full output has one row of h floats for each token, so the offsets that delimit the
      // ids also locate the rows of sequence r.
      const std::size_t begin = batch.offsets[r], len = c.rows[r].ids.size();
      if (c.kind == "embed") {
        auto got = mean_pool_normalised(*hidden, begin, len, h);
        const auto& want = c.expected.at("vectors")[r];
        for (std::size_t i = 0; i < h; ++i)
          EXPECT_NEAR(got[i], want[i].get<double>(), 1e-5) << "row " << r << " [" << i << "]";
      } else {
        // Any kind other than "embed" is scored from the first token's row alone: through the
        // pooler and tanh if the file has one, then through the classifier to a single logit. With
        // h = 32 and begin = 6 that row is elements 192 to 223.
        ASSERT_TRUE(classifier);
        std::vector<float> cls(hidden->begin() + static_cast<std::ptrdiff_t>(begin * h),
                               hidden->begin() + static_cast<std::ptrdiff_t>((begin + 1) * h));
        if (pooler) {
          std::vector<float> pooled(h);
          ASSERT_TRUE(pooler->apply(cls, 1, pooled).has_value());
          for (auto& v : pooled) v = std::tanh(v);
          cls = pooled;
        }
        float logit = 0;
        ASSERT_TRUE(classifier->apply(cls, 1, std::span<float>(&logit, 1)).has_value());
        // The sigmoid turns logit 0 into 0.5, where its slope is largest, 1/4. A logit error above
        // about 4e-6 there already breaks the 1e-6 bound on the score, although the logit's own
        // bound would still accept it.
        const double score = 1.0 / (1.0 + std::exp(-static_cast<double>(logit)));
        EXPECT_NEAR(logit, c.expected.at("logits")[r].get<double>(), 1e-5) << "row " << r;
        EXPECT_NEAR(score, c.expected.at("scores")[r].get<double>(), 1e-6) << "row " << r;
      }
    }
  }
}

// On every instruction-set path and both ways of sharing a pass.
TEST(BertEncoder, EmbedderMatchesReference) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  for (const auto& r : runtimes()) {
    SCOPED_TRACE(r->name);
    check_against_reference(dir, r->rt);
  }
}

TEST(BertEncoder, CrossEncoderMatchesReference) {
  FIXTURE_OR_SKIP(dir, "models/tiny-reranker");
  for (const auto& r : runtimes()) {
    SCOPED_TRACE(r->name);
    check_against_reference(dir, r->rt);
  }
}

// A text's hidden states are the same alone (few rows: by column pieces where there are several
// threads) and among batch-mates of other lengths (by row tiles), on every path.
TEST(BertEncoder, OutputDoesNotDependOnBatchMates) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  for (const auto& r : runtimes()) {
    SCOPED_TRACE(r->name);
    Model m = load(dir, r->rt);
    ASSERT_TRUE(m.encoder);
    const std::size_t h = m.encoder->config().hidden_size;
    std::vector<std::vector<std::uint32_t>> seqs;
    // The lengths are mixed on purpose, with a single token, an empty sequence and long ones side
    // by side, so that a row taken from the wrong neighbour would show.
    for (std::size_t len : {5u, 1u, 130u, 17u, 64u, 0u, 200u}) {
      std::vector<std::uint32_t> s(len);
      // The modulus equals the fixture's vocabulary size, so each id is in range. The term with
      // len gives sequences different starts: for length 5 the first ids are 155 and 8074.
      for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<std::uint32_t>((i * 7919 + len * 31) % 30522);
      seqs.push_back(s);
    }
    Batch all;
    for (const auto& s : seqs) all.add(s, std::vector<std::uint32_t>(s.size(), 0));
    auto together = m.encoder->forward(all.view());
    ASSERT_TRUE(together.has_value());
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      // The lone batch starts at token 0, while in the joint one the sequence starts at
      // all.offsets[i]; with lengths 5, 1, 130 the third begins at token 6. The index below shifts
      // by that many rows of h floats.
      Batch one;
      one.add(seqs[i], std::vector<std::uint32_t>(seqs[i].size(), 0));
      auto alone = m.encoder->forward(one.view());
      ASSERT_TRUE(alone.has_value());
      for (std::size_t j = 0; j < alone->size(); ++j)
        ASSERT_NEAR((*alone)[j], (*together)[all.offsets[i] * h + j], 1e-5) << "sequence " << i;
    }
    auto again = m.encoder->forward(all.view());
    EXPECT_EQ(*again, *together);  // deterministic
  }
}

// First-token rows are the first rows of the full output and mean rows the means of each
// sequence's rows, in both ways the work is shared (few rows by columns, many by row tiles), with
// empty sequences giving zeros, on every path.
TEST(BertEncoder, FirstAndMeanRowsMatchTheFullOutput) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  for (const auto& r : runtimes()) {
    SCOPED_TRACE(r->name);
    Model m = load(dir, r->rt);
    ASSERT_TRUE(m.encoder);
    const std::size_t h = m.encoder->config().hidden_size;
    // One entry is one batch, given by its sequence lengths. {7, 0, 3} has offsets 0, 7, 7, 10 and
    // must yield three rows for First and Mean, though only ten for the full output.
    const std::vector<std::vector<std::size_t>> cases = {{1}, {7, 0, 3}, {0}, {130, 17, 64, 0, 200, 5}};
    for (const auto& lengths : cases) {
      Batch batch;
      for (std::size_t len : lengths) {
        std::vector<std::uint32_t> s(len);
        for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<std::uint32_t>((i * 104729 + len) % 30522);
        batch.add(s, std::vector<std::uint32_t>(len, 0));
      }
      auto all = m.encoder->forward(batch.view());
      auto first = m.encoder->forward(batch.view(), BertEncoder::Rows::First);
      auto mean = m.encoder->forward(batch.view(), BertEncoder::Rows::Mean);
      ASSERT_TRUE(all.has_value() && first.has_value() && mean.has_value());
      ASSERT_EQ(all->size(), batch.offsets.back() * h);
      ASSERT_EQ(first->size(), lengths.size() * h);
      ASSERT_EQ(mean->size(), lengths.size() * h);
      for (std::size_t s = 0; s < lengths.size(); ++s)
        for (std::size_t j = 0; j < h; ++j) {
          // The length has to be tested before the read. In {7, 0, 3} the empty sequence's offset
          // 7 is already the first row of the next one, and in {0} it points past the end of the
          // output.
          const float want = lengths[s] == 0 ? 0.0f : (*all)[batch.offsets[s] * h + j];
          ASSERT_NEAR((*first)[s * h + j], want, 1e-5) << "case of " << lengths.size() << " sequences, sequence " << s;
          double sum = 0;
          for (std::size_t t = batch.offsets[s]; t < batch.offsets[s + 1]; ++t) sum += (*all)[t * h + j];
          const double want_mean = lengths[s] == 0 ? 0.0 : sum / static_cast<double>(lengths[s]);
          // The tolerance grows with the value: a mean of 5 may differ by 5e-6, while anything of
          // size 1 or less gets 1e-6.
          ASSERT_NEAR((*mean)[s * h + j], want_mean, 1e-6 * std::max(1.0, std::abs(want_mean)))
              << "case of " << lengths.size() << " sequences, sequence " << s;
        }
    }
  }
}

TEST(BertEncoder, ConcurrentCallsAgree) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  Model m = load(dir);
  ASSERT_TRUE(m.encoder);
  Batch batch;
  for (std::size_t len : {3u, 40u, 90u}) {
    std::vector<std::uint32_t> s(len);
    // The largest id is 100 + 89 * 90 = 8110, well inside the fixture's vocabulary.
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<std::uint32_t>(100 + i * len);
    batch.add(s, std::vector<std::uint32_t>(len, 1));
  }
  auto want = m.encoder->forward(batch.view());
  ASSERT_TRUE(want.has_value());
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of got, which needs no lock because the vector is not
  // resized. The elements are compared after the joins and hold the result of the last repetition.
  for (auto& g : got)
    threads.emplace_back([&] {
      for (int rep = 0; rep < 3; ++rep) g = *m.encoder->forward(batch.view());
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, *want);
}

// `count` sequences of the given length with ids, types and positions that depend on `seed`.
Batch sequences(std::size_t count, std::size_t len, std::size_t seed) {
  Batch b;
  for (std::size_t s = 0; s < count; ++s) {
    std::vector<std::uint32_t> ids(len), types(len);
    for (std::size_t i = 0; i < len; ++i) {
      // Seed and sequence number shift the starting id, so batches and the sequences in them
      // differ: seed 1 starts sequence 0 at 7919 and sequence 1 at 112648 % 30522 = 21082.
      ids[i] = static_cast<std::uint32_t>((seed * 7919 + s * 104729 + i * 31) % 30522);
      // Alternates between 0 and 1, the two type ids the fixture accepts; the seed decides which
      // comes first.
      types[i] = static_cast<std::uint32_t>((seed + i) % 2);
    }
    b.add(ids, types);
  }
  return b;
}

// A runtime of its own whose gate a test can hold: one forward at a time, two threads.
struct HeldRuntime {
  parallel::ComputePool pool{1};
  // With a single place, a test that holds it keeps every forward on this runtime from computing
  // until it lets go.
  parallel::FifoGate gate{1};
  ScratchCache scratch{1};
  Runtime runtime{pool, gate, scratch, kernels()};
};

// Calls that wait for the gate together are computed in as few passes as the token budget
// allows, kinds kept apart, and each gets bit for bit the rows it gets alone.
TEST(BertEncoder, WaitingCallsAreComputedTogether) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  HeldRuntime held;
  Model m = load(dir, held.runtime);
  ASSERT_TRUE(m.encoder);
  struct Call {
    Batch batch;
    BertEncoder::Rows rows;
  };
  using enum BertEncoder::Rows;
  struct Case {
    const char* name;
    std::vector<Call> calls;
    // How far passes() must rise while the calls of this case run together.
    std::uint64_t passes;
  };
  std::vector<Call> small;
  // Makes 1 to 3 sequences of 5 to 110 tokens for each call. Calls 1, 6 and 11 ask for First and
  // the other thirteen for All. That is 317 and 1483 tokens, each less than the 6000 that fit one
  // pass in the next case, so one pass for each kind is expected.
  for (std::size_t c = 0; c < 16; ++c) {
    Batch b = sequences(1 + c % 3, 5 + 7 * c, c);
    if (c % 4 == 1) b.add({}, {});  // an empty sequence among them
    small.push_back({b, c % 5 == 1 ? First : All});
  }
  const Case cases[] = {
      {"sixteen small calls of both kinds", small, 2},
      // 6 x 500 tokens each: two calls fit the budget together, the third does not.
      {"beyond the token budget", {{sequences(6, 500, 1), All}, {sequences(6, 500, 2), All}, {sequences(6, 500, 3), All}},
       2},
      {"one call on its own", {{sequences(2, 9, 4), First}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lone results are computed before the counter is read, so their passes do not count
    // towards the expected number.
    std::vector<std::vector<float>> alone;
    for (const Call& call : c.calls) {
      auto r = m.encoder->forward(call.batch.view(), call.rows);
      ASSERT_TRUE(r.has_value()) << r.error();
      alone.push_back(std::move(*r));
    }
    std::vector<Result<std::vector<float>>> together(c.calls.size());
    const std::uint64_t before = m.encoder->passes();
    // Declared outside the block that holds the gate. A jthread joins when destroyed, so inside
    // the block, after the Pass, the threads would be joined while the gate is still held and the
    // test would hang.
    std::vector<std::jthread> threads;
    {
      parallel::FifoGate::Pass holding(held.gate);
      for (std::size_t i = 0; i < c.calls.size(); ++i)
        threads.emplace_back([&, i] { together[i] = m.encoder->forward(c.calls[i].batch.view(), c.calls[i].rows); });
      // One caller waits at the gate, the others behind it in the queue.
      while (held.gate.waiting() < 1 || m.encoder->queued() < c.calls.size()) std::this_thread::yield();
    }  // the gate opens with every call waiting
    // Destroying the jthreads joins them, which has to happen before the counter and the results
    // are read.
    threads.clear();
    EXPECT_EQ(m.encoder->passes() - before, c.passes);
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      ASSERT_TRUE(together[i].has_value()) << together[i].error();
      EXPECT_EQ(*together[i], alone[i]) << "call " << i;
    }
  }
}

// Many threads calling at once with batches of every size and every kind: whatever merges
// happen, each call gets its lone result bit for bit.
TEST(BertEncoder, ConcurrentCallsGetTheirLoneResults) {
  constexpr BertEncoder::Rows kKinds[] = {BertEncoder::Rows::First, BertEncoder::Rows::All, BertEncoder::Rows::Mean};
  const auto kind_of = [&](std::size_t t) { return kKinds[t % 3]; };
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  Model m = load(dir);
  ASSERT_TRUE(m.encoder);
  constexpr std::size_t kThreads = 16, kRounds = 4;
  std::vector<Batch> batches;
  std::vector<std::vector<float>> alone;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // Sizes run from 1 to 4 sequences and from 3 to 114 tokens, within the 512 positions of the
    // fixture. Thread 3, for example, gets 4 sequences of 3 + 111 % 120 = 114 tokens.
    batches.push_back(sequences(1 + t % 4, 3 + (t * 37) % 120, t));
    auto r = m.encoder->forward(batches.back().view(), kind_of(t));
    ASSERT_TRUE(r.has_value()) << r.error();
    alone.push_back(std::move(*r));
  }
  std::vector<int> mismatches(kThreads, 0);
  {
    // The block ends the life of the jthreads and so joins them before the counts are read. Each
    // thread counts in its own element, and a failed call counts as a mismatch too.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t round = 0; round < kRounds; ++round) {
          auto r = m.encoder->forward(batches[t].view(), kind_of(t));
          if (!r || *r != alone[t]) ++mismatches[t];
        }
      });
  }
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(BertEncoder, ForwardRejectsBadInput) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  Model m = load(dir);
  ASSERT_TRUE(m.encoder);
  struct Case {
    std::vector<std::uint32_t> ids, types, positions;
    std::vector<std::size_t> offsets;
    std::string error;
  };
  // Each entry breaks one rule and names the exact message. Position 512 is the first one out of
  // range, as positions run from 0 to 511. Offsets {0, 3, 2} start and end correctly, so only the
  // check for decreasing offsets can catch them.
  const Case cases[] = {
      {{101, 40000}, {0, 0}, {0, 1}, {0, 2}, "token id 40000 out of range (vocab 30522)"},
      {{101, 102}, {0, 2}, {0, 1}, {0, 2}, "token type id 2 out of range (type vocab 2)"},
      {{101, 102}, {0, 0}, {0, 512}, {0, 2}, "position 512 out of range (max positions 512)"},
      {{101, 102}, {0}, {0, 1}, {0, 2}, "ids, type ids and positions differ in length"},
      {{101, 102}, {0, 0}, {0, 1}, {0, 1}, "sequence offsets must start at 0 and end at the token count"},
      {{101, 102}, {0, 0}, {0, 1}, {}, "sequence offsets must start at 0 and end at the token count"},
      {{101, 102}, {0, 0}, {0, 1}, {0, 3, 2}, "sequence offsets must not decrease"},
  };
  for (const auto& c : cases) {
    auto r = m.encoder->forward({c.ids, c.types, c.positions, c.offsets});
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Offsets {0} describe no sequence and {0, 0, 0} two sequences without tokens. Both are valid
  // input and give an empty result, not an error.
  const std::vector<std::size_t> no_sequences{0}, two_empty{0, 0, 0};
  for (const auto& offsets : {no_sequences, two_empty}) {
    auto empty = m.encoder->forward({{}, {}, {}, offsets});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());
  }
}

TEST(BertEncoder, BuildChecksConfigAndWeights) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  auto file = WeightFile::open(dir / "model.safetensors");
  ASSERT_TRUE(file.has_value());
  const EncoderConfig good = read_config(dir / "config.json");
  struct Case {
    const char* what;
    EncoderConfig config;
    std::string prefix;
    std::string error;
  };
  std::vector<Case> cases;
  // Copies the good config and applies one change, so the expected error comes from that change
  // alone. The prefix stays empty unless a case passes its own.
  auto with = [&](const char* what, auto change, std::string error, std::string prefix = "") {
    EncoderConfig c = good;
    change(c);
    cases.push_back({what, c, prefix, error});
  };
  with(
      "zero heads", [](EncoderConfig& c) { c.num_heads = 0; },
      "num_attention_heads must be between 1 and 1024 (got 0)");
  with(
      "zero hidden", [](EncoderConfig& c) { c.hidden_size = 0; }, "hidden_size must be between 1 and 16384 (got 0)");
  // 2 to the power 40 is 1099511627776. The expected message is about the allowed range and not
  // about a tensor shape, so the range has to be checked first.
  with(
      "absurd vocab", [](EncoderConfig& c) { c.vocab_size = std::size_t{1} << 40; },
      "vocab_size must be between 1 and 16777216 (got 1099511627776)");
  with(
      "indivisible heads", [](EncoderConfig& c) { c.num_heads = 5; },
      "hidden_size 32 is not divisible by num_attention_heads 5");
  with(
      "NaN eps", [](EncoderConfig& c) { c.layer_norm_eps = std::nanf(""); },
      "layer_norm_eps must be a finite number >= 0");
  with(
      "vocab differs", [](EncoderConfig& c) { c.vocab_size = 100; },
      "tensor 'embeddings.word_embeddings.weight' has shape [30522, 32], expected [100, 32]");
  // Layers are numbered from 0, so a third layer is looked up as encoder.layer.2, which the
  // fixture does not have.
  with(
      "more layers than stored", [](EncoderConfig& c) { c.num_layers = 3; },
      "missing tensor 'encoder.layer.2.attention.self.query.weight'");
  with(
      "wrong FFN width", [](EncoderConfig& c) { c.intermediate_size = 48; },
      "tensor 'encoder.layer.0.intermediate.dense.weight' has shape [64, 32], expected [48, 32]");
  with(
      "wrong prefix", [](EncoderConfig&) {}, "missing tensor 'bert.embeddings.word_embeddings.weight'", "bert.");
  for (const auto& c : cases) {
    auto e = BertEncoder::build(c.config, **file, c.prefix);
    ASSERT_FALSE(e.has_value()) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what;
  }
  // Weights are stored as [outputs, inputs], so asking for 32 inputs and 2 outputs expects [2,
  // 32].
  EXPECT_EQ(Dense::build(**file, "pooler.dense", 32, 2).error(),
            "tensor 'pooler.dense.weight' has shape [32, 32], expected [2, 32]");
}

TEST(Dense, AppliesWeightAndBias) {
  // weight [2, 3], bias [2], stored under "head." and given with or without the dot.
  auto file = WeightFile::from_bytes(
      testing::make_safetensors({{"head.weight", "F32", {2, 3}, testing::f32_bytes({1, 2, 3, -1, 0, 0.5f})},
                                 {"head.bias", "F32", {2}, testing::f32_bytes({0.25f, -4})}}));
  ASSERT_TRUE(file.has_value());
  for (const char* prefix : {"head", "head."}) {
    auto dense = Dense::build(**file, prefix, 3, 2);
    ASSERT_TRUE(dense.has_value()) << dense.error();
    const std::size_t rows = 70;  // several row tiles and a padded remainder
    std::vector<float> x(rows * 3), y(rows * 2);
    // With input (r, 1, -2) the first output is r + 2 - 6 + 0.25 and the second is -r - 1 - 4, so
    // a misplaced row changes the result. Row 2 gives -1.75 and -7.
    for (std::size_t r = 0; r < rows; ++r) {
      x[r * 3] = static_cast<float>(r);
      x[r * 3 + 1] = 1;
      x[r * 3 + 2] = -2;
    }
    ASSERT_TRUE(dense->apply(x, rows, y).has_value());
    for (std::size_t r = 0; r < rows; ++r) {
      const float v = static_cast<float>(r);
      EXPECT_FLOAT_EQ(y[r * 2], v + 2 - 6 + 0.25f) << r;
      EXPECT_FLOAT_EQ(y[r * 2 + 1], -v - 1 - 4) << r;
    }
    std::vector<float> short_y(3, 7.0f);  // fewer than rows x out: an error, nothing written
    // x still holds all 70 * 3 = 210 values, more than two rows need. The output is what falls
    // short: 2 rows of 2 need 4 places and there are 3.
    EXPECT_EQ(dense->apply(x, 2, short_y).error(), "dense layer 3 -> 2 given 210 inputs and room for 3 outputs for 2 rows");
    for (float v : short_y) EXPECT_EQ(v, 7.0f);
  }
  EXPECT_EQ(Dense::build(**file, "head", 3, 1).error(), "tensor 'head.weight' has shape [2, 3], expected [1, 3]");
  EXPECT_EQ(Dense::build(**file, "classifier", 3, 2).error(), "missing tensor 'classifier.weight'");
}

TEST(BertEncoder, ParsesActivationNames) {
  EXPECT_EQ(activation_named("gelu"), Activation::Gelu);
  EXPECT_EQ(activation_named("gelu_new"), Activation::GeluTanh);
  EXPECT_EQ(activation_named("gelu_pytorch_tanh"), Activation::GeluTanh);
  EXPECT_EQ(activation_named("relu"), Activation::Relu);
  EXPECT_EQ(activation_named("swish"), Activation::Silu);
  // Names are matched with their case, and an unknown one gives nullopt.
  EXPECT_EQ(activation_named("GELU"), std::nullopt);
}

// Copies a weight file as F32, renaming tensors; lets stored forms be compared value for value.
std::vector<std::byte> rewrite_as_f32(const WeightFile& f,
                                      const std::function<std::string(const std::string&)>& rename) {
  std::vector<testing::TensorBytes> out;
  for (const auto& name : f.names()) {
    auto shape = f.shape_of(name);
    if (!shape) continue;
    auto w = f.get(name, *shape);
    if (!w) continue;  // not a float tensor
    out.push_back({rename(name), "F32", *shape, testing::f32_bytes({w->data().begin(), w->data().end()})});
  }
  return testing::make_safetensors(out);
}

// Looks for the script in the tools directory beside the fixtures. nullopt means there is no
// fixtures root or no script, and the caller reports the tool as absent.
std::optional<std::filesystem::path> testing_tool() {
  auto root = marvolin::testing::fixtures_root();
  if (!root) return std::nullopt;
  auto p = *root / ".." / "tools" / "make_model.py";
  if (!std::filesystem::exists(p)) return std::nullopt;
  return p;
}

// The process id keeps test processes running at the same time apart, and the tag separates
// directories within one process. Leftovers under the same name are removed first, so the
// directory starts empty.
std::filesystem::path temp_dir(const std::string& tag) {
  auto p = std::filesystem::path(::testing::TempDir()) / ("encoder_test_" + tag + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// The ids stay below 500 and the types below 2, so the batch suits both the fixture and the small
// generated model. A failed run is recorded and gives an empty vector.
std::vector<float> run_fixed_batch(const BertEncoder& e) {
  Batch b;
  b.add({101, 203, 303, 37, 321, 102}, {0, 0, 0, 1, 1, 1});
  b.add({101, 459, 102}, {0, 0, 0});
  auto r = e.forward(b.view());
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : std::vector<float>{};
}

// Half-precision storage: the encoder built from F16/BF16 weights equals the one built from the
// same values stored as F32.
TEST(BertEncoder, HalfPrecisionStorageMatchesF32) {
  const char* python = "/usr/bin/python3";
  auto tool = testing_tool();
  if (!tool) FIXTURE_ABSENT("tool make_model.py");
  for (const char* dtype : {"F16", "BF16"}) {
    SCOPED_TRACE(dtype);
    auto dir = temp_dir(dtype);
    // The sizes have to fit together: 48 is divisible by 3 heads, and the vocabulary of 500 covers
    // the ids in run_fixed_batch. A nonzero exit status is reported as a missing tool, not as a
    // wrong encoder.
    const std::string cmd = std::string(python) + " " + tool->string() +
                            " --layers 2 --hidden 48 --heads 3 --intermediate 96 --vocab 500 --max-pos 64 --dtype " +
                            dtype + " --position-ids-buffer " + (dir / "m").string() + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) FIXTURE_ABSENT("a working make_model.py (python3-numpy)");
    Model half = load(dir / "m");
    ASSERT_TRUE(half.encoder);
    auto f32 = WeightFile::from_bytes(rewrite_as_f32(*half.file, [](const std::string& n) { return n; }));
    ASSERT_TRUE(f32.has_value()) << f32.error();
    auto full = BertEncoder::build(half.encoder->config(), **f32, "");
    ASSERT_TRUE(full.has_value()) << full.error();
    // Exact equality is fair because F32 can represent every F16 and BF16 value, so the conversion
    // loses nothing.
    EXPECT_EQ(run_fixed_batch(*half.encoder), run_fixed_batch(**full));
    std::filesystem::remove_all(dir);
  }
}

TEST(BertEncoder, AcceptsOldLayerNormNames) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  Model m = load(dir);
  ASSERT_TRUE(m.encoder);
  auto renamed = WeightFile::from_bytes(rewrite_as_f32(*m.file, [](const std::string& n) {
    std::string s = n;
    // Replaces the last occurrence, which turns embeddings.LayerNorm.weight into
    // embeddings.LayerNorm.gamma. Names without LayerNorm pass through unchanged.
    if (s.find("LayerNorm.weight") != std::string::npos) s.replace(s.rfind("weight"), 6, "gamma");
    if (s.find("LayerNorm.bias") != std::string::npos) s.replace(s.rfind("bias"), 4, "beta");
    return s;
  }));
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  // Proves that the renaming took effect; otherwise the comparison below could pass without the
  // old names being used.
  ASSERT_TRUE((*renamed)->contains("embeddings.LayerNorm.gamma"));
  auto old = BertEncoder::build(m.encoder->config(), **renamed, "");
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(run_fixed_batch(**old), run_fixed_batch(*m.encoder));
}

}  // namespace
}  // namespace marvolin::tensor
