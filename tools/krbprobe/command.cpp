// krbprobe's commands over our Kerberos routines. All words are checked before anything is read,
// so a usage error changes nothing.

#include "command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/registry.h"
#include "base/sandbox.h"
#include "kerberos/config_discovery.h"
#include "kerberos/context.h"
#include "kerberos/file_lock.h"
#include "kerberos/host_names.h"
#include "kerberos/host_socket.h"
#include "kerberos/server_location.h"

namespace krbprobe {
namespace {

using Words = std::span<const std::string_view>;

// Printed for --help and after every usage error.
constexpr std::string_view kUsage =
    "usage: krbprobe [--sandbox <dir>] [--registry <file>]... [--secure] [--kdc] [config]\n"
    "       krbprobe [--sandbox <dir>] [--registry <file>]... lock <file> <mode>\n"
    "       krbprobe [--sandbox <dir>] [--registry <file>]... [--secure] principal <host> [<service>]\n"
    "       krbprobe [--sandbox <dir>] [--registry <file>]... [--secure] locate <realm> <kind>\n"
    "  --sandbox <dir>     the folder Windows paths land in (none: Windows paths are used as given)\n"
    "  --registry <file>   a registry file loaded before anything is read (in order, later ones win)\n"
    "  --secure            a secure context: the environment, the per-user value and the module's\n"
    "                      file are not read\n"
    "  --kdc               a KDC context: the KDC profile comes first\n"
    "  config              print the configuration files, open a context over them and print its\n"
    "                      default realm (the default)\n"
    "  lock <file> <mode>  take the Kerberos lock of the file: 1 shared, 2 exclusive, 8 unlock,\n"
    "                      4 added: fail at once instead of waiting\n"
    "  principal <host> [<service>]\n"
    "                      print the service's principal of the host (\"host[:port]\", service\n"
    "                      \"host\" when none), as a context over the configuration builds it\n"
    "  locate <realm> <kind>\n"
    "                      print the addresses of the realm's servers of the kind (kdc, master_kdc,\n"
    "                      admin_server, krb524_server, kpasswd_server or its number, 1 to 5), from the\n"
    "                      plug-ins of the plug-in directory, else the profile with the product's ports\n"
    "  -h, --help          print this text\n"
    "  --version           print the version\n"
    "exit status: 0 done; 1 no context, the lock refused, no principal built or no server found; 2 a bad\n"
    "             command line or input (a registry file that cannot be read, a file to lock that cannot\n"
    "             be opened)\n";

// Caught by run to print the usage and return kUsageError.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad input such as an unreadable registry file or a file that will not open; run prints it
// without the usage and returns kInputFailed.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Filled from the leading options. A repeated --sandbox keeps the last one, and registry files
// stay in command-line order.
struct Options {
  std::optional<std::string> sandbox;
  std::vector<std::string> registryFiles;
  bool secure = false;
  bool kdc = false;
};

// The code with the library's text for it. The library registers its texts when it makes its first
// context, so a bare one over an empty profile is made for the text alone.
std::string ErrorText(krb5_error_code error) {
  // If the profile or the context cannot be made, context stays null and the message is asked for
  // without a context.
  profile_t empty = nullptr;
  krb5_context context = nullptr;
  if (profile_init(nullptr, &empty) == 0) {
    if (krb5_init_context_profile(empty, 0, &context) != 0) context = nullptr;
    profile_release(empty);
  }
  const char* message = krb5_get_error_message(context, error);
  std::string text = std::to_string(error) + " (" + (message != nullptr ? message : "") + ")";
  // The message is copied into text first, then freed through the same context before that context
  // is freed.
  krb5_free_error_message(context, message);
  if (context != nullptr) krb5_free_context(context);
  return text;
}

// The sandbox root is set before any registry file loads. Every failure to load becomes an
// InputError that names the file. Execute calls this only after a command's words have all been
// checked.
void Prepare(const Options& options) {
  if (options.sandbox) platform::set_sandbox_root(*options.sandbox);
  for (const std::string& file : options.registryFiles) {
    try {
      platform::registry().load_file(file);
    } catch (const std::exception& error) {
      throw InputError("registry file " + file + ": " + error.what());
    }
  }
}

// Each option adds its own flag, so --secure and --kdc can be combined.
krb5_flags ContextFlags(const Options& options) {
  krb5_flags flags = 0;
  if (options.secure) flags |= KRB5_INIT_CONTEXT_SECURE;
  if (options.kdc) flags |= KRB5_INIT_CONTEXT_KDC;
  return flags;
}

int Config(const Options& options, std::ostream& out, std::ostream& err) {
  std::vector<std::string> files;
  krb5_error_code error = kerberos::FindKerberosConfigFiles(files, options.secure);
  // The KDC file is added only when the search for the configuration files succeeded.
  if (error == 0 && options.kdc) error = kerberos::AddKdcConfigFile(files);
  if (error != 0) {
    err << "krbprobe: no configuration list: " << ErrorText(error) << "\n";
    return kKerberosFailed;
  }
  out << "configuration files:\n";
  for (const std::string& file : files) {
    // Errors from exists() are ignored, so a path that cannot be checked is also shown as missing.
    // A missing file is not a failure.
    std::error_code ignored;
    out << "  " << file << (std::filesystem::exists(file, ignored) ? "" : " (missing)") << "\n";
  }
  krb5_context made = nullptr;
  error = kerberos::MakeKerberosContext(ContextFlags(options), &made);
  if (error != 0) {
    err << "krbprobe: no context: " << ErrorText(error) << "\n";
    return kKerberosFailed;
  }
  const kerberos::KerberosContext context(made);
  char* realm = nullptr;
  error = krb5_get_default_realm(made, &realm);
  // A context without a default realm still counts as done: the reason goes to out and the exit
  // code is 0.
  if (error != 0) {
    out << "default realm: none, " << ErrorText(error) << "\n";
    return kDone;
  }
  out << "default realm: " << realm << "\n";
  krb5_free_default_realm(made, realm);
  return kDone;
}

// A context of ours over the configuration; null, with the reason written, when none is made.
kerberos::KerberosContext MakeContext(const Options& options, std::ostream& err) {
  // A wrapper is returned even on failure, holding the null handle, so callers test it with
  // !context.
  krb5_context made = nullptr;
  const krb5_error_code error = kerberos::MakeKerberosContext(ContextFlags(options), &made);
  if (error != 0) err << "krbprobe: no context: " << ErrorText(error) << "\n";
  return kerberos::KerberosContext(made);
}

int Principal(const Options& options, const std::string& host, const std::optional<std::string>& service,
              std::ostream& out, std::ostream& err) {
  const kerberos::KerberosContext context = MakeContext(options, err);
  if (!context) return kKerberosFailed;
  krb5_context made = context.get();
  krb5_principal principal = nullptr;
  // A null service leaves the choice to ServicePrincipalFromHost; the usage says "host" is used.
  krb5_error_code error = kerberos::ServicePrincipalFromHost(made, host.c_str(), service ? service->c_str() : nullptr,
                                             KRB5_NT_SRV_HST, &principal);
  if (error != 0) {
    err << "krbprobe: no principal for " << host << ": " << ErrorText(error) << "\n";
    return kKerberosFailed;
  }
  char* text = nullptr;
  error = krb5_unparse_name(made, principal, &text);
  // The principal is freed before the error is checked, since it is no longer needed once it is
  // unparsed or fails to unparse. The text is freed on its own, after printing.
  krb5_free_principal(made, principal);
  if (error != 0) {
    err << "krbprobe: no principal for " << host << ": " << ErrorText(error) << "\n";
    return kKerberosFailed;
  }
  out << "principal: " << text << "\n";
  krb5_free_unparsed_name(made, text);
  return kDone;
}

// The server kinds by their profile names.
constexpr std::pair<std::string_view, int> kServerKinds[] = {
    {"kdc", kerberos::kKdcServer},          {"master_kdc", kerberos::kPrimaryKdcServer},
    {"admin_server", kerberos::kAdminServer}, {"krb524_server", kerberos::kKrb524Server},
    {"kpasswd_server", kerberos::kPasswordServer}};

// A kind by its name or its number; any other word or number is a usage error.
int ParseKind(std::string_view word) {
  // Names are tried first, then a number, which must use the whole word and lie between kKdcServer
  // and kPasswordServer inclusive. "3x" and out-of-range numbers are usage errors.
  for (const auto& [name, kind] : kServerKinds) {
    if (word == name) return kind;
  }
  int kind = 0;
  const auto [end, failure] = std::from_chars(word.data(), word.data() + word.size(), kind);
  const bool known = failure == std::errc() && end == word.data() + word.size() &&
                     kind >= kerberos::kKdcServer && kind <= kerberos::kPasswordServer;
  if (!known) {
    throw UsageError("locate needs a server kind (kdc, master_kdc, admin_server, krb524_server, kpasswd_server or "
                     "its number, 1 to 5): " +
                     std::string(word));
  }
  return kind;
}

// The callback for the locate routines: data is the output stream passed as &out, and the int
// argument is unused. It returns 0 each time.
int PrintAddress(void* data, int, sockaddr* address) {
  *static_cast<std::ostream*>(data) << "server: " << kerberos::DescribeHostSocketAddress(address) << "\n";
  return 0;
}

// The realm's servers of the kind as the locate module finds them: the plug-ins, then the profile.
int Locate(const Options& options, const std::string& realm, int kind, std::ostream& out, std::ostream& err) {
  const kerberos::KerberosContext context = MakeContext(options, err);
  if (!context) return kKerberosFailed;
  // Plug-ins are asked first.
  kerberos::LocatorPlugins plugins;
  krb5_error_code error =
      kerberos::LocateServerViaPlugins(context.get(), plugins, realm, kind, 0, 0, PrintAddress, &out);
  // The profile is asked only when the plug-ins report KRB5_PLUGIN_NO_HANDLE. A plug-in's success,
  // or any other error from them, stands.
  if (error == KRB5_PLUGIN_NO_HANDLE) {
    error = kerberos::LocateServerViaProfile(context.get(), realm, kind, 0, 0, PrintAddress, &out);
  }
  if (error != 0) {
    err << "krbprobe: no server of kind " << kind << " for " << realm << ": " << ErrorText(error) << "\n";
    return kKerberosFailed;
  }
  return kDone;
}

int Lock(const std::string& file, int mode, std::ostream& out) {
  const std::string path = kerberos::HostPath(file);
  // The file is opened read-write if it can be, else read-only, so a read-only file can still be
  // locked. A file that opens neither way is an InputError, exit code 2.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError("cannot open " + path + ": " + std::strerror(errno));
  const int result = kerberos::LockKerberosFile(nullptr, fd, mode);
  out << "lock " << path << " mode " << mode << ": " << result;
  // A nonzero result is shown with strerror, so it is read as an errno value and exits with
  // kKerberosFailed.
  if (result != 0) out << " (" << std::strerror(result) << ")";
  out << "\n";
  ::close(fd);
  return result == 0 ? kDone : kKerberosFailed;
}

// Any decimal int is accepted, including values outside the modes in the usage; LockKerberosFile
// receives it as typed.
int ParseMode(std::string_view word) {
  int mode = 0;
  const auto [end, failure] = std::from_chars(word.data(), word.data() + word.size(), mode);
  if (failure != std::errc() || end != word.data() + word.size()) {
    throw UsageError("lock needs a decimal mode: " + std::string(word));
  }
  return mode;
}

// Options are read only up to the first word that does not start with "-". --help and --version
// answer at once, before later words are checked. Each command checks its word count and parses
// its values before Prepare, so a usage error leaves the sandbox and registry untouched.
int Execute(Words arguments, std::ostream& out, std::ostream& err) {
  Options options;
  size_t next = 0;
  while (next < arguments.size() && arguments[next].starts_with("-")) {
    const std::string_view option = arguments[next++];
    if (option == "--help" || option == "-h") {
      out << kUsage;
      return kDone;
    }
    if (option == "--version") {
      out << "krbprobe " << NP_VERSION << "\n";
      return kDone;
    }
    if (option == "--secure") {
      options.secure = true;
    } else if (option == "--kdc") {
      options.kdc = true;
    } else if (option == "--sandbox" || option == "--registry") {
      if (next == arguments.size()) throw UsageError(std::string(option) + " needs a path");
      const std::string value(arguments[next++]);
      if (option == "--sandbox") {
        options.sandbox = value;
      } else {
        options.registryFiles.push_back(value);
      }
    } else {
      throw UsageError("unknown option " + std::string(option));
    }
  }
  // With no command left, config runs.
  const std::string_view command = next < arguments.size() ? arguments[next++] : "config";
  const Words words = arguments.subspan(next);
  if (command == "config") {
    if (!words.empty()) throw UsageError("config takes no argument");
    Prepare(options);
    return Config(options, out, err);
  }
  if (command == "lock") {
    if (words.size() != 2) throw UsageError("lock takes a file and a mode");
    // The mode is parsed before Prepare, so a bad mode changes nothing.
    const int mode = ParseMode(words[1]);
    Prepare(options);
    return Lock(std::string(words[0]), mode, out);
  }
  if (command == "principal") {
    if (words.empty() || words.size() > 2) throw UsageError("principal takes a host and an optional service");
    Prepare(options);
    const std::optional<std::string> service =
        words.size() == 2 ? std::optional<std::string>(words[1]) : std::nullopt;
    return Principal(options, std::string(words[0]), service, out, err);
  }
  if (command == "locate") {
    if (words.size() != 2) throw UsageError("locate takes a realm and a server kind");
    // Parsed before Prepare, for the same reason as the mode.
    const int kind = ParseKind(words[1]);
    Prepare(options);
    return Locate(options, std::string(words[0]), kind, out, err);
  }
  throw UsageError("unknown command " + std::string(command));
}

}  // namespace

// Only UsageError and InputError are caught here. Any other exception thrown under Execute leaves
// run.
int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  try {
    return Execute(arguments, out, err);
  } catch (const UsageError& error) {
    err << "krbprobe: " << error.what() << "\n" << kUsage;
    return kUsageError;
  } catch (const InputError& error) {
    err << "krbprobe: " << error.what() << "\n";
    return kInputFailed;
  }
}

}  // namespace krbprobe
