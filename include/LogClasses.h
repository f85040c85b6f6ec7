// Log classes: bits of the class word of every log entry.
#pragma once

#define LOG_INFO 0x01u
#define LOG_WARNING 0x02u
#define LOG_ERROR 0x04u
#define LOG_EXCEPTION 0x08u
#define LOG_DEBUG 0x10u
#define LOG_PRINTF 0x20u
#define LOG_COM 0x40u
#define LOG_TIMEREL 0x80u
#define LOG_USERNOTIFY 0x10000u
#define LOG_ALL 0xFFFFFFFFu

/* Default filter of the standard logger */
#define LOG_STD_FILTER 0x1002Fu
