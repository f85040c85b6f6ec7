// Fuzz target of the tag reader: every input is walked as a body with every reader operation, and
// as a two-level walk, from an exact-size heap copy so that any read past the end is caught.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "CmpBinTagUtil.h"

namespace {

void WalkLevel(BTAG_READER *r, int budget)
{
    while (budget-- > 0) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(r, &state) != ERR_OK || state != BTAG_STATE_TAG)
            return;
        RTS_UI32 id = 0, len = 0;
        RTS_I32 isData = 0;
        BTagReaderGetTagId(r, &id);
        BTagReaderGetTagLen(r, &len);
        BTagReaderIsDataTag(r, &isData);
        RTS_UI8 *p = nullptr;
        RTS_UI32 n = 0;
        if (BTagReaderGetComplexContent(r, &p, &n) == ERR_OK && n != 0) {
            /* Touch the first and last content byte. */
            volatile RTS_UI8 sink = (RTS_UI8)(p[0] ^ p[n - 1]);
            (void)sink;
        }
        if (isData) {
            BTagReaderGetContent2(r, &p, &n, 4, 4);
            char copy[16];
            BTagReaderGetStringCopy(r, copy, sizeof(copy));
            char *text = nullptr;
            if (BTagReaderGetString(r, &text, &n, (RTS_I32)(id & 1)) == ERR_OK && (id & 1))
                (void)strlen(text);
            BTagReaderSkipContent(r);
            BTagReaderMoveNext(r, &state);
        } else {
            BTAG_READER_SAVEPOINT sp;
            BTagReaderCreateSavepoint(r, &sp);
            BTagReaderPeekNext(r);
            WalkLevel(r, budget);
            BTagReaderRestoreSavepoint(r, &sp);
            BTagReaderSkipContent(r);
            BTagReaderMoveNext(r, &state);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFu)
        return 0;
    RTS_UI8 *body = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(body, data, size);
    BTAG_READER r;
    BTagReaderInit(&r, body, (RTS_UI32)size);
    WalkLevel(&r, 4096);

    /* The forced string termination writes into the body: start the two-level walk afresh. */
    memcpy(body, data, size);
    BTagReaderInit(&r, body, (RTS_UI32)size);
    /* Strict, then passing over empty and nested complex tags. */
    for (RTS_UI32 options : {(RTS_UI32)BTAG_WALK_STRICT, (RTS_UI32)(BTAG_WALK_SKIP_EMPTY_COMPLEX | BTAG_WALK_SKIP_NESTED_COMPLEX)}) {
        BTagReaderInit(&r, body, (RTS_UI32)size);
        RTS_UI32 parent = 0, id = 0, n = 0;
        RTS_RESULT res = ERR_OK;
        RTS_UI8 *p = BTagReaderWalkFirst(&r, options, &parent, &id, &n, &res);
        for (int i = 0; i < 4096 && res == ERR_OK; ++i) {
            if (p != nullptr && n != 0) {
                volatile RTS_UI8 sink = (RTS_UI8)(p[0] ^ p[n - 1]);
                (void)sink;
            }
            p = BTagReaderWalkNext(&r, options, &parent, &id, &n, &res);
        }
    }
    free(body);
    return 0;
}
