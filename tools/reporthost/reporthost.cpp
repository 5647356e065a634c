// reporthost: loads Tallyrin as an outside host does and prints one report (command.h).

#include <iostream>
#include <string_view>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return reporthost::run(arguments, {"libTallyrin.so", NP_INSTALLED_SANDBOX}, std::cout, std::cerr);
}
