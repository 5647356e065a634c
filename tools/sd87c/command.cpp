// The sd87c command line. See command.h.

#include "command.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/registry.h"
#include "base/text.h"
#include "block_page_json.h"
#include "ids_bases_json.h"
#include "ip_lists_json.h"
#include "pkt_signatures_json.h"
#include "policy.h"
#include "policy_notes.h"
#include "sd87/format.h"
#include "telemetry_json.h"
#include "url_lists_json.h"

namespace sd87c {

namespace {

// Printed for help and after every UsageError; the help test checks that each word of the command
// line has its own line.
constexpr std::string_view kUsage =
    "usage: sd87c compile <policy.json> -o <out.reg> [--guid {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}]\n"
    "       sd87c dump <file.reg | blob.bin> [--value NAME]\n"
    "  compile <policy.json>   compiles the JSON policy into Corbel's configuration blob (and its IDS bases)\n"
    "  -o <out.reg>            the registry file compile writes, holding the blob\n"
    "  --guid {...}            the configuration's GUID (default: derived from the blob)\n"
    "  dump <file.reg>         prints the blob of a registry file (and its IDS bases) as JSON\n"
    "  dump <blob.bin>         prints a raw blob as JSON\n"
    "  --value NAME            the registry value dump reads (default: the one \"USN\" names)\n"
    "  -h, --help              prints this text\n"
    "  --version               prints the version\n"
    "exit status: 0 done; 1 the output could not be written; 2 a bad command line or input (a policy, blob\n"
    "             or registry file refused, or an input that cannot be read), nothing written\n";

// The only error that run follows with the usage text.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input that cannot be read: refused as bad input is, exit code 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output that cannot be written: exit code 1.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's bytes, else an InputError with the system's reason ("cannot read x: No such file or
// directory"); a folder opens, but reading it fails.
std::string read_file(const std::filesystem::path& path) {
  // Builds, but does not throw, an InputError carrying the C library's text for the error number.
  const auto refused = [&](int error) { return InputError("cannot read " + path.string() + ": " + std::strerror(error)); };
  std::error_code ignored;
  // Checked before opening so a folder gives "Is a directory" for both commands; a failed check is
  // ignored and the open below decides.
  if (std::filesystem::is_directory(path, ignored)) throw refused(EISDIR);
  // Cleared so that an open failing without setting errno reports EIO instead of a stale number.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw refused(errno != 0 ? errno : EIO);
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    throw refused(errno != 0 ? errno : EIO);
  }
}

// A file that is not an SD87 blob is read as a registry file; one holding bytes no text holds (a
// zero byte, or bytes that are not UTF-8 nor the UTF-16 of a registry export) is neither.
Bytes blob_of_registry_file(std::string_view text, const std::string& file, const std::optional<std::string>& value) {
  // Registry parse errors keep their own message when the input looks like text; only other input
  // is reworded.
  try {
    return blob_from_registry_text(text, file, value);
  } catch (const platform::RegistryFileError& error) {
    // FF FE is the UTF-16 little-endian byte order mark.
    const bool utf16_export = text.starts_with("\xFF\xFE");
    // Text with no zero byte that is valid UTF-8 counts as a registry file that is wrong, so its
    // own error is rethrown.
    if (utf16_export || (text.find('\0') == std::string_view::npos && platform::is_valid_utf8(text))) throw;
    throw DumpError(file + " is neither an SD87 blob (whose first bytes are \"SD87\") nor a registry file: " +
                    (error.line() != 0 ? "line " + std::to_string(error.line()) + ": " : "") + error.reason());
  }
}

// Through a temporary renamed over the target, so a failed write leaves no half file.
void write_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary sits next to the target, so the rename stays within one directory.
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // Any failure to open, write or flush removes the partial temporary and throws FileError,
    // which run turns into exit status 1.
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw FileError("cannot write " + path.string());
    }
  }
  std::error_code error;
  // A rename replaces an existing target, so a second compile to the same path overwrites it.
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // The error code is reused only so that the remove cannot throw; FileError is thrown either
    // way.
    std::filesystem::remove(temporary, error);
    throw FileError("cannot write " + path.string());
  }
}

// The input file and the options after it; each option takes one argument.
struct Arguments {
  bool help = false;  // -h or --help among them: the usage is printed, nothing else done
  // The one positional argument; empty means none has been seen yet.
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> guid;
  std::optional<std::string> value;
};

// The compile flag decides which options count, so an option of the other command, such as "-o"
// given to dump, is an unexpected argument.
Arguments parse_arguments(std::span<const std::string> args, bool compile) {
  Arguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* option = nullptr;
    if (compile && arg == "-o")
      option = &parsed.output;
    else if (compile && arg == "--guid")
      option = &parsed.guid;
    else if (!compile && arg == "--value")
      option = &parsed.value;
    // Help ends the parse at once, so later words go unchecked and the input and output checks are
    // skipped; since an option's argument is taken by ++i, "-o -h" makes "-h" the output file.
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (option) {
      // The option is the last word, so it has no argument.
      if (i + 1 == args.size()) throw UsageError(arg + " needs an argument");
      if (*option) throw UsageError(arg + " given twice");
      *option = args[++i];
    } else if (arg.starts_with("-") || !parsed.input.empty()) {
      throw UsageError("unexpected argument " + arg);
    } else {
      parsed.input = arg;
    }
  }
  if (parsed.input.empty()) throw UsageError("no input file");
  if (compile && !parsed.output) throw UsageError("no output file (-o)");
  return parsed;
}

// Every refusal comes before write_file, so a refused input leaves no output file behind.
int compile(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const Arguments parsed = parse_arguments(args, true);
  if (parsed.help) {
    out << kUsage;
    return 0;
  }
  std::optional<std::string> guid;
  if (parsed.guid) {
    // normalize_guid gives nullopt for a malformed GUID; the option test shows a lower-case GUID
    // written in upper case.
    guid = normalize_guid(*parsed.guid);
    if (!guid) throw UsageError("--guid " + *parsed.guid + " is not {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
  }
  const std::string text = read_file(parsed.input);
  Bytes blob;
  std::vector<SideContainer> side;
  try {
    const Json policy = parse_policy(text);
    blob = compile_policy(policy);
    side = compile_side_containers(policy);
  } catch (const PolicyError& error) {
    // Rethrown with the same path but with the input file name before the reason, so the message
    // reads path, file, then reason.
    throw PolicyError(error.path(), parsed.input + ": " + error.reason());
  }
  // Without --guid the GUID is derived from the blob, so the same policy always writes the same
  // file.
  const std::string registry = registry_text(blob, guid ? *guid : derive_guid(blob), side);
  write_file(*parsed.output, registry);
  platform::Registry written;
  // Notes come from the file as written, reloaded from its text, and go to err without changing
  // the exit status.
  written.load_text(registry, *parsed.output);
  for (const auto& note : policy_notes(written, *parsed.output)) err << "sd87c: note: " << note << '\n';
  return 0;
}

int dump(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const Arguments parsed = parse_arguments(args, false);
  if (parsed.help) {
    out << kUsage;
    return 0;
  }
  const std::string text = read_file(parsed.input);
  // Only input that starts with "SD87" is a raw blob; everything else is parsed as a registry
  // file.
  const bool raw_blob = text.size() >= sizeof SD87_MAGIC && text.compare(0, sizeof SD87_MAGIC, "SD87") == 0;
  if (raw_blob && parsed.value) throw UsageError("--value needs a registry file; " + parsed.input + " is a blob");
  const Bytes blob =
      raw_blob ? Bytes(text.begin(), text.end()) : blob_of_registry_file(text, parsed.input, parsed.value);
  std::vector<std::string> notes;
  Json policy;
  // The dumper is chosen by the blob's content: IDS bases, telemetry, or else the main
  // configuration.
  if (is_ids_bases_blob(blob)) {
    policy[std::string(kIDSBasesKey)] = dump_ids_bases(blob);
  } else if (is_telemetry_blob(blob)) {
    policy[std::string(kTelemetryName)] = dump_telemetry(blob, &notes);
  } else {
    policy = dump_blob(blob, &notes);
  }
  // Side containers are added only for the file's default value; with --value the dump is that
  // value's blob alone, as the option test checks.
  if (!raw_blob && !parsed.value) {
    if (const auto bases = side_container_from_registry_text(text, parsed.input, kIDSBasesPointer)) {
      policy[std::string(kIDSBasesKey)] = dump_ids_bases(*bases);
    }
    if (const auto pkt_signatures = side_container_from_registry_text(text, parsed.input, kPktSignaturesPointerValue)) {
      policy[std::string(kPktSignaturesName)] = dump_pkt_signatures(*pkt_signatures, &notes);
    }
    // Both URL lists share dump_url_list; the key tells it which list it dumps.
    for (const auto& [key, pointer] :
         {std::pair{kURLBlackName, kURLBlackPointerValue}, std::pair{kURLWhiteName, kURLWhitePointerValue}}) {
      if (const auto list = side_container_from_registry_text(text, parsed.input, pointer)) {
        policy[std::string(key)] = dump_url_list(*list, key, &notes);
      }
    }
    if (const auto block_page = side_container_from_registry_text(text, parsed.input, kBlockPagePointerValue)) {
      policy[std::string(kBlockPageName)] = dump_block_page(*block_page, &notes);
    }
    if (const auto ip_lists = side_container_from_registry_text(text, parsed.input, kIPListsPointerValue)) {
      policy[std::string(kIPListsName)] = dump_ip_lists(*ip_lists, &notes);
    }
    if (const auto telemetry = side_container_from_registry_text(text, parsed.input, kTelemetryPointerValue)) {
      policy[std::string(kTelemetryName)] = dump_telemetry(*telemetry, &notes);
    }
  }
  // The JSON goes to out and the notes to err, so out stays parseable JSON.
  out << policy.dump(2) << '\n';
  for (const auto& note : notes) err << "sd87c: note: " << note << '\n';
  return 0;
}

}  // namespace

// Maps each failure to an exit status: refused usage, policy, blob, registry file or input give 2,
// and only UsageError adds the usage text; any other exception, FileError among them, gives 1.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) throw UsageError("no command");
    const std::string& command = args[0];
    if (command == "compile") return compile(args.subspan(1), out, err);
    if (command == "dump") return dump(args.subspan(1), out, err);
    // Help and version are taken only as the first word, so "-x compile" is an unknown option.
    if (command == "-h" || command == "--help") {
      out << kUsage;
      return 0;
    }
    if (command == "--version") {
      out << "sd87c " << NP_VERSION << '\n';
      return 0;
    }
    if (command.starts_with("-")) throw UsageError("unknown option " + command);
    throw UsageError("unknown command " + command);
  } catch (const UsageError& error) {
    err << "sd87c: " << error.what() << '\n' << kUsage;
    return 2;
  } catch (const PolicyError& error) {
    err << "sd87c: " << error.what() << '\n';
    return 2;
  } catch (const DumpError& error) {
    err << "sd87c: " << error.what() << '\n';
    return 2;
  } catch (const platform::RegistryFileError& error) {
    err << "sd87c: " << error.what() << '\n';
    return 2;
  } catch (const InputError& error) {
    err << "sd87c: " << error.what() << '\n';
    return 2;
  } catch (const std::exception& error) {
    err << "sd87c: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace sd87c
