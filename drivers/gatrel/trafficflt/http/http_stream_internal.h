// What the HTTP stream handler's sources share: the piece of data a signature check is run on, and
// the checks the data loop calls.
#pragma once

#include "corbel/block_page.h"
#include "corbel/config.h"
#include "corbel/ids_signatures.h"
#include "km/types.h"
#include "trafficflt/http/http_stream.h"

// ---- One piece of data to check

struct HTTPCheckRequest {
  HttpBodyRecord body;  // first: the body chain's stages find the request through it
  AuthModCfg* cfg;
  HTTPConnCtx* conn;
  UCHAR request;  // the piece belongs to a request
  UCHAR header;   // header bytes (1) or body bytes (0)
  ULONG64 stream_offset;
  HTTPReqCtx* req;
  const UCHAR* piece;
  ULONG64 piece_length;
  ULONG64 body_offset;
  const UCHAR* decoded;  // set by the decoders; null when none produced data
  ULONG64 decoded_length;
  ULONG64 decoded_offset;
  ULONG64 contiguous;
  ULONG* action;
  UCHAR raw_done;  // the raw piece went through the raw fast-match pass
};

inline HTTPSideCtx* HttpCheckSide(HTTPCheckRequest* check) {
  return &check->req->sides[check->request ? kHttpRequestSide : kHttpResponseSide];
}

// Runs the signatures over the piece (and its decoded data): success, or STATUS_LOCAL_DISCONNECT
// with *action kFFDataBlock once a signature blocked the connection, or a failure.
NTSTATUS HTTPSignatures_CheckPiece(HTTPCheckRequest* check);

// ---- The request checks of client connections

// STATUS_LOCAL_DISCONNECT when the check blocked the connection (*action kFFDataBlock), success
// otherwise; STATUS_INVALID_PARAMETER when the check is on and the request has no parsed header.
NTSTATUS Http_CheckURLLists(AuthModCfg* cfg, HTTPConnCtx* conn, HTTPReqCtx* req, ULONG* action);
NTSTATUS Http_CheckWinTMHost(AuthModCfg* cfg, HTTPConnCtx* conn, HTTPReqCtx* req, ULONG* action);
// The block page of a request the URL black list blocked, given to `writer`: it names the scheme,
// the host the list hit and the normalised path (a null header: empty host and path).
NTSTATUS Http_RenderURLBlockPage(AuthModCfg* cfg, const HTTPRequestHeader* header, PVOID context,
                                 BlockPageWriter writer);

// A counted view of a request header's slot.
struct HttpText {
  PCCH data;
  ULONG64 length;
};
HttpText HttpRequestSlotText(const HTTPRequestHeader* header, ULONG slot);
