// marvolin-tokenize: encodes JSON-lines tokenizer cases from standard input, one JSON line of
// encodings (or the error) per case on standard output.
#include <cstring>
#include <iostream>
#include <string>

#include "tools/tokenize/case_runner.h"

namespace {

constexpr const char* kUsage =
    "usage: marvolin-tokenize [--root DIR]\n"
    "Reads tokenizer cases as JSON lines on standard input and writes one result line per case.\n"
    "  --root DIR  directory the cases' \"tokenizer\" paths are relative to (default ../shared)\n";

}  // namespace

int main(int argc, char** argv) {
  std::string root = "../shared";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
    // A trailing --root with no value fails the bounds test and ends up as an unknown argument,
    // exit status 2.
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
      continue;
    }
    std::cerr << "marvolin-tokenize: unknown argument '" << argv[i] << "'\n" << kUsage;
    return 2;
  }

  // One runner serves the whole stream, so later cases reuse tokenizers already loaded.
  marvolin::tokenize_tool::CaseRunner runner(root);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines, including a lone \r from CRLF input, get no result line.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json out;
    // Without exceptions, a malformed line yields a discarded value and the loop carries on.
    auto c = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (c.is_discarded()) {
      out = {{"ok", false}, {"error", "invalid JSON case"}};
    } else {
      out = runner.run(c);
    }
    // Indent -1 keeps each result on one line; replace substitutes U+FFFD for invalid UTF-8, where
    // the default handler would throw.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
