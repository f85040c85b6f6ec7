// Type text and type code of a V3 type class, for the elementary classes, pointers and
// references; every other class is "NONE" (19) until the V3 type descriptions are available.
#include "SymbolStorage.h"
#include "TypeTable.h"

namespace {

// Turns a type class number into its text and type id. Both results start as NONE, pointers and
// references are then settled by their size, and other classes are looked up in a table. A class
// without a row keeps NONE and still returns 1; only a null output pointer returns 0.
struct ClassRow {
    RTS_I32 iClass;
    const char *pszText;
    RTS_UI64 ulTypeId;
};

// The numbers jump from 21 to 37, so a row is found by its iClass, not by its position.
constexpr ClassRow kClasses[] = {
    {0, "BOOL", IEC_TYPE_BOOL},    {1, "BIT", IEC_TYPE_BIT},       {2, "BYTE", IEC_TYPE_BYTE},
    {3, "WORD", IEC_TYPE_WORD},    {4, "DWORD", IEC_TYPE_DWORD},   {5, "LWORD", IEC_TYPE_LWORD},
    {6, "SINT", IEC_TYPE_SINT},    {7, "INT", IEC_TYPE_INT},       {8, "DINT", IEC_TYPE_DINT},
    {9, "LINT", IEC_TYPE_LINT},    {10, "USINT", IEC_TYPE_USINT},  {11, "UINT", IEC_TYPE_UINT},
    {12, "UDINT", IEC_TYPE_UDINT}, {13, "ULINT", IEC_TYPE_ULINT},  {14, "REAL", IEC_TYPE_REAL},
    {15, "LREAL", IEC_TYPE_LREAL}, {16, "STRING", IEC_TYPE_STRING}, {17, "WSTRING", IEC_TYPE_WSTRING},
    {18, "TIME", IEC_TYPE_TIME},   {19, "DATE", IEC_TYPE_DATE},    {20, "DT", IEC_TYPE_DT},
    {21, "TOD", IEC_TYPE_TOD},     {37, "LTIME", IEC_TYPE_LTIME},
};

constexpr RTS_I32 kClassPointer = 22;
constexpr RTS_I32 kClassReference = 23;

} // namespace

RTS_I32 GetIecTypeDesc(CPLCComBase *, RTS_UI64, RTS_UI64, RTS_I32 iTypeClass, RTS_UI64 ulSize, const char **ppszType,
                       RTS_UI64 *pulTypeId)
{
    if (ppszType == nullptr || pulTypeId == nullptr)
        return 0;
    *ppszType = "NONE";
    *pulTypeId = IEC_TYPE_NONE;
    // Class 22 with size 8 gives POINTER and 0x40018, class 23 with size 2 gives REF and 0x40006;
    // a size other than 2 or 8, even 0, gets 0x40009.
    if (iTypeClass == kClassPointer || iTypeClass == kClassReference) {
        *ppszType = iTypeClass == kClassPointer ? "POINTER" : "REF";
        *pulTypeId = ulSize == 2 ? 0x40006u : (ulSize == 8 ? 0x40018u : 0x40009u);
        return 1;
    }
    for (const ClassRow &row : kClasses) {
        if (row.iClass == iTypeClass) {
            *ppszType = row.pszText;
            *pulTypeId = row.ulTypeId;
            break;
        }
    }
    return 1;
}
