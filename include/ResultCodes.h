// The result codes of the system (RTS_RESULT values).
#pragma once

#define ERR_OK 0u
#define ERR_FAILED 1u
#define ERR_PARAMETER 2u
#define ERR_NOTINITIALIZED 3u
#define ERR_VERSION 4u
#define ERR_TIMEOUT 5u
#define ERR_NOBUFFER 6u
#define ERR_PENDING 10u
#define ERR_NUMPENDING 11u /* table full */
#define ERR_NOTIMPLEMENTED 12u
#define ERR_INVALID_ID 13u
#define ERR_OVERFLOW 14u
#define ERR_BUFFERSIZE 15u /* buffer too small, output cut, or name too long */
#define ERR_NO_OBJECT 16u  /* not found, or end of a list */
#define ERR_NOMEMORY 17u
#define ERR_DUPLICATE 18u
#define ERR_MEMORYOVERWRITE 19u
#define ERR_INVALID_HANDLE 20u
#define ERR_END_OF_OBJECT 21u /* no more entries */
#define ERR_NOT_SUPPORTED 24u
#define ERR_PERMISSION_DENIED 25u
#define ERR_OUT_OF_LIMITS 26u /* limit of registrations reached */
#define ERR_REPLY_FULL 27u /* the reply buffer is full: the client continues with a further request */
#define ERR_EXCEPTION 29u
#define ERR_INVALID_SIGNATURE 30u
#define ERR_INVALID_VERSION 31u
#define ERR_WRONG_TARGET_TYPE 32u /* identity asked for names another target type */
#define ERR_WRONG_TARGET_ID 33u   /* identity asked for names another target id */
#define ERR_OBJECT_REFERENCED 34u
#define ERR_NO_ACCESS_RIGHTS 39u /* refused by a rule */
#define ERR_DEVICE_FULL 41u
#define ERR_OPERATION_DENIED 50u /* write-protected or refused by the system */
#define ERR_TIME_NEGATIVE 52u /* a time before 1970 where u32 seconds are asked for */
#define ERR_TIME_OVERFLOW 53u /* a time beyond 2106-02-07 06:28:15 where u32 seconds are asked for */
#define ERR_INVALID_GUID 54u
#define ERR_ALREADY_DONE 56u /* already done or taken over */
#define ERR_CONVERSION_INCOMPLETE 60u /* invalid input replaced by U+FFFD */
#define ERR_MISALIGNED 62u
#define ERR_INVALID_ENCODING 72u /* not valid UTF-8 or UTF-16 */

/* Router results (258..262) and the name-service range (288..290) */
#define ERR_ROUTER_TOO_LONG 258u       /* header and payload exceed a datagram */
#define ERR_ROUTER_NO_ROUTE 259u       /* no route, or the datagram is refused */
#define ERR_ROUTER_BAD_OFFSET 262u     /* relative offset beyond the address */
#define ERR_NS_MALFORMED 288u          /* malformed datagram */
#define ERR_NS_NO_HANDLER 289u         /* no receiver for this service */
#define ERR_NS_VERSION 290u            /* unknown protocol version */

/* Gateway protocol results (448..460) */
#define ERR_GW_MALFORMED 448u          /* request data malformed for its subcommand */
#define ERR_GW_STATE 449u              /* request not valid in the connection's state */
#define ERR_GW_VERSION 450u            /* the client's offered version is below 0.5 */
#define ERR_GW_UNKNOWN_COMMAND 452u    /* unknown command group or subcommand */
#define ERR_GW_CANCELLED 453u          /* final reply of a cancelled request */
#define ERR_GW_NOT_FOUND 454u          /* the request to cancel or adjust was not found */
#define ERR_GW_NOT_CANCELLABLE 455u    /* the request is being carried out and cannot be cancelled */
#define ERR_GW_INVALID_HANDLE 456u     /* unknown gateway connection handle */
#define ERR_GW_ARGUMENT_2_0 458u       /* an argument only protocol 2.0 carries, for an older gateway */
#define ERR_GW_NEEDS_2_0 459u          /* the operation needs protocol 2.0 and the gateway is older */
#define ERR_GW_INACTIVITY 460u         /* the gateway sent nothing for the inactivity time-out */

/* Comm-driver result: the connection is lost and the caller closes it */
#define ERR_CONNECTION_LOST 257u

/* Socket results (514..529) */
#define ERR_SOCK_BASE 512u
#define ERR_SOCK_NOT_A_SOCKET 514u          /* descriptor not open or not a socket */
#define ERR_SOCK_PROTOCOL_NOT_SUPPORTED 516u /* protocol or protocol type not supported */
#define ERR_SOCK_WOULD_BLOCK 518u           /* would block, in progress or interrupted: call again */
#define ERR_SOCK_ADDRESS_IN_USE 519u
#define ERR_SOCK_ADDRESS_NOT_AVAILABLE 520u
#define ERR_SOCK_CONNECTION_REFUSED 521u    /* refused, or no destination address */
#define ERR_SOCK_TIMED_OUT 522u
#define ERR_SOCK_HOST_NOT_FOUND 523u
#define ERR_SOCK_HOST_UNREACHABLE 524u
#define ERR_SOCK_ALREADY_CONNECTED 525u
#define ERR_SOCK_NOT_CONNECTED 526u         /* reset by the peer, or not connected */
#define ERR_SOCK_SHUT_DOWN 527u
#define ERR_SOCK_MESSAGE_TOO_LONG 528u
#define ERR_SOCK_CLOSED 529u                /* the peer closed the connection */

/* Binary tag results (1024..1032) */
#define ERR_BTAG_BASE 1024u
#define ERR_BTAG_EXCEEDS_PARENT 1024u    /* a tag runs past the end of its enclosing tag */
#define ERR_BTAG_END_OF_BUFFER 1025u     /* the data does not fit / runs past the end of the body */
#define ERR_BTAG_TOO_DEEP 1026u          /* too many nested tags */
#define ERR_BTAG_NO_OPEN_TAG 1027u       /* no tag open or entered */
#define ERR_BTAG_NOT_DATA_TAG 1028u      /* data operation on a complex tag */
#define ERR_BTAG_INSIDE_DATA_TAG 1029u   /* a tag started inside a data tag */
#define ERR_BTAG_TAGS_OPEN 1030u         /* finish with tags still open */
#define ERR_BTAG_MISALIGNED 1031u        /* alignment rule broken */
#define ERR_BTAG_CONTENT_TOO_SHORT 1032u /* a content shorter than required */
