// Private helpers of the utility library: the memory and lock calls its growable strings and hash
// tables make, kept in one place.
#pragma once

#include "RtsTypes.h"
#include "RtcDate.h"

namespace cmutl {

/* Zeroed block of nSize bytes owned by pszTag; null when none can be had. */
void *Alloc(const char *pszTag, RTS_SIZE nSize);
RTS_RESULT Free(const char *pszTag, void *p);

/* Re-entrant lock; RTS_INVALID_HANDLE when none can be created. */
RTS_HANDLE LockCreate(RTS_RESULT *pResult);
RTS_RESULT LockDelete(RTS_HANDLE hLock);
RTS_RESULT LockEnter(RTS_HANDLE hLock);
RTS_RESULT LockLeave(RTS_HANDLE hLock);

/* The build date from the compiler's date ("Mmm dd yyyy") and time ("hh:mm:ss") texts; the
   record is cleared first; 1 when a text has the wrong length or does not parse. */
RTS_RESULT ParseBuildDate(const char *pszDate, const char *pszTime, RTC_DATE *pDate);

} // namespace cmutl
