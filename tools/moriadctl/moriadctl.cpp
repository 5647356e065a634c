// moriadctl: edits the Moriad double's shared state from the command line, so that an operator can
// change what the protection-state device answers while drivers run (command.h).

#include <iostream>
#include <string_view>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return moriadctl::run(arguments, std::cout, std::cerr);
}
