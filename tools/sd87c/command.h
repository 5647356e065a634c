// The sd87c command line, apart from main so the tests can run it:
//
//   sd87c compile <policy.json> -o <out.reg> [--guid {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}]
//   sd87c dump <file.reg | blob.bin> [--value NAME]
//   sd87c -h | --help | --version
//
// Exit codes: 0 done; 2 the command line or the input is refused (usage, policy, blob or registry
// file, or an input that cannot be read), nothing written; 1 the output could not be written.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace sd87c {

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace sd87c
