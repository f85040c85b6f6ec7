// The requests of the controller management services taken apart: the gateway configuration of
// tag 1, the controllers of an add request with their configuration, parameters and login data,
// the reference lists of the remove and group requests; and the client-library handler made from
// one added controller. Strings of a request are used in place (the request lives until its
// handler returns); nothing here is logged, since parameters and login data may hold passwords.
#pragma once

#include "EdgeRequestTags.h"
#include "KelvorinthLinkApi.h"

#include <string>
#include <vector>

/* Controller management request tags */
#define EDGE_TAG_GATEWAY 1u
#define EDGE_TAG_GROUP 3u
#define EDGE_TAG_PLC 4u
#define EDGE_TAG_PLC_CONFIG 5u
#define EDGE_TAG_PARAMETER 6u
#define EDGE_TAG_DEVICE_INFO 7u
#define EDGE_TAG_RAW_SERVICE 8u
#define EDGE_TAG_NOTIFY_FLAGS 9u
#define EDGE_TAG_STATE 10u
#define EDGE_TAG_CONNECT_ERROR 23u
#define EDGE_TAG_LOGIN 24u

/* One device parameter of tag 6. */
struct EdgePlcParam {
    char *pszName = nullptr; /* in the request */
    RTS_UI32 ulType = 0;
    RTS_UI64 ullNumber = 0;  /* types 1, 2 and 3 */
    char *pszText = nullptr; /* type 4: in the request */
    std::vector<RTS_WCHAR> wide; /* type 5: an aligned copy with its zero */
    /* The value as narrow text (types 4 and 5), for the parameters the gateway reads itself. */
    std::string Text() const;
};

/* One controller of an add request. */
struct EdgePlcSpec {
    RTS_UI64 ullReference = 0;
    bool bInGroup = false;
    RTS_UI32 ulInterface = 0, ulTimeout = 0, ulNumTries = 0, ulWaitTime = 0, ulReconnectTime = 0;
    bool bGateway = false;
    GatewayConnection gwc = {};
    std::vector<EdgePlcParam> params;
    bool bLogin = false;
    RTS_UI32 ulLoginKind = 0, ulLoginFlags = 0, ulLoginLength = 0;
    const RTS_UI8 *pLoginData = nullptr;
    /* Nonzero: this controller's tags are malformed; it is not added and the request stops. */
    RTS_RESULT result = ERR_OK;
};

struct EdgeAddPlcsRequest {
    bool bGroup = false;
    RTS_UI64 ullGroup = 0;
    std::vector<EdgePlcSpec> plcs;
    /* Nonzero: the request is malformed after its last complete controller. */
    RTS_RESULT result = ERR_OK;
};

/* What the gateway itself takes from a controller's parameters. */
struct EdgePlcOptions {
    bool bConnectOnly = false;
    bool bEmptyAddress = true; /* "Address" missing or empty */
};

/* A reference list request (remove, add to group, remove from group): the first tag and the
   references of the tags 4 that follow, in order. */
struct EdgeRefRequest {
    RTS_UI32 ulFirstTag = 0;
    RTS_UI64 ullGroup = 0;
    std::vector<RTS_UI64> plcs;
    /* Nonzero: the tag after the last reference read is malformed or out of place. */
    RTS_RESULT result = ERR_OK;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Clears the record and reads device name, address, u32 port and password from a tag 1 content.
   2 for an empty content; 15 when a string or the port runs past the content. */
RTS_RESULT EdgeGatewayGetGatewayConfigFromData(GatewayConnection *pGatewayConnection, RTS_UI8 *pContent, RTS_UI32 ulSize);
#ifdef __cplusplus
}
#endif

/* Takes the tags of an add request apart (tag 3 only first, then per controller 4, 5, [1], [6]*, [24]). */
RTS_RESULT EdgeParseAddPlcs(const std::vector<EdgeTag> &tags, EdgeAddPlcsRequest &request);

/* The tags of a remove or group request: the first tag (3 or 4) and the tags 4 in order. A zero
   reference, a short tag, a second tag 3 or any other tag ends the list with 2563. With
   bGroupFirst the first tag must be 3 (else 2563). */
void EdgeParseRefRequest(const std::vector<EdgeTag> &tags, bool bGroupFirst, EdgeRefRequest &request);

/* The parameters the gateway reads itself. */
EdgePlcOptions EdgePlcSpecOptions(const EdgePlcSpec &spec);

/* A client-library handler for the controller: PlcConfig from tag 5 (active, buffer size
   SendSize - 60, the gateway configuration when given), the parameters numbered in request
   order, and a "Project" text as the device's project. Null when the library made none. */
RTS_HANDLE EdgePlcCreateHandler(const EdgePlcSpec &spec, RTS_UI32 ulSendSize);
