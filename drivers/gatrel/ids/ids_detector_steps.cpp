// The rows of the detector chain after the IP black list, in chain order, with the conditions
// under which each runs.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ids_analyzer_internal.h"
#include "ids_arp_spoof.h"
#include "ids_ddos.h"
#include "ids_dos.h"
#include "ids_pkt_format.h"
#include "ids_port_scan.h"
#include "ids_syn_flood.h"

IDSDetectorStep gIDSPacketDetectorSteps[kIdsPacketDetectorSteps] = {
    {kIdsDetectPktFormat, kIdsEventPktFormat, false, false, false, false, "InvalidPktFormat Detector",
     PktFormatDetectorStep},
    {kIdsDetectArpSpoof, kIdsEventArpSpoof, false, false, false, true, "ArpSpoof Detector", ArpSpoofStep},
};

IDSDetectorStep gIDSHostDetectorSteps[kIdsHostDetectorSteps] = {
    {kIdsDetectPortScan, kIdsEventPortScan, true, false, true, false, "PortScan Detector", PortScanStep},
    {kIdsDetectSynFlood, kIdsEventSynFlood, false, true, false, false, "SynFlood Detector", SynFloodStep},
    {kIdsDetectDoS, kIdsEventDoS, true, false, false, false, "DoS Detector", DoSStep},
    {kIdsDetectDDoS, kIdsEventDDoS, true, false, false, false, "DDoS Detector", DDoSStep},
};
