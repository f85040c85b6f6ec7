/* Stand-in for the controller runtime module of the direct connection, built for the tests only.
 * It exports the eleven functions with the records as the connection reads them (48-byte symbol
 * records, 24-byte value records), keeps its variables in one block of memory, counts every
 * access bracket, and offers a few "Stub" functions through which a test steers and inspects it.
 * Built three times: complete, without SymGetIdentity (QUORVANE_NO_SYM_IDENTITY) and without
 * either identity function (QUORVANE_NO_IDENTITY). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum { kNamed = 3, kBench = 1000, kSymbols = kNamed + kBench, kMemory = 16 + 4 * kBench };

struct Symbol {             /* 48 bytes */
    const char *name;       /* 0 */
    const char *type;       /* 8 */
    uint32_t unused;        /* 16 */
    uint16_t area;          /* 20 */
    uint16_t pad;           /* 22 */
    uint64_t offset;        /* 24 */
    uint64_t size;          /* 32 */
    uint16_t access;        /* 40 */
    uint8_t tail[6];        /* 42 */
};
_Static_assert(sizeof(struct Symbol) == 48, "symbol record");

struct Value {              /* 24 bytes */
    uint64_t unused;
    uint64_t length;
    uint8_t *bytes;
};
_Static_assert(sizeof(struct Value) == 24, "value record");

struct List {
    uint64_t count;
    uint32_t *index;
    struct Value *values;
};

static struct Symbol g_symbols[kSymbols];
static char g_benchNames[kBench][16];
static uint8_t g_memory[kMemory];
static int g_ready;
static uint64_t g_identity = 0x1122334455667788ull;
static int g_symbolsOffered = 1;
static int g_enter, g_leave, g_depth, g_unpaired, g_calls, g_outside;
static int g_lists;

static void Setup(void)
{
    if (g_ready)
        return;
    g_ready = 1;
    static const struct { const char *name, *type; uint64_t offset, size; } named[kNamed] = {
        {"counter", "UDINT", 0, 4}, {"speed", "INT", 4, 2}, {"flag", "BOOL", 6, 1}};
    for (int i = 0; i < kNamed; i++) {
        g_symbols[i].name = named[i].name;
        g_symbols[i].type = named[i].type;
        g_symbols[i].offset = named[i].offset;
        g_symbols[i].size = named[i].size;
        g_symbols[i].area = (uint16_t)i;
        g_symbols[i].access = (uint16_t)('w' | (i << 8));
    }
    for (int i = 0; i < kBench; i++) {
        snprintf(g_benchNames[i], sizeof(g_benchNames[i]), "bench_%d", i);
        struct Symbol *s = &g_symbols[kNamed + i];
        s->name = g_benchNames[i];
        s->type = "DINT";
        s->offset = 16 + 4 * (uint64_t)i;
        s->size = 4;
        s->access = 'r';
    }
}

/* Every runtime call outside an access bracket that needs one is counted. */
static void Touch(void)
{
    g_calls++;
    if (g_depth == 0)
        g_outside++;
}

EXPORT void SymEnterAccess(void)
{
    g_enter++;
    g_depth++;
}

EXPORT void SymLeaveAccess(void)
{
    g_leave++;
    if (g_depth == 0)
        g_unpaired++;
    else
        g_depth--;
}

EXPORT uint16_t SymGetAllSymbols(struct Symbol **symbols, uint64_t *count)
{
    Setup();
    Touch();
    if (!g_symbolsOffered)
        return 0;
    *symbols = g_symbols;
    *count = kSymbols;
    return 1;
}

static int Find(const char *name)
{
    for (int i = 0; i < kSymbols; i++)
        if (name != NULL && strcmp(g_symbols[i].name, name) == 0)
            return i;
    return -1;
}

EXPORT uint64_t SymDefineVarList(const char **names, uint64_t count)
{
    Setup();
    Touch();
    struct List *l = calloc(1, sizeof(*l));
    l->count = count;
    l->index = calloc(count, sizeof(*l->index));
    l->values = calloc(count, sizeof(*l->values));
    for (uint64_t i = 0; i < count; i++) {
        int k = Find(names[i]);
        if (k < 0) {
            for (uint64_t j = 0; j < i; j++)
                free(l->values[j].bytes);
            free(l->index);
            free(l->values);
            free(l);
            return 0;
        }
        l->index[i] = (uint32_t)k;
        l->values[i].length = g_symbols[k].size;
        l->values[i].bytes = calloc(1, g_symbols[k].size);
    }
    g_lists++;
    return (uint64_t)(uintptr_t)l;
}

EXPORT void SymDeleteVarList(uint64_t handle)
{
    Touch();
    struct List *l = (struct List *)(uintptr_t)handle;
    for (uint64_t i = 0; i < l->count; i++)
        free(l->values[i].bytes);
    free(l->index);
    free(l->values);
    free(l);
    g_lists--;
}

EXPORT struct Value *SymGetValueList(uint64_t handle)
{
    Touch();
    return handle != 0 ? ((struct List *)(uintptr_t)handle)->values : NULL;
}

/* Each read counts "counter" up first, so two reads never see the same value. */
EXPORT uint16_t SymReadVarList(uint64_t handle)
{
    Touch();
    struct List *l = (struct List *)(uintptr_t)handle;
    uint32_t c;
    memcpy(&c, g_memory, 4);
    c++;
    memcpy(g_memory, &c, 4);
    for (uint64_t i = 0; i < l->count; i++)
        memcpy(l->values[i].bytes, g_memory + g_symbols[l->index[i]].offset, l->values[i].length);
    return 1;
}

EXPORT uint16_t SymWriteVarList(uint64_t handle)
{
    Touch();
    struct List *l = (struct List *)(uintptr_t)handle;
    for (uint64_t i = 0; i < l->count; i++)
        memcpy(g_memory + g_symbols[l->index[i]].offset, l->values[i].bytes, l->values[i].length);
    return 1;
}

EXPORT uint32_t CtrlControllerStatus(void) { return 0x1202u; }

#ifndef QUORVANE_NO_IDENTITY
EXPORT uint64_t CtrlGetIdentity(void) { return g_identity ^ 0xFFull; }
#ifndef QUORVANE_NO_SYM_IDENTITY
EXPORT uint64_t SymGetIdentity(void) { return g_identity; }
#endif
#endif

/* ---- steering and inspection for the tests ---- */

EXPORT void StubSetIdentity(uint64_t identity) { g_identity = identity; }
EXPORT void StubOfferSymbols(int on) { g_symbolsOffered = on; }
EXPORT void StubCounts(int *enter, int *leave, int *unpaired, int *calls, int *outside, int *lists)
{
    *enter = g_enter;
    *leave = g_leave;
    *unpaired = g_unpaired;
    *calls = g_calls;
    *outside = g_outside;
    *lists = g_lists;
}
EXPORT uint8_t *StubMemory(void) { return g_memory; }
