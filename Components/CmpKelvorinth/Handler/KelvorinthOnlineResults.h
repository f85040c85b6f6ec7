// Handler results of the online device, application and file services beyond the general ones of
// Kelvorinth.h. Most name the controller's own answer they report (RESULT_PLC_ANSWER_<n> for the
// connection's code -<n>); callers compare numbers, which stay fixed.
#pragma once

#include "Kelvorinth.h"

#define RESULT_PLC_ANSWER_520 19
/* The restore's file could not be opened on the controller (connection code -401). */
#define RESULT_RESTORE_FILE_NOT_FOUND 20
/* The controller refused the service. */
#define RESULT_SERVICE_REFUSED 24
#define RESULT_RETAIN_BUFFER_TOO_SMALL 26
#define RESULT_NO_PROJECT 27
#define RESULT_RETAIN_FILE_OPEN 28
#define RESULT_RETAIN_SIZE_MISMATCH 29
#define RESULT_PLC_ANSWER_525 30
#define RESULT_ECHO_REFUSED 32
#define RESULT_NO_MEMORY 38
/* An application file that cannot be used (empty, unreadable or not readable by the controller). */
#define RESULT_UNUSABLE_FILE 39
#define RESULT_PLC_ANSWER_533 40
#define RESULT_PLC_ANSWER_534 41
#define RESULT_PLC_ANSWER_535 42
#define RESULT_PLC_ANSWER_536 43
#define RESULT_PLC_ANSWER_537 44
#define RESULT_PLC_ANSWER_538 45
#define RESULT_PLC_ANSWER_539 46
#define RESULT_PLC_ANSWER_540 47
#define RESULT_PLC_ANSWER_541 48
#define RESULT_PLC_ANSWER_542 49
#define RESULT_PLC_ANSWER_543 50
#define RESULT_PLC_ANSWER_544 51
#define RESULT_PLC_ANSWER_545 52
#define RESULT_PLC_ANSWER_546 53

/* Comparison results of CheckHostApplicationFileConsistency. */
#define KELV_HOST_APP_NO_MATCH 0
#define KELV_HOST_APP_ONLY_APP_MATCHES 1
#define KELV_HOST_APP_ONE_OF_SEVERAL_MATCHES 2
