// scmctl: the service manager's tool: starts a service's process and sends it controls (command.h).

#include <iostream>
#include <string_view>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return scmctl::run(arguments, std::cout, std::cerr);
}
