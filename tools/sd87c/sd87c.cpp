// sd87c: compiles a readable JSON policy into Corbel's configuration blob and registry file, and
// dumps a blob back to JSON. See command.h.

#include <iostream>
#include <string>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return sd87c::run(args, std::cout, std::cerr);
}
