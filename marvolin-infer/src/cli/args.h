#pragma once
// The command line: options, defaults, help text and error texts.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "marvolin-infer/src/cli/socket_address.h"
#include "platform/common/result.h"

namespace marvolin::infer::cli {

struct Args {
  SocketAddress listen;
  std::filesystem::path models_dir;
  std::optional<std::string> embed_model;   // absent: the embedder is switched off
  std::optional<std::string> rerank_model;  // absent: the cross-encoder is switched off
};

// The help text, 20 lines, each ended by a line feed.
extern const std::string_view HELP_TEXT;

struct HelpRequested {};
struct ArgsError {
  std::string text;
};
using ParseOutcome = std::variant<Args, HelpRequested, ArgsError>;

// Reads the arguments after the program name. Never prints and never ends the process.
ParseOutcome parse_arguments(std::span<const std::string_view> arguments);

// parse_arguments over argv[1..argc). When help is asked for, writes the help text and one more
// line feed to standard output and ends the process with status 0 (1 if stdout cannot take it).
Result<Args> parse_args(int argc, char** argv);

}  // namespace marvolin::infer::cli
