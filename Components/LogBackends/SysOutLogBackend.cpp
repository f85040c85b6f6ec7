// Console log backend of class 267: turns each log entry into one line on standard output.
#include "SysOutLogBackend.h"
#include "SysOut.h"
#include "CM.h"

#include <stdio.h>
#include <string.h>

namespace {

/* Component names, cut to 30 characters; "***" for an id no component has. */
bool CmpName(CMPID cmpId, char *pszName, RTS_SIZE nSize)
{
    // Emptied first, so that a lookup which writes nothing is recognised as having no name. A
    // result of ERR_BUFFERSIZE still counts as found, since a shortened name is good enough here.
    pszName[0] = 0;
    RTS_RESULT r = CMGetCmpName(cmpId, pszName, nSize);
    return (r == ERR_OK || r == ERR_BUFFERSIZE) && pszName[0] != 0;
}

// The text goes through "%s" so that percent signs inside a log entry are not taken as format
// directives.
void StdoutLine(const char *pszLine) { SysOutPrintf("%s", pszLine); }

PF_SYSOUT_LOG_LINE s_pfLine = StdoutLine;

} // namespace

extern "C" {

void SysOutLogSetLineOutput(PF_SYSOUT_LOG_LINE pfLine) { s_pfLine = (pfLine != nullptr) ? pfLine : StdoutLine; }

// There is nothing to open, so a constant serves as the handle; no function here dereferences it.
RTS_HANDLE SysOutLogOpen(RTS_HANDLE, CLASSID, RTS_HANDLE) { return (RTS_HANDLE)(RTS_UINTPTR)1; }

RTS_RESULT SysOutLogClose(RTS_HANDLE) { return ERR_OK; }

RTS_HANDLE SysOutLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LOG_ENTRY *pEntry, RTS_RESULT *pResult)
{
    if (pEntry == nullptr) {
        if (pResult)
            *pResult = ERR_PARAMETER;
        return hBackend;
    }
    // Works on a copy so that a terminator can be forced without changing the entry, which other
    // backends may also receive.
    char szInfo[LOG_INFO_SIZE];
    memcpy(szInfo, pEntry->szInfo, sizeof(szInfo));
    szInfo[LOG_INFO_SIZE - 1] = 0;
    char szLine[LOG_INFO_SIZE + 256];
    // Compared as a whole value, while the markers below test single bits. Printed text appears
    // without time, component or class.
    if (pEntry->iClassId == LOG_PRINTF) {
        snprintf(szLine, sizeof(szLine), "%s\n", szInfo);
    } else {
        char szCmp[31];
        if (!CmpName(pEntry->CmpId, szCmp, sizeof(szCmp)))
            strcpy(szCmp, "***");
        szCmp[sizeof(szCmp) - 1] = 0;
        char szTime[65];
        szTime[0] = 0;
        LogFormatTimestamp(hLogger, pEntry, szTime, sizeof(szTime));
        // The order decides when several bits are set: a class with both the error and the
        // exception bit gets "****".
        const char *pszMarker = (pEntry->iClassId & LOG_ERROR)       ? "****"
                                : (pEntry->iClassId & LOG_EXCEPTION) ? "####"
                                : (pEntry->iClassId & LOG_WARNING)   ? "!!!!"
                                                                     : "";
        snprintf(szLine, sizeof(szLine), "%s: Cmp=%s, Class=%ld, Error=%ld, Info=%ld, pszInfo=%s %s\n", szTime, szCmp,
                 (long)pEntry->iClassId, (long)pEntry->iErrorId, (long)pEntry->iInfoId, pszMarker, szInfo);
    }
    s_pfLine(szLine);
    if (pResult)
        *pResult = ERR_OK;
    return hBackend;
}

ILogBackend *SysOutLogFillBackendTable(ILogBackend *pTable, void *pInstance)
{
    if (pTable == nullptr)
        return nullptr;
    pTable->pInstance = pInstance;
    pTable->pfOpen = SysOutLogOpen;
    pTable->pfClose = SysOutLogClose;
    pTable->pfWrite = SysOutLogWrite;
    return pTable;
}

} // extern "C"
