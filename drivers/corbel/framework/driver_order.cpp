// Corbel's start-up order: every module step and, per item kind, every item, in the order they
// start. Clean-up runs the steps backward. The sections are the subsections of the table the
// entries stand in, kept here as documentation of where each entry belongs.

#include "common/auto_init.h"
#include "common/log.h"

// The driver's name as a constant C string; this file defines it but never reads it, and every
// other name here stays file-local.
const char* const gDriverName = "Corbel";

namespace {

// The module steps as {section, name, module} entries, listed ascending by section string: .GVI$BA
// < .GVI$BAA < .GVI$BAC, and .GVI$BM < .GVI$BM10 < .GVI$BMx because '1' sorts before 'x'. Entries
// sharing a section start in the order shown. Paired steps fall out of this:
// EarlyInitialize_Config (.GVI$BEGC) runs before every .GVI$BGAGA step, and Initialize_Config
// (.GVI$BGAGB) after all of them. Clean-up runs backward, so gvDeferredThreadsAutorun, last here,
// is the first undone and Initialize_Utils_Early the last.
constexpr GviSlot kSteps[] = {
    {".GVI$BA", "Initialize_Utils_Early", "Utils"},
    {".GVI$BAA", "InitializeMemUtils", "MemUtils"},
    {".GVI$BAC", "gvMemUtilsFixedAllocs", "MemUtils"},
    {".GVI$BCE", "gvHashLists", "HashLists"},
    {".GVI$BCGC", "gvObjListClasses", "ObjLists"},
    {".GVI$BEE", "Initialize_StrPrefixList", "StrPrefixList"},
    {".GVI$BEGB", "gvDeferredThreads", "DeferredActions"},
    {".GVI$BEGB", "gvSubscriptionPoints", "SubscriptionPoints"},
    {".GVI$BEGC", "EarlyInitialize_HTTPBlockedPageData", "HTTPBlockedPageData"},
    {".GVI$BEGC", "EarlyInitialize_IDSSigBases", "IDSSigBases"},
    {".GVI$BEGC", "InternalState_Initialize", "InternalState"},
    {".GVI$BEGC", "EarlyInitialize_IPBlackWhiteLists", "IPBlackWhiteLists"},
    {".GVI$BEGC", "EarlyInitialize_PktSignatures", "PktSignatures"},
    {".GVI$BEGC", "EarlyInitialize_Config", "Config"},
    {".GVI$BEGC", "Initialize_Components", "Components"},
    {".GVI$BEGC", "Initialize_ProcMonBase", "ProcMonBase"},
    {".GVI$BEGC", "EarlyInitialize_URLBlackWhiteLists", "URLBlackWhiteLists"},
    {".GVI$BEGC", "EarlyInitialize_WinTMBases", "WinTMBases"},
    {".GVI$BEZ", "InitializePacketFlt", "PacketFlt"},
    {".GVI$BEZ", "Initialize_ProcessHelpers", "ProcessHelpers"},
    {".GVI$BGA", "Initialize_Utils", "Utils"},
    {".GVI$BGAGA", "Initialize_CfgDictionaries", "CfgDictionaries"},
    {".GVI$BGAGA", "Initialize_HTTPBlockedPageData", "HTTPBlockedPageData"},
    {".GVI$BGAGA", "Initialize_IDSSigBases", "IDSSigBases"},
    {".GVI$BGAGA", "Initialize_IPBlackWhiteLists", "IPBlackWhiteLists"},
    {".GVI$BGAGA", "Initialize_PktSignatures", "PktSignatures"},
    {".GVI$BGAGA", "Initialize_URLBlackWhiteLists", "URLBlackWhiteLists"},
    {".GVI$BGAGA", "Initialize_WinTMBases", "WinTMBases"},
    {".GVI$BGAGB", "Initialize_Config", "Config"},
    {".GVI$BM", "Initialize_AdapterConnections", "AdapterConnections"},
    {".GVI$BM", "Initialize_AdapterIncludeExcludeLists", "AdapterConnections"},
    {".GVI$BM", "Initialize_LearningModeEngine", "LearningMode"},
    {".GVI$BM", "Initialize_Tools", "Tools"},
    {".GVI$BM", "Initialize_Audit", "Audit"},
    {".GVI$BM", "Initialize_Options", "Options"},
    {".GVI$BM", "Initialize_AccessTokenModule", "AccessTokens"},
    {".GVI$BM", "Initialize_SMBClientLockSupport", "SMBClient"},
    {".GVI$BM", "Initialize_IPResolver", "IPResolver"},
    {".GVI$BM", "Initialize_AddrInfo", "AddrInfo"},
    {".GVI$BM10", "Initialize_RASConnectionsHelpers", "RASConnections"},
    {".GVI$BM10", "Initialize_TSSessionMonitor", "TSSessionMonitor"},
    {".GVI$BMx", "gvThreadPools", "ThreadPools"},
    {".GVI$BZ", "Initialize_AuthSvcService_Component", "Components"},
    {".GVI$BZ", "Initialize_ProcMon", "ProcMon"},
    {".GVI$BZx", "gvDeferredThreadsAutorun", "DeferredActions"},
};

// All thirteen hash lists sit in .GVI$BCE, the section of the gvHashLists step in kSteps, and
// start in the order listed. A module with several lists keeps them adjacent, as the three
// AdapterConnections lists are. dicServiceIDs_hash_list belongs to CfgDictionaries, whose own step
// Initialize_CfgDictionaries sits much later, in .GVI$BGAGA.
constexpr GviSlot kHashLists[] = {
    {".GVI$BCE", "hlAdaptConnByGUID", "AdapterConnections"},
    {".GVI$BCE", "hlAdaptConnByAddrPair", "AdapterConnections"},
    {".GVI$BCE", "hlAdaptConnByRemoteAddr", "AdapterConnections"},
    {".GVI$BCE", "dicServiceIDs_hash_list", "CfgDictionaries"},
    {".GVI$BCE", "hlAuditMsg", "Audit"},
    {".GVI$BCE", "hlAccessTokens", "AccessTokens"},
    {".GVI$BCE", "hlProcessesByPID", "ProcMon"},
    {".GVI$BCE", "hlSMBClientContextsByRemoteIP", "SMBClient"},
    {".GVI$BCE", "hlNameCache", "IPResolver"},
    {".GVI$BCE", "hlSAItems", "Associations"},
    {".GVI$BCE", "hlSAItemsBySPI", "Associations"},
    {".GVI$BCE", "hlLogonSessionInfoBySessionID", "LogonSessions"},
    {".GVI$BCE", "hlLogonSessionInfoByCookie", "LogonSessions"},
};

// Periods: daInternalStateUpdater and daLearnModeKMtoUMSender 15 s and started automatically,
// daCleanupExpiredContexts 2 s, daExpiredNameCacheRecordsCleanup 5 s.
constexpr GviSlot kDeferredActions[] = {
    {".GVI$BEGB", "daInternalStateUpdater", "InternalState"},
    {".GVI$BEGB", "daLearnModeKMtoUMSender", "LearningMode"},
    {".GVI$BEGB", "daCleanupExpiredContexts", "SMBClient"},
    {".GVI$BEGB", "daExpiredNameCacheRecordsCleanup", "IPResolver"},
};

// Four points in the order listed, each tagged with its module in the third string, e.g.
// spProcesMonitor under ProcMon and spTSSessionsMonitor under TSSessionMonitor. Those modules'
// steps, Initialize_ProcMon (.GVI$BZ) and Initialize_TSSessionMonitor (.GVI$BM10), both sort
// differently from the .GVI$BMx section used here.
constexpr GviSlot kSubscriptionPoints[] = {
    {".GVI$BMx", "spRASConnectionsUpdates", "RASConnections"},
    {".GVI$BMx", "spProcesMonitor", "ProcMon"},
    {".GVI$BMx", "spAssociationMgr", "Associations"},
    {".GVI$BMx", "spTSSessionsMonitor", "TSSessionMonitor"},
};

// A single pool, tpProcMonUMNotifies, in .GVI$BMx, the same section as the gvThreadPools step. It
// is listed under ProcMon, whose Initialize_ProcMon step (.GVI$BZ) sorts after .GVI$BMx, so the
// pool's step comes first at start.
constexpr GviSlot kThreadPools[] = {
    {".GVI$BMx", "tpProcMonUMNotifies", "ProcMon"},
};

// Fixed-size allocators by pool tag; a tag used by two allocators names the second "#2".
constexpr GviSlot kFixedAllocs[] = {
    {".GVI$BAC", "taci", "taci"},        {".GVI$BAC", "teeo", "teeo"},     {".GVI$BAC", "tsii", "tsii"},
    {".GVI$BAC", "teet", "teet"},        {".GVI$BAC", "tsix", "tsix"},     {".GVI$BAC", "tAas", "tAas"},
    {".GVI$BAC", "tsfc", "tsfc"},        {".GVI$BAC", "tbpu", "tbpu"},     {".GVI$BAC", "tAhb", "tAhb"},
    {".GVI$BAC", "tIbz", "tIbz"},        {".GVI$BAC", "tIba", "tIba"},     {".GVI$BAC", "tAbw", "tAbw"},
    {".GVI$BAC", "tlmm", "tlmm"},        {".GVI$BAC", "tpsb", "tpsb"},     {".GVI$BAC", "tspc", "tspc"},
    {".GVI$BAC", "tAag", "tAag"},        {".GVI$BAC", "tAcf", "tAcf"},     {".GVI$BAC", "tAat", "tAat"},
    {".GVI$BAC", "tAci", "Components"},  {".GVI$BAC", "tApl", "ObjLists"}, {".GVI$BAC", "tApm", "tApm"},
    {".GVI$BAC", "tApl#2", "tApl#2"},    {".GVI$BAC", "tAsc", "tAsc"},     {".GVI$BAC", "tAai", "tAai"},
    {".GVI$BAC", "tApi", "tApi"},        {".GVI$BAC", "tAls", "tAls"},     {".GVI$BAC", "tucc", "tucc"},
    {".GVI$BAC", "tAUl", "tAUl"},        {".GVI$BAC", "tAbU", "tAbU"},     {".GVI$BAC", "tWtm", "tWtm"},
    {".GVI$BAC", "thlo", "HashLists"},   {".GVI$BAC", "tb01", "MemUtils"}, {".GVI$BAC", "tb20", "MemUtils"},
    {".GVI$BAC", "tb10", "MemUtils"},    {".GVI$BAC", "tb02", "MemUtils"}, {".GVI$BAC", "tbtf", "MemUtils"},
    {".GVI$BAC", "tb05", "MemUtils"},    {".GVI$BAC", "tb40", "MemUtils"}, {".GVI$BAC", "tbsi", "SubscriptionPoints"},
    {".GVI$BAC", "tbtw", "ThreadPools"}, {".GVI$BAC", "tbol", "ObjLists"}, {".GVI$BAC", "tbWp", "tbWp"},
    {".GVI$BAC", "teei", "teei"},
};

// Object-list classes, which have no names of the system's own: each module names its classes
// after itself. Corbel has three; the others are listed as their modules arrive.
constexpr GviSlot kObjListClasses[] = {
    {".GVI$BCGC", "ProcMon.Processes", "ProcMon"},
    {".GVI$BCGC", "TSSessionMonitor.Sessions", "TSSessionMonitor"},
};

// The pieces other modules keep in every configuration snapshot, in the order the store builds,
// completes and destroys them.
constexpr GviSlot kConfigParts[] = {
    {".GVI$BEGC", "PktSignatures", "PktSignatures"},
    {".GVI$BEGC", "AuthRules", "CfgAuthRules"},
    {".GVI$BEGC", "AccessRules", "CfgAccessRules"},
    {".GVI$BEGC", "TranslationRules", "CfgTranslationRules"},
    {".GVI$BEGC", "IPBlackWhiteLists", "IPBlackWhiteLists"},
    {".GVI$BEGC", "URLBlackWhiteLists", "URLBlackWhiteLists"},
    {".GVI$BEGC", "HTTPBlockedPageData", "HTTPBlockedPageData"},
    {".GVI$BEGC", "WinTMBases", "WinTMBases"},
    {".GVI$BEGC", "IDSSigBases", "IDSSigBases"},
    {".GVI$BEGC", "IDSSignatures", "CfgIDSSignatures"},
};

// Pairs each kind name with its item table. gGviOrder reaches the per-kind item orders only
// through this array, so a new kind needs both its table above and an entry here. A new item of an
// existing kind goes into that kind's table at the position where it should start, not into
// kSteps.
constexpr GviKindOrder kKinds[] = {
    {"gvMemUtilsFixedAllocs", kFixedAllocs}, {"gvHashLists", kHashLists},
    {"gvDeferredThreads", kDeferredActions}, {"gvSubscriptionPoints", kSubscriptionPoints},
    {"gvThreadPools", kThreadPools},         {"gvConfigParts", kConfigParts},
    {"gvObjListClasses", kObjListClasses},
};

}  // namespace

// The step table and the kind table together. Both are constexpr arrays in an anonymous namespace,
// so this object is the only way other files can see them.
const GviOrder gGviOrder = {kSteps, kKinds};
