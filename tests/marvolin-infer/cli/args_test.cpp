/*
 * Checks the command-line parser without starting the server: first the layout of the help text,
 * then a table of argument lists with their outcomes. Each list goes through parse_arguments,
 * which answers with one of three alternatives: parsed arguments, a help request or an error text.
 * A successful case states only its differences from the defaults held in Expected, while a
 * failing case gives the whole message. Many rows pin down precedence, that is, which outcome wins
 * when a command line has several problems.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marvolin-infer/src/cli/args.h"

namespace marvolin::infer::cli {
namespace {

// An owning string, so that the table can append the help text to its messages with +.
const std::string HELP(HELP_TEXT);

TEST(HelpText, HasTwentyLinesEachEndedByLineFeed) {
  std::vector<std::string> lines;
  std::string_view rest = HELP_TEXT;
  // The loop below relies on this: without a final line feed, find would return npos, npos + 1
  // would wrap to 0, and remove_prefix(0) would never shorten the rest.
  ASSERT_TRUE(rest.ends_with('\n'));
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // Fatal on a mismatch, because the checks below index lines up to 19.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "marvolin-infer \xE2\x80\x94 the marvolin inference sidecar (embed + rerank over gRPC)");
  EXPECT_EQ(lines[9],
            "    --rerank-model <repo>   cross-encoder model repo   "
            "[default: cross-encoder/ms-marco-MiniLM-L-6-v2]");
  EXPECT_EQ(lines[19], "    marvolin-infer --listen 0.0.0.0:50055 --models-dir /var/lib/marvolin-infer/models");
  // A tab would make the byte offsets checked below differ from the columns seen on a terminal.
  EXPECT_EQ(HELP.find('\t'), std::string::npos);
  // The option descriptions share one column, the defaults another.
  for (int i = 6; i <= 12; ++i) EXPECT_TRUE(lines[i][27] == ' ' && lines[i][28] != ' ') << lines[i];
  for (int i = 6; i <= 9; ++i) EXPECT_EQ(lines[i].find("[default: "), 55u) << lines[i];
}

// Starts out as the result of an empty command line, so changing a default in the parser means
// changing it here too.
struct Expected {
  std::string listen = "0.0.0.0:50055";
  std::string models_dir = "./models";
  // An empty optional means that the model is switched off, which differs from an empty name.
  std::optional<std::string> embed = "thenlper/gte-small";
  std::optional<std::string> rerank = "cross-encoder/ms-marco-MiniLM-L-6-v2";
};

struct Case {
  const char* name;
  // Views of string literals, which outlive the table.
  std::vector<std::string_view> args;
  // Exactly one of these describes the outcome.
  std::optional<Expected> parsed;
  // A case with no parsed value and help left false must set error, since the loop dereferences it
  // without a check.
  bool help = false;
  std::optional<std::string> error = std::nullopt;
};

// Edits a fresh copy of the defaults, so cases can't affect one another. The plain function
// pointer accepts only lambdas that capture nothing.
Expected with(void (*edit)(Expected&)) {
  Expected e;
  edit(e);
  return e;
}

TEST(ParseArguments, Table) {
  using namespace std::string_view_literals;
  const std::string nothing = "nothing to serve: --no-embed and --no-rerank together leave no model";
  // The rows fix this order: arguments are read left to right, and the first help option, unknown
  // argument or missing value ends the reading. Only then comes the check that a model is left,
  // and last the address check. So "--listen x --no-rerank --no-embed" reports the missing models,
  // not the bad address, and "--listen nonsense -h" still gives help. An option takes the next
  // argument as its value whatever it looks like, so "--listen --help" is an address error.
  const std::vector<Case> cases = {
      {"defaults", {}, Expected{}},
      {"all options",
       {"--listen", "[::1]:7000", "--models-dir", "/tmp/m", "--embed-model", "a/b", "--rerank-model", "c/d"},
       with([](Expected& e) {
         e.listen = "[::1]:7000";
         e.models_dir = "/tmp/m";
         e.embed = "a/b";
         e.rerank = "c/d";
       })},
      {"port zero", {"--listen", "127.0.0.1:0"}, with([](Expected& e) { e.listen = "127.0.0.1:0"; })},
      {"empty models dir accepted", {"--models-dir", ""}, with([](Expected& e) { e.models_dir = ""; })},
      {"value may start with a dash", {"--embed-model", "--no-embed"},
       with([](Expected& e) { e.embed = "--no-embed"; })},
      {"no-embed then embed-model switches it on", {"--no-embed", "--embed-model", "org/name"},
       with([](Expected& e) { e.embed = "org/name"; })},
      {"embed-model then no-embed switches it off", {"--embed-model", "org/name", "--no-embed"},
       with([](Expected& e) { e.embed.reset(); })},
      {"no-rerank alone", {"--no-rerank"}, with([](Expected& e) { e.rerank.reset(); })},
      {"no-rerank then rerank-model", {"--no-rerank", "--rerank-model", "x/y"},
       with([](Expected& e) { e.rerank = "x/y"; })},
      {"last listen wins, earlier invalid never checked", {"--listen", "bad", "--listen", "10.0.0.1:80"},
       with([](Expected& e) { e.listen = "10.0.0.1:80"; })},
      {"last models dir wins", {"--models-dir", "a", "--models-dir", "b"},
       with([](Expected& e) { e.models_dir = "b"; })},

      {"help", {"-h"}, std::nullopt, true},
      {"long help", {"--help"}, std::nullopt, true},
      {"help before unknown", {"-h", "--bogus"}, std::nullopt, true},
      {"help after a bad listen value", {"--listen", "nonsense", "-h"}, std::nullopt, true},
      {"help after both models off", {"--no-embed", "--no-rerank", "--help"}, std::nullopt, true},
      {"--help taken as the listen value", {"--listen", "--help"}, std::nullopt, false,
       "--listen \"--help\": invalid socket address syntax"},

      {"unknown", {"--foo"}, std::nullopt, false, "unknown argument \"--foo\"\n\n" + HELP},
      {"unknown before help", {"--bogus", "-h"}, std::nullopt, false, "unknown argument \"--bogus\"\n\n" + HELP},
      {"option=value form", {"--listen=0.0.0.0:1"}, std::nullopt, false,
       "unknown argument \"--listen=0.0.0.0:1\"\n\n" + HELP},
      {"case matters", {"--LISTEN", "1.2.3.4:5"}, std::nullopt, false, "unknown argument \"--LISTEN\"\n\n" + HELP},
      {"no abbreviations", {"--lis"}, std::nullopt, false, "unknown argument \"--lis\"\n\n" + HELP},
      {"no positional arguments", {"serve"}, std::nullopt, false, "unknown argument \"serve\"\n\n" + HELP},
      {"empty argument", {""}, std::nullopt, false, "unknown argument \"\"\n\n" + HELP},
      {"line feed shown escaped", {"--a\nb"}, std::nullopt, false, "unknown argument \"--a\\nb\"\n\n" + HELP},
      {"invalid UTF-8 argument", {"--x\xff"}, std::nullopt, false, "unknown argument \"--x\\x{ff}\"\n\n" + HELP},
      {"invalid UTF-8 value", {"--embed-model", "a\xc3("}, std::nullopt, false,
       "unknown argument \"a\\x{c3}(\"\n\n" + HELP},
      {"unknown wins over a later missing value", {"--x", "--listen"}, std::nullopt, false,
       "unknown argument \"--x\"\n\n" + HELP},

      {"listen without value", {"--listen"}, std::nullopt, false, "--listen requires a value\n\n" + HELP},
      {"models-dir without value", {"--no-rerank", "--models-dir"}, std::nullopt, false,
       "--models-dir requires a value\n\n" + HELP},
      {"embed-model without value", {"--embed-model"}, std::nullopt, false,
       "--embed-model requires a value\n\n" + HELP},
      {"rerank-model without value", {"--rerank-model"}, std::nullopt, false,
       "--rerank-model requires a value\n\n" + HELP},

      {"both models off", {"--no-embed", "--no-rerank"}, std::nullopt, false, nothing},
      {"model check before address check", {"--listen", "x", "--no-rerank", "--no-embed"}, std::nullopt, false,
       nothing},
      {"host name refused", {"--listen", "localhost:50055"}, std::nullopt, false,
       "--listen \"localhost:50055\": invalid socket address syntax"},
      {"empty listen value", {"--listen", ""}, std::nullopt, false, "--listen \"\": invalid socket address syntax"},
      {"listen value quoted with escapes", {"--listen", "1.2.3.4:5 \"\t"}, std::nullopt, false,
       "--listen \"1.2.3.4:5 \\\"\\t\": invalid socket address syntax"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOutcome out = parse_arguments(c.args);
    if (c.parsed) {
      const Args* args = std::get_if<Args>(&out);
      // On failure this prints the parser's error text, or "help" if that was the outcome.
      ASSERT_NE(args, nullptr) << (std::holds_alternative<ArgsError>(out) ? std::get<ArgsError>(out).text : "help");
      // The address is compared after being turned back into text, so "[::1]:7000" must keep its
      // brackets and port 0 must stay 0.
      EXPECT_EQ(args->listen.to_string(), c.parsed->listen);
      EXPECT_EQ(args->models_dir.string(), c.parsed->models_dir);
      EXPECT_EQ(args->embed_model, c.parsed->embed);
      EXPECT_EQ(args->rerank_model, c.parsed->rerank);
      // Holds for every accepted command line: at least one model remains to be served.
      EXPECT_TRUE(args->embed_model || args->rerank_model);
    } else if (c.help) {
      EXPECT_TRUE(std::holds_alternative<HelpRequested>(out));
    } else {
      const ArgsError* err = std::get_if<ArgsError>(&out);
      ASSERT_NE(err, nullptr);
      // Compares the full text, so it also settles which errors carry the help text after a blank
      // line (unknown argument, missing value) and which stand alone (no model, bad address).
      EXPECT_EQ(err->text, *c.error);
    }
  }
}

}  // namespace
}  // namespace marvolin::infer::cli
