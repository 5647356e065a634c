// krbprobe: shows which Kerberos configuration our contexts read and takes the Kerberos file lock
// from the command line (command.h).

#include <iostream>
#include <string_view>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return krbprobe::run(arguments, std::cout, std::cerr);
}
