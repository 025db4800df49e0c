// Hand-written: the grammar, reading order and error texts are fixed by this program's contract,
// which no argument-parsing library reproduces byte for byte.
#include "marvolin-infer/src/cli/args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "marvolin-infer/src/cli/quoted.h"

namespace marvolin::infer::cli {

// Turns the command line into settings, a help request or an error text. parse_arguments does the
// reading without side effects: it starts from the defaults, lets later options overwrite earlier
// ones, and stops at the first bad argument or help flag. Checks on the combined result wait until
// every argument has been read. parse_args wraps it for a real argv and alone prints or exits.
const std::string_view HELP_TEXT =
    "marvolin-infer \u2014 the marvolin inference sidecar (embed + rerank over gRPC)\n"
    "\n"
    "USAGE:\n"
    "    marvolin-infer [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --listen <addr>         gRPC listen address        [default: 0.0.0.0:50055]\n"
    "    --models-dir <dir>      HF model cache directory   [default: ./models]\n"
    "    --embed-model <repo>    embedding model repo       [default: thenlper/gte-small]\n"
    "    --rerank-model <repo>   cross-encoder model repo   [default: cross-encoder/ms-marco-MiniLM-L-6-v2]\n"
    "    --no-embed              serve rerank only (skip loading the embedder)\n"
    "    --no-rerank             serve embeddings only (skip loading the cross-encoder)\n"
    "    -h, --help              print this help\n"
    "\n"
    "Missing weights are fetched from the Hugging Face Hub into --models-dir on\n"
    "boot (already-cached snapshots resolve offline). MARVOLIN_EMBEDDER_CPU=1\n"
    "forces the CPU device.\n"
    "\n"
    "EXAMPLE:\n"
    "    marvolin-infer --listen 0.0.0.0:50055 --models-dir /var/lib/marvolin-infer/models\n";

namespace {

// These four values are also spelled out in HELP_TEXT, so a change here needs the same change
// there.
constexpr std::string_view DEFAULT_LISTEN = "0.0.0.0:50055";
constexpr std::string_view DEFAULT_MODELS_DIR = "./models";
constexpr std::string_view DEFAULT_EMBED_MODEL = "thenlper/gte-small";
constexpr std::string_view DEFAULT_RERANK_MODEL = "cross-encoder/ms-marco-MiniLM-L-6-v2";

// The argument is shown quoted because it may hold control characters or bytes that are not UTF-8.
ArgsError unknown_argument(std::string_view arg) {
  std::string text = "unknown argument ";
  text += quoted(arg);
  text += "\n\n";
  text += HELP_TEXT;
  return {std::move(text)};
}

// The option can go in unquoted: the caller passes it only after matching it against the known
// names.
ArgsError missing_value(std::string_view option) {
  std::string text(option);
  text += " requires a value\n\n";
  text += HELP_TEXT;
  return {std::move(text)};
}

}  // namespace

ParseOutcome parse_arguments(std::span<const std::string_view> arguments) {
  std::string_view listen_text = DEFAULT_LISTEN;
  Args args;
  args.models_dir = std::filesystem::path(DEFAULT_MODELS_DIR);
  args.embed_model = std::string(DEFAULT_EMBED_MODEL);
  args.rerank_model = std::string(DEFAULT_RERANK_MODEL);

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    // Arguments are UTF-8 text; anything else is refused where it is met, value or not.
    if (!is_valid_utf8(arg)) return unknown_argument(arg);
    // Help wins over anything after it, but an error in an earlier argument has already returned.
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    if (arg == "--no-embed") {
      // The last option wins here too: "--no-embed --embed-model x" leaves the embedder on with x.
      args.embed_model.reset();
      continue;
    }
    if (arg == "--no-rerank") {
      args.rerank_model.reset();
      continue;
    }
    // Names must match whole, so "--listen=addr" is refused as unknown.
    if (arg != "--listen" && arg != "--models-dir" && arg != "--embed-model" && arg != "--rerank-model") {
      return unknown_argument(arg);
    }
    if (i + 1 >= arguments.size()) return missing_value(arg);
    // The next argument is taken as the value even if it looks like an option: "--models-dir
    // --help" sets the directory to "--help" and shows no help.
    std::string_view value = arguments[++i];
    if (!is_valid_utf8(value)) return unknown_argument(value);
    if (arg == "--listen") {
      listen_text = value;
    } else if (arg == "--models-dir") {
      args.models_dir = std::filesystem::path(std::string(value));
    } else if (arg == "--embed-model") {
      args.embed_model = std::string(value);
    } else {
      args.rerank_model = std::string(value);
    }
  }

  // Tested before the address, so this message is the one shown when both are wrong.
  if (!args.embed_model && !args.rerank_model) {
    return ArgsError{"nothing to serve: --no-embed and --no-rerank together leave no model"};
  }
  auto listen = SocketAddress::parse(listen_text);
  if (!listen) {
    return ArgsError{"--listen " + quoted(listen_text) + ": invalid socket address syntax"};
  }
  args.listen = *listen;
  return args;
}

Result<Args> parse_args(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  // The views point into argv without copying. Starting at 1 skips the program name, and a null
  // entry ends the list early.
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);

  ParseOutcome outcome = parse_arguments(arguments);
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  if (auto* err = std::get_if<ArgsError>(&outcome)) return marvolin::error(std::move(err->text));

  std::string help(HELP_TEXT);
  help += '\n';
  bool written = std::fwrite(help.data(), 1, help.size(), stdout) == help.size();
  // fflush comes first in the expression so that it runs even after a short write. Output is
  // buffered, so a full disk may show up only here.
  written = std::fflush(stdout) == 0 && written;
  if (!written) {
    std::fprintf(stderr, "marvolin-infer: cannot write the help text: %s\n", std::strerror(errno));
    std::exit(1);
  }
  // Only HelpRequested gets this far. std::exit does not unwind the stack, so local objects in the
  // callers are not destroyed.
  std::exit(0);
}

}  // namespace marvolin::infer::cli
