// conf: refreshes the configuration tables and writes the server's table code.
// Started from its own folder, Tools/conf, with no arguments.
#include <exception>
#include <iostream>

#include "Generator.h"

int main() {
  try {
    conf::Run(std::cout);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  } catch (...) {
  }
  // A failed run has said why on standard output; the tool has no failure status.
  return 0;
}
