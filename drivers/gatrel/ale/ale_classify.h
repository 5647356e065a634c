// The steps the ALE connect and receive-accept classifications share beyond those of every
// classification (wfp/ale_classification.h): the pend, the early tests, the connection's look-up or
// creation, the re-authorization and the decision stored in a connection.
//
// Pending absorbs and blocks; every failure leaves the permit the classification started with.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "ale/ale_pending.h"
#include "connections/connection.h"
#include "km/types.h"
#include "wfp/ale_classification.h"
#include "wfp/classify_records.h"

// Pends the classification for the connection (WFPPendOperation); on success it absorbs and blocks.
NTSTATUS AlePend(AleClassification* c, ConnObj* connection, ALEPendedPacket** packet);
// The decision a connection holds: refused blocks; not yet decided is logged ("Connection is not
// yet ispected") and permitted.
VOID AleApplyAccessState(AleClassification* c, ULONG access_state);

// A protocol other than TCP and UDP is never held: with ConnLvlAccessCheckForNonTCPUDP the access
// check decides at once (a refusal blocks), otherwise it passes. TRUE when the classification was
// one.
BOOLEAN AleDecidesOtherProtocol(AleClassification* c);

// A first classification's connection: described from the values and the process, then found in
// the connected list, else in the connecting list; or created (ale_kind and vconn_kind as given),
// announced CONNECTING and linked at the head of the connecting list, all under ConnListsLock (one
// the list refuses is asked to time out, and the list's failure returned).
// A connection found decides the classification here (blocked when marked for disconnection or
// refused); one of another process is no match (at the connecting list only when its client is
// filled). On success *connection holds a reference and *created tells which; a failure is logged
// and leaves the permit.
NTSTATUS AleFindOrCreateConnection(AleClassification* c, ULONG ale_kind, ULONG vconn_kind, ConnObj** connection,
                                   BOOLEAN* created);

// Drops the connection's asynchronous notification of the manager: nothing will wait for it.
VOID DropVconnNotify(ConnObj* connection);
ULONG ReadAccessState(ConnObj* connection);

// The platform's re-authorization: the connection is looked up in the connecting, then the
// connected list and its decision applied (blocked too when marked for disconnection). At the
// connect layer the held packet is told (NotifyPendedPacketReauthorized), and a connection in
// neither list is the owner of the packet this re-authorization completes, if any; without one the
// re-authorization is permitted. Returns the connection that decided, with a reference, or null.
ConnObj* AleReauthorize(AleClassification* c, BOOLEAN connect_layer);
