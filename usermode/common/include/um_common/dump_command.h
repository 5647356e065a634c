// The dump generator's command line: the "UserDump" template with its four arguments, formatted
// without printf. Each conversion is checked against the type of the argument it takes, in order
// (process ID: integer, dump path: string, exception pointers: pointer, thread ID: integer), and
// formatted as the Windows C runtime formats it:
//   integers  d i u x X o, an optional "l"; flags - + space # 0 and a width
//   strings   s ls ws (UTF-16 text; a null one prints "(null)"); flags - and 0 (zeros pad, as
//             that runtime pads) and a width
//   pointers  p: 16 upper-case hexadecimal digits, "0X" before them with #; flags - 0 and a width
// and "%%" gives "%". Anything else (a precision, a "*" width, %n, %c, another length, a
// conversion whose type does not match its argument, a fifth conversion, a lone "%") refuses the
// template, as does a line longer than 259 characters: a refused template starts nothing.
#pragma once

#include <string>
#include <string_view>

#include "um/types.h"

namespace um_common {

inline constexpr size_t kDumpCommandMax = 259;

struct DumpCommandArguments {
  DWORD processId;
  const WCHAR* dumpPath;
  const void* exceptionPointers;
  DWORD threadId;
};

// The line, or the empty text with `refusal` saying why.
std::u16string ExpandDumpCommand(std::u16string_view commandTemplate, const DumpCommandArguments& arguments,
                                 std::u16string& refusal);

}  // namespace um_common
