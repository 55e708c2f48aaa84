// Writes the interface's TypeScript bindings, generated from the command table, to the file named
// on the command line (web/src/bindings.ts), or to standard output.

#include "app/interface/bindings.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  std::string text = tovana::app::bindings::typescript();
  if (argc < 2) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "tovana_bindings: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
