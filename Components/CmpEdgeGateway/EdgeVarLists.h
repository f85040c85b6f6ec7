// Variable lists of a session: the list record, the tags of the variable requests taken apart,
// the length a value takes on the wire, and the value packets (change notifications and read
// responses) split over as many packets as the connection's send size needs.
#pragma once

#include "EdgeContainers.h"
#include "EdgeRequestTags.h"
#include "KelvorinthLinkApi.h"
#include "ListCharge.h"

#include <vector>

struct EdgeSession;

/* Variable access tags */
#define EDGE_TAG_VAR_PLC 4u
#define EDGE_TAG_VARLIST 64u
#define EDGE_TAG_UPDATE_RATE 65u
#define EDGE_TAG_LIST_FLAGS 66u
#define EDGE_TAG_VAR_COUNT 67u
#define EDGE_TAG_VAR_ENTRIES 68u
#define EDGE_TAG_FIRST_INDEX 69u
#define EDGE_TAG_VALUES 70u
#define EDGE_TAG_WRITE_VALUES 71u

/* Type codes whose values are texts */
#define EDGE_TYPE_STRING 13u
#define EDGE_TYPE_WSTRING 23u

/* List records all sessions of the process may hold together: a definition of a further list is
   refused with ERR_INVALID_HANDLE and one log line */
#define EDGE_MAX_VARLISTS 4096u

/* List flag: the controller's symbols are loaded again after it restarts */
#define EDGE_LIST_RELOAD_SYMBOLS 0x10u

/* Variable access services */
#define EDGE_SV_DATA_CHANGE 1u
#define EDGE_SV_READ_VARLIST 3u

struct EdgeVarList {
    EdgeLink<EdgeVarList> Link; /* in the session's Varlists */
    RTS_UI64 VarListReference = 0;
    RTS_HANDLE Handler = nullptr;
    RTS_HANDLE ListHandle = nullptr;
    RTS_UI32 ListFlags = 0;
    RTS_UI32 VariableCount = 0;
    RTS_UI32 *VariableSizes = nullptr;
    RTS_UI32 *VariableTypes = nullptr;
    RTS_UI32 RequestId = 0;
    EdgeSession *Session = nullptr;
    /* Entries the two arrays have room for (they grow geometrically), and what the entries are
       charged for their slots toward the bounds of the client library's lists. */
    RTS_UI64 Capacity = 0;
    ListCharge Charge;
};

/* What an entry of a list record costs for its slots in the record's two arrays. */
#define EDGE_VARLIST_ENTRY_BYTES ListArrayBytes(2 * sizeof(RTS_UI32))

/* A define or write request taken apart; names and values point into the request. */
struct EdgeVarRequest {
    bool bPlc = false, bList = false, bCount = false;
    RTS_UI64 ullPlc = 0, ullList = 0;
    RTS_UI32 ulRate = 0, ulFlags = 0, ulCount = 0;
    bool bEntries = false, bValues = false;
    std::vector<RTS_UI32> types, sizes;
    std::vector<const char *> names;
    std::vector<void *> values;
    std::vector<RTS_UI32> valueLengths;
};

/* Define (bWrite false) or write (bWrite true) request tags: later tags replace earlier ones,
   unknown tags are skipped. 2563 for a short tag, entries or values without an earlier count (or a
   count of 0), a name running past its tag (define), or a second tag 68 or 71 (write); 1 for a
   malformed write entry or a write value without room for its length; 17 without memory. */
RTS_RESULT EdgeParseVarRequest(const std::vector<EdgeTag> &tags, bool bWrite, EdgeVarRequest &request);

/* The bytes a value takes: strings up to their zero plus one, wide strings (units + 1) x 2, any
   other type the defined size; never more than the defined size. */
RTS_UI32 EdgeValueLength(RTS_UI32 ulType, RTS_UI32 ulSize, const RTS_UI8 *pValue);

/* Zeroes the record (not its link) and frees its arrays. */
void EdgeVarListClear(EdgeVarList *pList);

/* Sends values of the list (service 1 notification or 3 read response, the list's RequestId) over
   as many packets as needed. Without an index list the values 0..count-1 are sent; with one, the
   values it names (count entries), runs of consecutive indexes sharing one tag 69. */
RTS_RESULT SendValueList(RTS_UI16 usService, EdgeVarList *pList, const RTS_UI64 *pIndexes, VarValue **ppValues,
                             RTS_UI64 ulCount, RTS_UI32 bKeep);

/* Variable access services */
#define EDGE_SV_DEFINE_VARLIST 1u
#define EDGE_SV_DELETE_VARLIST 2u
#define EDGE_SV_WRITE_VARS 4u

/* Pool of list records (start and end of the component). */
RTS_RESULT EdgeGatewayServiceVarAccessInit(void);
RTS_RESULT EdgeGatewayServiceVarAccessCleanup(void);
/* The record of the list with that reference, else (bCreate) a new cleared record holding the
   reference and in no list; null when none. */
EdgeVarList *EdgeVarListFind(RTS_UI64 ullReference, EdgeList<EdgeVarList> *pList, RTS_UI32 bCreate);
RTS_RESULT EdgeVarListAdd(EdgeVarList *pRecord, EdgeList<EdgeVarList> *pList);
RTS_RESULT EdgeVarListRemove(EdgeVarList *pRecord, EdgeList<EdgeVarList> *pList);
/* Records taken from the pool now (tests' back-to-start checks). */
RTS_UI32 EdgeVarListsInUse(void);

RTS_RESULT EdgeGatewayHandleDefineVarlist(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleDeleteVarlist(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleReadVarlist(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
RTS_RESULT EdgeGatewayHandleWriteVars(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);
/* The handler of a group-6 request by its service id; 24 for an unknown service. */
RTS_RESULT EdgeGatewayHandleVarService(EdgeSession *pSession, EdgePacketHeader *pHeader, BTAG_READER *pReader);

class CKelvorinth;
/* Called by the list's update task when values changed: 56 keeps the changes while the session
   is inactive. */
RTS_INTPTR DataChangeCallback(CKelvorinth *pHandler, RTS_UINTPTR ulListHandle, void *pRecord);
