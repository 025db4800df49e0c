// Runs parse_args as the program's entry does and prints the parsed record on success.
#include <cstdio>
#include <string>

#include "marvolin-infer/src/cli/cli.h"

int main(int argc, char** argv) {
  auto args = marvolin::cli::parse_args(argc, argv);
  if (!args) {
    std::string line = "marvolin-infer: " + args.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 2;
  }
  std::printf("listen=%s models_dir=%s embed=%s rerank=%s\n", args->listen.to_string().c_str(),
              args->models_dir.c_str(), args->embed_model ? args->embed_model->c_str() : "-",
              args->rerank_model ? args->rerank_model->c_str() : "-");
  return 0;
}
