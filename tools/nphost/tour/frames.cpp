/*
 * Plays a frames file through the host simulator on the virtual clock. frames_host builds the host
 * from each distinct NIC the steps name, and every NIC gets a sink that prints its records as they
 * are logged. Each step then either sets a NIC's Paused flag or sends or receives one batch,
 * printing the verdict and the audit lines that batch produced. A step that throws is reported as
 * failed, and the later steps still run. Once the simulator is gone, the NDIS ledger must be
 * empty.
 */
#include "frames.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/scheduler.h"
#include "base/text.h"
#include "host/simulated_host.h"
#include "hostsim/simulator.h"
#include "ndis/control/ledger.h"
#include "netio/control/interfaces.h"
#include "output/audit_file.h"
#include "output/report.h"

namespace nphost {

namespace {

// The trailing "?" covers a value outside the four cases listed.
const char* fate_text(hostsim::FrameFate fate) {
  switch (fate) {
    case hostsim::FrameFate::kWire:
      return "wire";
    case hostsim::FrameFate::kStack:
      return "stack";
    case hostsim::FrameFate::kBlocked:
      return "blocked";
    case hostsim::FrameFate::kAbsorbed:
      return "absorbed";
  }
  return "?";
}

// The classification's verdict as the batch's fate shows it.
const char* verdict_text(hostsim::FrameFate fate) {
  // Wire and stack both read as permit because the frames went on. Only a blocked or absorbed fate
  // is its own verdict.
  switch (fate) {
    case hostsim::FrameFate::kBlocked:
      return "block";
    case hostsim::FrameFate::kAbsorbed:
      return "absorb";
    case hostsim::FrameFate::kWire:
    case hostsim::FrameFate::kStack:
      break;
  }
  return "permit";
}

// "NIC 11: injected, wire; NDIS port 0; frames of 74, 60 bytes".
void print_record(const hostsim::FrameRecord& record) {
  // The lengths are joined with ", ". A record with no frames prints an empty list.
  std::string lengths;
  for (const std::vector<UCHAR>& frame : record.frames) {
    lengths += (lengths.empty() ? "" : ", ") + std::to_string(frame.size());
  }
  std::printf("nphost:   NIC %lu: %s%s; NDIS port %lu; frames of %s bytes\n", static_cast<unsigned long>(record.nic),
              record.injected ? "injected, " : "", fate_text(record.fate), static_cast<unsigned long>(record.ndis_port),
              lengths.c_str());
}

// The NIC is found by the LUID of the given GUID. runtime_error is thrown when it is absent.
// run_frames catches that per step, but from frames_host it leaves run_frames.
netio::control::Nic present_nic(const HostNics& nics, const GUID& guid) {
  const std::optional<netio::control::Nic> nic = netio::control::nic(nics.luid_of(guid));
  if (!nic) throw std::runtime_error("NIC " + platform::guid_text(guid) + " is not there");
  return *nic;
}

// The frames' host: the NICs the file names, each once.
hostsim::HostConfig frames_host(const FramesFile& file, const HostNics& nics) {
  hostsim::HostConfig config;
  // Cleared so the host has only the NICs the steps name, whatever HostConfig starts with.
  config.nics.clear();
  for (const FrameStep& step : file.steps) {
    const netio::control::Nic nic = present_nic(nics, step.nic);
    bool listed = false;
    // Duplicates are dropped by interface index, keeping the first-seen order. For example, steps
    // on A, B, A give the NICs A and B.
    for (const netio::control::Nic& known : config.nics) listed |= known.row.InterfaceIndex == nic.row.InterfaceIndex;
    if (!listed) config.nics.push_back(nic);
  }
  return config;
}

}  // namespace

bool run_frames(const FramesFile& file, const HostNics& nics) {
  bool ok = true;
  // The audit file's line count before the run, so only the lines this run's batches write are
  // printed.
  const size_t audit_first = audit_line_count();
  {
    VirtualClock clock;
    hostsim::Simulator simulator(frames_host(file, nics));
    simulator.set_mac_injections_reclassified(true);
    for (const netio::control::Nic& nic : simulator.config().nics) {
      simulator.set_frame_sink(nic.row.InterfaceIndex, print_record);
    }
    std::printf("nphost: frames (each NIC's records as it logs them: where they went, NDIS port, lengths):\n");
    size_t batch = 0;
    size_t audit_shown = audit_first;
    for (const FrameStep& step : file.steps) {
      const std::string guid = platform::guid_text(step.nic);
      try {
        // Looked up afresh for each step. A pause edits this copy's row and hands it to the
        // simulator through set_nic_row.
        netio::control::Nic nic = present_nic(nics, step.nic);
        if (step.kind == FrameStep::Kind::kPause || step.kind == FrameStep::Kind::kResume) {
          const bool paused = step.kind == FrameStep::Kind::kPause;
          nic.row.InterfaceAndOperStatusFlags.Paused = paused ? 1 : 0;
          simulator.set_nic_row(nic.row);
          // Gatrel's adapter monitor takes the flag from the notification.
          netio::control::wait_for_notifications();
          // A pause or resume is always reported as success once the notifications are waited for.
          report(true, "NIC " + guid + (paused ? " paused" : " resumed"));
          continue;
        }
        const bool send = step.kind == FrameStep::Kind::kSend;
        std::printf(
            "nphost: frame batch %zu: %s on NIC %s (interface index %lu): %zu frame(s), L2 flags 0x%X, NDIS "
            "port %lu\n",
            ++batch, send ? "send" : "receive", guid.c_str(), static_cast<unsigned long>(nic.row.InterfaceIndex),
            step.frames.size(), step.l2_flags, static_cast<unsigned long>(step.ndis_port));
        hostsim::FrameBatch frames;
        frames.nic = nic.row.InterfaceIndex;
        frames.frames = step.frames;
        frames.l2_flags = step.l2_flags;
        frames.ndis_port = step.ndis_port;
        // The step's kind picks the direction. Any kind other than send is played as a receive.
        const hostsim::FrameResult result = send ? simulator.send_frames(frames) : simulator.receive_frames(frames);
        std::printf("nphost:   verdict: %s\n", verdict_text(result.fate));
        // What the batch reported (intrusion events among them): once every thread waits, the
        // audit writer has put its lines into the file.
        platform::scheduler().run_until_idle();
        // print_audit_lines returns the position after the last line it printed. Carrying that
        // forward prints each audit line once, under the batch that caused it.
        audit_shown = print_audit_lines(audit_shown, "nphost:   audit: ");
      } catch (const std::exception& error) {
        // ok becomes false, and the loop goes on with the next step.
        ok = report(false, "frames on NIC " + guid + ": " + error.what());
      }
    }
  }
  // Joined with &=, so an earlier failed step still makes the result false.
  ok &= report(ndis::control::ledger().empty(), "frames left no list or MDL behind");
  return ok;
}

}  // namespace nphost
