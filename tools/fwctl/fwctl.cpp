// fwctl: lists the products registered with Windows Firewall (command.h).

#include <iostream>
#include <string_view>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return fwctl::run(arguments, std::cout, std::cerr);
}
