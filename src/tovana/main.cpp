// The process entry. For now it answers --help and --version; the application shell grows here.

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Tovana translates comics and letters the translation onto the pages."};
  app.set_version_flag("-V,--version", "tovana " TOVANA_VERSION);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
