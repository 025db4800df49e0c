// make_large_unigram BASE_TOKENIZER_JSON OUT_JSON [PIECES]: writes the grown Unigram
// tokenizer.json (default 250,000 pieces), for start-up measurements with the real binaries.
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "bench/tokenizer/large_unigram.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: make_large_unigram BASE_TOKENIZER_JSON OUT_JSON [PIECES]\n";
    return 2;
  }
  const std::size_t pieces = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 250000;
  const std::string base = marvolin::bench::read_file(argv[1]);
  if (base.empty()) {
    std::cerr << "make_large_unigram: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary) << marvolin::bench::large_unigram_json(base, pieces);
  return 0;
}
