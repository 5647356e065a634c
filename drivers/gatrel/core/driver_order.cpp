// Gatrel's start-up order: every module step and, per item kind, every item, in the order they
// start. Clean-up runs the steps backward; driver entry and unload rely on this order.

#include "common/auto_init.h"
#include "common/log.h"

// The driver name that goes with gGviOrder at the end of this file. Both sit outside the anonymous
// namespace. The tables in that namespace are reachable from other files only through gGviOrder.
const char* const gDriverName = "Gatrel";

namespace {

// Each entry holds a group string, then a step's initializer or an item kind's name, then its
// module. Down the list the group strings never decrease, from .GVI$BA to .GVI$BZx, and entries
// sharing a group keep their listed order. A module may own several steps. For example,
// Defragmentator runs Initialize_DefragmentatorObjectsList_Early in .GVI$BGA and
// Initialize_DefragmentatorObjectsList in .GVI$BM. Run backward, gvDeferredThreadsAutorun, the
// last of the 52 steps, is undone first, and Initialize_WFPPacketProcessing_Early is undone last.
constexpr GviSlot kSteps[] = {
    {".GVI$BA", "Initialize_WFPPacketProcessing_Early", "WFPPacketProcessing"},
    {".GVI$BA", "Initialize_Utils_Early", "Utils"},
    {".GVI$BAA", "InitializeMemUtils", "MemUtils"},
    {".GVI$BAC", "gvMemUtilsFixedAllocs", "MemUtils"},
    {".GVI$BCE", "gvHashLists", "HashLists"},
    {".GVI$BCGC", "gvObjListClasses", "ObjLists"},
    {".GVI$BEGA", "Initialize_SimpleRand", "SimpleRand"},
    {".GVI$BEGB", "gvDeferredThreads", "DeferredActions"},
    {".GVI$BEGB", "gvSubscriptionPoints", "SubscriptionPoints"},
    {".GVI$BEGB", "Initialize_UnicodeConv", "UnicodeConv"},
    {".GVI$BEGC", "Initialize_APCUtils", "APCUtils"},
    {".GVI$BEM", "AdapterCommonListInitialize", "AdapterCommonList"},
    {".GVI$BEZ", "gvFFTrafficTypes", "FFTraffic"},
    {".GVI$BGA", "FnInitWFPDriverSettings", "WFPDriverSettings"},
    {".GVI$BGA", "ALERecvLayersInit", "ALERecvLayers"},
    {".GVI$BGA", "Initialize_Utils", "Utils"},
    {".GVI$BGA", "Initialize_Early_VirtualConnectionsMgr", "VirtualConnectionsMgr"},
    {".GVI$BGA", "Initialize_SigAnalyzersConfig", "SigAnalyzersConfig"},
    {".GVI$BGA", "Initialize_DefragmentatorObjectsList_Early", "Defragmentator"},
    {".GVI$BGA", "Initialize_DefragmentatorV6ObjectsList_Early", "DefragmentatorV6"},
    {".GVI$BGA", "Initialize_Rand", "Rand"},
    {".GVI$BGB", "Initialize_NSIInternals", "NSI"},
    {".GVI$BGC", "Initialize_DefferedCleanupSupport", "DefferedCleanupSupport"},
    {".GVI$BGC", "Initialize_NSIConnectionsMonitor", "NSI"},
    {".GVI$BGC1", "Initialize_WFPPacketProcessing", "WFPPacketProcessing"},
    {".GVI$BGC2", "Initialize_AdapterMonitor", "AdapterMonitor"},
    {".GVI$BM", "Initialize_ALEResourceMonitor", "ALEResourceMonitor"},
    {".GVI$BM", "InitializeWfpStreamHandler", "WfpStreamHandler"},
    {".GVI$BM", "Initialize_ConnLists", "ConnLists"},
    {".GVI$BM", "Initialize_WFPVconn", "WFPVconn"},
    {".GVI$BM", "Initialize_ALEPending", "ALEPending"},
    {".GVI$BM", "Initialize_WFPv1Support", "WFPv1Support"},
    {".GVI$BM", "Initialize_RawStreamSigProxy", "RawStreamSigProxy"},
    {".GVI$BM", "Initialize_SMBSrvProxy", "SMBSrvProxy"},
    {".GVI$BM", "gvFFTrafficProviders", "FFTraffic"},
    {".GVI$BM", "Initialize_IPBlackWhiteListsMonitor", "IPBlackWhiteListsMonitor"},
    {".GVI$BM", "Initialize_HTTPProxy", "HTTPProxy"},
    {".GVI$BM", "InitializeRAWStreamSigContexts", "RawStreamSigContexts"},
    {".GVI$BM", "InitializeSMB2Contexts", "SMB2Contexts"},
    {".GVI$BM", "InitializeHTTPContexts", "HTTPContexts"},
    {".GVI$BM", "Initialize_DefragmentatorObjectsList", "Defragmentator"},
    {".GVI$BM", "Initialize_DefragmentatorV6ObjectsList", "DefragmentatorV6"},
    {".GVI$BM", "Initialize_PacketFiltering", "PacketFiltering"},
    {".GVI$BM", "Initialize_NetPktDrv_ControlComponent", "NetPktDrvControlComponent"},
    {".GVI$BM", "Initialize_ConnTrack", "ConnTrack"},
    {".GVI$BM", "Initialize_ConnTrackMgr", "ConnTrackMgr"},
    {".GVI$BM", "Initialize_PacketFltExprGlobals", "PacketFltExprGlobals"},
    {".GVI$BM", "Initialize_PacketCrypto", "PacketCrypto"},
    {".GVI$BM", "Initialize_IDSAnalyzatorMain", "IDSAnalyzatorMain"},
    {".GVI$BM", "Initialize_IDSConfig", "IDSConfig"},
    {".GVI$BMx", "gvThreadPools", "ThreadPools"},
    {".GVI$BZx", "gvDeferredThreadsAutorun", "DeferredActions"},
};

// All eleven lists share .GVI$BCE with the gvHashLists step, the fifth in kSteps. That comes ahead
// of every owner's step: VirtualConnectionsMgr first appears in .GVI$BGA, ALEResourceMonitor,
// ConnLists, ConnTrack and IDSAnalyzatorMain in .GVI$BM. So each list is in place before its
// module starts. VirtualConnectionsMgr owns four of them, the most of any module.
constexpr GviSlot kHashLists[] = {
    {".GVI$BCE", "hlWfpResAddressesByLocalAddr", "ALEResourceMonitor"},
    {".GVI$BCE", "hlWfpResAddressesByEndpoint", "ALEResourceMonitor"},
    {".GVI$BCE", "hlWfpResAddressesByPID", "ALEResourceMonitor"},
    {".GVI$BCE", "hlWFPConnConnected", "ConnLists"},
    {".GVI$BCE", "hlWFPConnConnecting", "ConnLists"},
    {".GVI$BCE", "hlVConnByAddr", "VirtualConnectionsMgr"},
    {".GVI$BCE", "hlVConnByContext", "VirtualConnectionsMgr"},
    {".GVI$BCE", "hlPendedRemovingVConnByAddr", "VirtualConnectionsMgr"},
    {".GVI$BCE", "hlVConnByUserCtx", "VirtualConnectionsMgr"},
    {".GVI$BCE", "hlVConnByAddrPair", "ConnTrack"},
    {".GVI$BCE", "hlIDSHostsByAddr", "IDSAnalyzatorMain"},
};

// Periods: daReadWFPSettings 65 s, daConnectionsDefferedCleanup 10 s, daConnectingFailedChecker
// 2 s (autorun), daNSINetMonitor 14.851 s, daALEPendingGC 46 s (autorun),
// daVconnExpiredConnectionChecker 2 s (autorun), daPendedRemovingVconnReadyToCleanupChecker 2 s,
// daChainExpiredChecker and daV6ChainExpiredChecker 1 s, daExpiredTrackedConnectionsChecker
// 1.321 s (autorun), daCleanupAndUnblock 11.234 s.
constexpr GviSlot kDeferredActions[] = {
    {".GVI$BEGB", "daReadWFPSettings", "WFPDriverSettings"},
    {".GVI$BEGB", "daConnectionsDefferedCleanup", "DefferedCleanupSupport"},
    {".GVI$BEGB", "daConnectingFailedChecker", "ConnLists"},
    {".GVI$BEGB", "daNSINetMonitor", "NSI"},
    {".GVI$BEGB", "daALEPendingGC", "ALEPending"},
    {".GVI$BEGB", "daVconnExpiredConnectionChecker", "VirtualConnectionsMgr"},
    {".GVI$BEGB", "daPendedRemovingVconnReadyToCleanupChecker", "VirtualConnectionsMgr"},
    {".GVI$BEGB", "daChainExpiredChecker", "Defragmentator"},
    {".GVI$BEGB", "daV6ChainExpiredChecker", "DefragmentatorV6"},
    {".GVI$BEGB", "daExpiredTrackedConnectionsChecker", "ConnTrack"},
    {".GVI$BEGB", "daCleanupAndUnblock", "IDSAnalyzatorMain"},
};

// A single subscription point, owned by NSI, whose own steps are Initialize_NSIInternals and
// Initialize_NSIConnectionsMonitor.
constexpr GviSlot kSubscriptionPoints[] = {
    {".GVI$BMx", "spNSILocalEndpointsMonitor", "NSI"},
};

// The pools share .GVI$BMx with the gvThreadPools step, 51st of 52. Their owners WfpStreamHandler,
// ALEPending and VirtualConnectionsMgr have run their steps in .GVI$BGA or .GVI$BM by then. Run
// backward, these pools are undone right after gvDeferredThreadsAutorun, before any of those
// modules.
constexpr GviSlot kThreadPools[] = {
    {".GVI$BMx", "tpSceduledDisconnect", "ForceDisconnectLayers"},
    {".GVI$BMx", "tpConnectionIncomingStreamActions", "WfpStreamHandler"},
    {".GVI$BMx", "stpAuthorizePending", "ALEPending"},
    {".GVI$BMx", "stpUserNotify", "VirtualConnectionsMgr"},
};

// StreamTraffic sits in .GVI$BEZ with the gvFFTrafficTypes step, the 13th. Its provider below sits
// in .GVI$BM, the 35th step. So the type comes before the provider that feeds it, and a backward
// clean-up removes the provider first.
constexpr GviSlot kTrafficTypes[] = {
    {".GVI$BEZ", "StreamTraffic", "FFTraffic"},
};

// The one traffic provider, in the .GVI$BM group of the gvFFTrafficProviders step.
constexpr GviSlot kTrafficProviders[] = {
    {".GVI$BM", "TCPStreamProviderOnVConnData", "FFTraffic"},
};

// Fixed-size allocators by pool tag; a tag used by two allocators names the second "#2".
constexpr GviSlot kFixedAllocs[] = {
    {".GVI$BAC", "tWai", "tWai"},      {".GVI$BAC", "tpfc", "tpfc"},
    {".GVI$BAC", "tmlb", "tmlb"},      {".GVI$BAC", "tWwc", "tWwc"},
    {".GVI$BAC", "tWrs", "tWrs"},      {".GVI$BAC", "tWco", "tWco"},
    {".GVI$BAC", "twic", "twic"},      {".GVI$BAC", "tWNS", "tWNS"},
    {".GVI$BAC", "tWpp", "tWpp"},      {".GVI$BAC", "tbWp", "tbWp"},
    {".GVI$BAC", "tb01", "MemUtils"},  {".GVI$BAC", "tb20", "MemUtils"},
    {".GVI$BAC", "tb10", "MemUtils"},  {".GVI$BAC", "tb02", "MemUtils"},
    {".GVI$BAC", "tbtf", "MemUtils"},  {".GVI$BAC", "tb05", "MemUtils"},
    {".GVI$BAC", "tb40", "MemUtils"},  {".GVI$BAC", "tbqa", "tbqa"},
    {".GVI$BAC", "thlo", "HashLists"}, {".GVI$BAC", "tbtw", "ThreadPools"},
    {".GVI$BAC", "tbol", "ObjLists"},  {".GVI$BAC", "tbsi", "SubscriptionPoints"},
    {".GVI$BAC", "tcvc", "tcvc"},      {".GVI$BAC", "tcun", "tcun"},
    {".GVI$BAC", "tcvm", "tcvm"},      {".GVI$BAC", "tcvp", "tcvp"},
    {".GVI$BAC", "tcmd", "tcmd"},      {".GVI$BAC", "tcsi", "tcsi"},
    {".GVI$BAC", "trdC", "trdC"},      {".GVI$BAC", "trdM", "trdM"},
    {".GVI$BAC", "trdm", "trdm"},      {".GVI$BAC", "trdc", "trdc"},
    {".GVI$BAC", "trcs", "trcs"},      {".GVI$BAC", "trcc", "trcc"},
    {".GVI$BAC", "trch", "trch"},      {".GVI$BAC", "trci", "trci"},
    {".GVI$BAC", "trHr", "trHr"},      {".GVI$BAC", "trRs", "trRs"},
    {".GVI$BAC", "tr1t", "tr1t"},      {".GVI$BAC", "tr1r", "tr1r"},
    {".GVI$BAC", "tr1s", "tr1s"},      {".GVI$BAC", "tr1f", "tr1f"},
    {".GVI$BAC", "tr1c", "tr1c"},      {".GVI$BAC", "tr2s", "tr2s"},
    {".GVI$BAC", "tr2t", "tr2t"},      {".GVI$BAC", "tr2f", "tr2f"},
    {".GVI$BAC", "tr2c", "tr2c"},      {".GVI$BAC", "tr2r", "tr2r"},
    {".GVI$BAC", "trHr#2", "trHr#2"},  {".GVI$BAC", "trHc", "trHc"},
    {".GVI$BAC", "tpic", "tpic"},      {".GVI$BAC", "tpif", "tpif"},
    {".GVI$BAC", "tpdo", "tpdo"},      {".GVI$BAC", "tp6c", "tp6c"},
    {".GVI$BAC", "tp6f", "tp6f"},      {".GVI$BAC", "teeo", "teeo"},
    {".GVI$BAC", "teet", "teet"},      {".GVI$BAC", "tLg1", "tLg1"},
    {".GVI$BAC", "tLpd", "tLpd"},      {".GVI$BAC", "tLpg", "tLpg"},
    {".GVI$BAC", "tptc", "tptc"},      {".GVI$BAC", "tiho", "tiho"},
    {".GVI$BAC", "tiHB", "tiHB"},      {".GVI$BAC", "tiPS", "tiPS"},
    {".GVI$BAC", "tppg", "tppg"},      {".GVI$BAC", "tpho", "tpho"},
    {".GVI$BAC", "tiSF", "tiSF"},      {".GVI$BAC", "tiAR", "tiAR"},
    {".GVI$BAC", "tpar", "tpar"},      {".GVI$BAC", "tiDs", "tiDs"},
    {".GVI$BAC", "tiDS", "tiDS"},      {".GVI$BAC", "tban", "tban"},
};

// Object-list classes, named after the module that registers them.
constexpr GviSlot kObjListClasses[] = {
    {".GVI$BCGC", "WfpStreamHandler.InjectList", "WfpStreamHandler"},
    {".GVI$BCGC", "HTTPContexts.Requests", "HTTPContexts"},
    {".GVI$BCGC", "SMB1Contexts.Sessions", "SMB1Contexts"},
    {".GVI$BCGC", "SMB1Contexts.Trees", "SMB1Contexts"},
    {".GVI$BCGC", "SMB1Contexts.Requests", "SMB1Contexts"},
    {".GVI$BCGC", "SMB1Contexts.SessionFiles", "SMB1Contexts"},
    {".GVI$BCGC", "SMB1Contexts.TreeFiles", "SMB1Contexts"},
    {".GVI$BCGC", "SMB2Contexts.Sessions", "SMB2Contexts"},
    {".GVI$BCGC", "SMB2Contexts.Requests", "SMB2Contexts"},
    {".GVI$BCGC", "SMB2Contexts.Trees", "SMB2Contexts"},
    {".GVI$BCGC", "SMB2Contexts.Files", "SMB2Contexts"},
};

// The intrusion detector's configuration subscribers, in the order every update calls them.
constexpr GviSlot kIDSConfigSubscribers[] = {
    {".GVI$BM", "IDSCleanupControl", "IDSConfig"},
    {".GVI$BM", "IDSPortScanWindow", "PortScanDetector"},
    {".GVI$BM", "IDSDDoSParameters", "DDoSDetector"},
    {".GVI$BM", "IDSSynHalfOpenLifetime", "SynFloodDetector"},
    {".GVI$BM", "IDSArpRequestLifetime", "ArpSpoofDetector"},
    {".GVI$BM", "IDSDoSWindow", "DoSDetector"},
    {".GVI$BM", "IDSPktCheckAction", "PktCheckDetector"},
};

// Pairs each kind's name with its table. Eight of the names also name a step in kSteps, e.g.
// gvHashLists, the fifth step. This list is not in step order: gvObjListClasses, sixth in kSteps,
// comes eighth here. The fixed allocators share .GVI$BAC with gvMemUtilsFixedAllocs, right after
// InitializeMemUtils in .GVI$BAA, so they are the first items of any kind. The IDS configuration
// subscribers sit in .GVI$BM, where IDSConfig also has its step.
constexpr GviKindOrder kKinds[] = {
    {"gvMemUtilsFixedAllocs", kFixedAllocs},
    {"gvHashLists", kHashLists},
    {"gvDeferredThreads", kDeferredActions},
    {"gvSubscriptionPoints", kSubscriptionPoints},
    {"gvThreadPools", kThreadPools},
    {"gvFFTrafficTypes", kTrafficTypes},
    {"gvFFTrafficProviders", kTrafficProviders},
    // gvObjListClasses: fourteen classes, registered by their modules without names of the
    // system's own; they are listed here as those modules arrive.
    {"gvObjListClasses", kObjListClasses},
    {"gvIDSConfigSubscribers", kIDSConfigSubscribers},
};

}  // namespace

// The tables above have static storage duration and internal linkage. Other files therefore reach
// kSteps and kKinds only through this object.
const GviOrder gGviOrder = {kSteps, kKinds};
