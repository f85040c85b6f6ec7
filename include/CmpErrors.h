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
#define ERR_EXCEPTION 29u
#define ERR_INVALID_SIGNATURE 30u
#define ERR_INVALID_VERSION 31u
#define ERR_OBJECT_REFERENCED 34u
#define ERR_NO_ACCESS_RIGHTS 39u /* refused by a rule */
#define ERR_DEVICE_FULL 41u
#define ERR_OPERATION_DENIED 50u /* write-protected or refused by the system */
#define ERR_INVALID_GUID 54u
#define ERR_ALREADY_DONE 56u /* already done or taken over */
#define ERR_CONVERSION_INCOMPLETE 60u /* invalid input replaced by U+FFFD */
#define ERR_MISALIGNED 62u
#define ERR_INVALID_ENCODING 72u /* not valid UTF-8 or UTF-16 */

/* Socket results (514..529) */
#define ERR_SOCK_BASE 512u

/* Binary tag results (1024..1032) */
#define ERR_BTAG_BASE 1024u
