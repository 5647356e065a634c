// The replay's inputs. See replay_inputs.h.

#include "replay/replay_inputs.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "inputs/driver_image_file.h"

namespace nphost {

// Runs the host-run checks, then reads the host description, copies the inspectors it names into
// host_run and only then chooses the Gatrel image. Any check that fails throws.
HostDescription check_described_host(const HostRunOptions& options, const std::filesystem::path& host,
                                     platform::Registry& registry, HostRunInputs* host_run) {
  check_host_run_inputs(options, registry, host_run);
  check_readable(host);
  HostDescription description = read_host_description(host);
  host_run->script_inspectors = description.inspected();
  choose_gatrel_image(options, true, host_run);
  return description;
}

void check_replay_inputs(const ReplayOptions& options, platform::Registry& registry, HostRunInputs* host_run,
                         ReplayInputs* inputs) {
  // The host is checked first because that is where host_run->gatrel gets chosen, and the export
  // check below reads it.
  inputs->host = check_described_host(options, options.host, registry, host_run);
  // --filter-lines is refused unless the chosen Gatrel image exports kPacketFilterObserver.
  if (options.filter_lines && !driver_image_exports(host_run->gatrel).contains(kPacketFilterObserver)) {
    throw InputError(host_run->gatrel, std::string("--filter-lines needs Gatrel's hosted image, which exports ") +
                                           kPacketFilterObserver);
  }
  // Captures are read in command-line order. Two with the same name would write the same
  // name.stack.pcap and name.wire.pcap, so the later one is refused with the earlier one's file
  // named. For example, two files both named lan collide on lan.stack.pcap.
  for (const std::filesystem::path& file : options.captures) {
    ReplayCapture capture = read_replay_capture(file);
    const auto same = std::find_if(inputs->captures.begin(), inputs->captures.end(),
                                   [&](const ReplayCapture& other) { return other.name == capture.name; });
    if (same != inputs->captures.end()) {
      throw InputError(file, "its outputs would be those of " + same->file.string() + " (" + capture.name +
                                 ".stack.pcap, " + capture.name + ".wire.pcap)");
    }
    inputs->captures.push_back(std::move(capture));
  }
  inputs->chunking = options.chunking;
  inputs->filter_lines = options.filter_lines;
  inputs->out = options.out;
  // The folder is made last, so a failed input check leaves nothing behind.
  make_output_folder(options.out);
}

// The error_code overloads keep the filesystem calls from throwing. An existing non-folder is
// refused, an existing folder passes create_directories, and the access check asks for write and
// search permission, which are both needed to make files inside.
void make_output_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error)) {
    throw InputError(folder, "not a folder");
  }
  std::filesystem::create_directories(folder, error);
  if (error) throw InputError(folder, "cannot make the folder: " + error.message());
  if (access(folder.c_str(), W_OK | X_OK) != 0) throw InputError(folder, "cannot write in the folder");
}

}  // namespace nphost
