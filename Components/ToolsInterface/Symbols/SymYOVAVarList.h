// Legacy variable lists: IEC direct addresses, read (46) and write (60) blocks sized to the
// channel's message length, split variables, value records, and the one pending read and write
// per channel.
#pragma once

#include "SymbolListMan.h"

#define CF_WRITE_CONSISTENCE 2u
#define SYMYOVA_KIND_READ 1u
#define SYMYOVA_KIND_WRITE 2u
#define SYMYOVA_NO_TYPES (-504)
#define SYMYOVA_EOT (-505)
#define SYMYOVA_NOT_FOUND (-506)
#define SYMYOVA_NOT_CONSISTENT (-508)
#define SYMYOVA_MULTI_BLOCK (-510)
#define SYMYOVA_ELEMENT_SIZE (-511)
#define SYMYOVA_SYMBOLS_CHANGED (-513)
#define SYMYOVA_NO_PROJECT (-515)
#define SYMYOVA_READ_STATUS (-518)
#define SYMYOVA_WRITE_STATUS (-519)

#define YOVA_SVC_VAR_READ 46
#define YOVA_SVC_VAR_WRITE 60
#define YOVA_VAR_STATUS_CHANGED 72

/* The value record of one variable; allocated with room for the value plus 15 bytes. */
typedef struct tagPlcVarValue {
    RTS_UI64 ulTimeStamp;
    RTS_UI8 bValid;
    RTS_UI8 byData[1];
} PlcVarValue;

typedef struct tagSYMYOVA_VAR_LIST {
    SYMYOVA_SYMBOL_LIST *pSymbolList;
    RTS_UI64 *pulIndexes;
    RTS_UI64 ulReadBlocks;
    RTS_UI64 ulReadIndex;
    RTS_UI64 ulVars;
    RTS_UI64 ulValuesReceived;
    RTS_UI8 **ppReadBlocks;
    RTS_UI64 *pulReadSizes;
    RTS_UI8 *pReceive;
    RTS_UI64 *pulReplySizes;
    RTS_UI8 bSplitting;
    RTS_UI64 ulSplitFill;
    PlcVarValue **ppValues;
    RTS_HANDLE hLock;
    RTS_UI64 ulReserved;
    RTS_UI64 ulWriteBlocks;
    RTS_UI64 ulWriteIndex;
    RTS_UI8 **ppWriteBlocks;
    RTS_UI64 *pulWriteSizes;
    RTS_I64 lWriteStatus;
    /* Per variable: bytes transferred (1 for a bit) and the unit of the byte swap. */
    RTS_UI64 *pulVarSizes;
    RTS_UI8 *pbyElementSizes;
    RTS_UI8 bSplitValid; /* every part of the split variable so far was valid */
} SYMYOVA_VAR_LIST;

/* "%" + M/I/Q + optional X/B/W/D + number (+ "." bit below 16 for a bit access). pbSized tells
   whether a size letter was given (only then the text is a valid variable name). */
bool VarParseDirectAddress(const char *pszText, RTS_UI16 *pArea, RTS_UI64 *pOffset, RTS_UI64 *pSize, bool *pbSized);
/* A descriptor for a valid direct address (name and type name owned by it). */
bool VarMakeDirectDesc(const char *pszText, SYMYOVA_SYMBOL_DESC *pDesc);

SYMYOVA_VAR_LIST *VarDefineByIndexes(SYMYOVA_SYMBOL_LIST *pSymbols, RTS_I64 channel, const RTS_UI64 *pIndexes, RTS_UI64 count,
                                     unsigned kinds, unsigned consistency);
SYMYOVA_VAR_LIST *VarDefineByNames(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 timeout, const char *const *ppNames,
                                   RTS_UI64 count, unsigned kinds, unsigned consistency);
/* Frees the descriptor arrays that direct-address definitions replaced. */
void VarReleaseRetired(SYMYOVA_SYMBOL_LIST *pSymbols);
bool VarDeleteList(RTS_I64 channel, SYMYOVA_VAR_LIST *pList);

bool VarSendReadBlock(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList);
/* Starts a read: -509 while another read is pending on the channel. */
bool VarSendReadList(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList);
bool VarReceiveReadBlock(RTS_I64 channel, SYMYOVA_VAR_LIST *pList);
/* Receives and sends until no read is pending on the list's symbol list. */
bool VarUpdateReadBlocks(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *pSymbols);

/* Copies the values into the write blocks and sends the first one. */
bool VarSendWriteList(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList, const void *const *ppValues,
                      unsigned consistency);
bool VarSendWriteBlock(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList);
bool VarReceiveWriteReply(RTS_I64 channel, SYMYOVA_VAR_LIST *pList);
