// V3 origin reset: the query of what the controller may reset (with its fallback for controllers without the service) and the reset itself.
#include "V3OriginReset.h"
#include "V3ServiceLink.h"
#include "LogClasses.h"
#include "OwnedText.h"
#include "PlcComResults.h"

#include <string.h>

#include <new>

namespace {

using namespace v3svc;
constexpr RTS_UI16 kServiceResetOrigin = 4;
constexpr RTS_UI16 kServiceResetOriginConfig = 11;
constexpr RTS_UI32 kCoreWithUserManagement = 0x03050C00u;

} // namespace

// Hands out the member array itself, not a copy. The caller must not free it, and the next
// GetDeviceConfig may replace single names or drop the whole array.
char **V3OriginReset::Names(RTS_UI64 *pulCount) const
{
    if (pulCount != nullptr)
        *pulCount = m_ulNumNames;
    return m_ppszNames;
}

void V3OriginReset::FreeNames()
{
    if (m_ppszNames != nullptr) {
        // Goes over the full array size and not over m_ulNumNames, because a reply may have filled
        // fewer slots than it announced and the fallback sets the count to 0 while keeping the
        // array.
        for (RTS_UI32 i = 0; i < PLCCOM3_MAX_RESET_ORIGIN_NAMES; i++)
            TextFree(m_ppszNames[i]);
        delete[] m_ppszNames;
    }
    // Pointer and count are reset together, so the destructor finds nothing left to free after an
    // explicit call.
    m_ppszNames = nullptr;
    m_ulNumNames = 0;
}

// The return value tells whether the exchange worked, *piResult what the controller answered. A
// reply with none of the expected tags therefore returns PLCCOM_OK with PLCCOM_FAILED in
// *piResult. The outputs are written on failure too, each one if its pointer is given.
long V3OriginReset::GetDeviceConfig(RTS_UI32 *pulOptions, RTS_UI32 *pulRights, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->GetResetOriginDeviceConfig()");
    RTS_UI32 ulOptions = 0, ulRights = 0;
    RTS_I32 iResult = PLCCOM_FAILED;
    long ret = PLCCOM_FAILED;
    if (m_link.Exchange(kGroupDevice, kServiceResetOriginConfig, nullptr) == 0) {
        ret = PLCCOM_OK;
        RTS_UI32 ulIndex = 0, ulAnnounced = 0;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent == kTop && (t.ulTag == 1 || t.ulTag == kTagError)) {
                // Codes other than 0 and 770 leave iResult as it was, which is PLCCOM_FAILED
                // unless another tag has set it.
                RTS_UI16 e = m_link.ReadU16(t, 0);
                if (e == 0)
                    iResult = 0;
                else if (e == 770)
                    iResult = PLCCOM_NOT_SUPPORTED;
            } else if (t.ulParent == kTop && t.ulTag == 50) {
                ulOptions = m_link.ReadU32(t, 0);
            } else if (t.ulParent == kTop && t.ulTag == 52) {
                ulRights = m_link.ReadU32(t, 0);
            } else if (t.ulParent == 132 && t.ulTag == 53) {
                ulAnnounced = m_link.ReadU16(t, 0);
                // An unchanged count keeps the array, and the name tags then replace just the
                // texts that differ. Another count drops all names; with 0 or more than 33
                // announced no array is made and the name tags are skipped.
                if (ulAnnounced != m_ulNumNames) {
                    FreeNames();
                    if (ulAnnounced >= 1 && ulAnnounced <= PLCCOM3_MAX_RESET_ORIGIN_NAMES) {
                        // The trailing parentheses set every slot to null, which the comparison of
                        // the name tags takes as "no name yet".
                        m_ppszNames = new (std::nothrow) char *[PLCCOM3_MAX_RESET_ORIGIN_NAMES]();
                        if (m_ppszNames != nullptr)
                            m_ulNumNames = ulAnnounced;
                    }
                }
            } else if (t.ulParent == 132 && t.ulTag == 54) {
                // Leaves the visitor for this tag; the walk itself goes on.
                if (m_ppszNames == nullptr || ulIndex >= m_ulNumNames)
                    return;
                const char *p = reinterpret_cast<const char *>(t.pData);
                // The content need not end in a NUL, so the tag size bounds the search: "abc" with
                // one fill byte has size 4 and gives n = 3.
                size_t n = strnlen(p, t.ulSize);
                char *&slot = m_ppszNames[ulIndex];
                if (slot == nullptr || strlen(slot) != n || memcmp(slot, p, n) != 0) {
                    TextFree(slot);
                    slot = TextDupN(p, n);
                }
                // A complete list counts as success even when the reply carries no result tag:
                // with two names announced, the second one sets iResult to 0.
                if (++ulIndex == m_ulNumNames)
                    iResult = 0;
            }
        });
    }
    if (iResult == PLCCOM_NOT_SUPPORTED) {
        /* A controller without the service: a runtime new enough has its user management to reset. */
        if (m_ppszNames == nullptr)
            m_ppszNames = new (std::nothrow) char *[PLCCOM3_MAX_RESET_ORIGIN_NAMES]();
        if (m_ppszNames != nullptr) {
            for (RTS_UI32 i = 0; i < PLCCOM3_MAX_RESET_ORIGIN_NAMES; i++)
                TextFree(m_ppszNames[i]);
            // The count stays 0 until a name is really there, so an older runtime or a failed copy
            // ends with an empty list and not with a null name that is counted.
            m_ulNumNames = 0;
            ulOptions = 0;
            // A version given as 0 is below the threshold and is handled like an old runtime: no
            // names and no options.
            if (m_c.RtsCoreVersion() >= kCoreWithUserManagement) {
                m_ppszNames[0] = TextDup("User Management");
                m_ulNumNames = m_ppszNames[0] != nullptr ? 1 : 0;
                ulOptions = 1;
            }
        }
        ulRights = 0;
        iResult = 0;
    }
    if (pulOptions != nullptr)
        *pulOptions = ulOptions;
    if (pulRights != nullptr)
        *pulRights = ulRights;
    if (piResult != nullptr)
        *piResult = iResult;
    if (ret != 0 || iResult != 0)
        m_link.Log(kLogErr, 0,
                   "CPLCComBase3: <-GetResetOriginDeviceConfig() failed, return value: %ld, lResult=%ld, ulConfigOptions=0x%lX, "
                   "ulRights=0x%lX",
                   ret, static_cast<long>(iResult), static_cast<unsigned long>(ulOptions), static_cast<unsigned long>(ulRights));
    else
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-GetResetOriginDeviceConfig() successful");
    return ret;
}

// Asks for the operating mode first and sends the reset in mode 1 alone. If the mode query fails,
// its code becomes both the return value and *piResult. In another mode nothing is sent: the call
// returns PLCCOM_OK and *piResult holds PLCCOM_WRONG_OPERATING_MODE.
long V3OriginReset::ResetDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->ResetOriginDevice(): ulConfig=0x%lX", static_cast<unsigned long>(ulConfig));
    RTS_I32 iMode = 0;
    long ret = m_c.GetDeviceOpMode(&iMode);
    RTS_I32 iResult = PLCCOM_FAILED;
    // All bits stay set unless the reply brings result 0 or a tag 51, so a reset that was not
    // carried out does not show as zero.
    RTS_UI32 ulResults = 0xFFFFFFFFu;
    /* A controller without operating modes is always in the one the reset needs. */
    if (ret == PLCCOM_NOT_SUPPORTED) {
        iMode = 1;
        ret = 0;
    }
    if (ret != 0) {
        iResult = static_cast<RTS_I32>(ret);
    } else if (iMode == 1) {
        ret = PLCCOM_FAILED;
        // The same ulConfig goes out twice, as tag 50 and then as tag 49; the second is skipped
        // when the first could not be written.
        if (m_link.Exchange(kGroupDevice, kServiceResetOrigin, [&](BTAG_WRITER *w) {
                RTS_RESULT x = m_link.PutU32(w, 50, ulConfig);
                return x == ERR_OK ? m_link.PutU32(w, 49, ulConfig) : x;
            }) == 0) {
            ret = PLCCOM_OK;
            m_link.Walk([&](const ReplyTag3 &t) {
                if (t.ulParent != kTop)
                    return;
                if (t.ulTag == 1) {
                    RTS_UI16 e = m_link.ReadU16(t, 0);
                    if (e == 0) {
                        iResult = 0;
                        // Tags are visited in reply order, so a tag 51 that follows the result
                        // puts its value in place of this zero.
                        ulResults = 0;
                    } else if (e == 24) {
                        iResult = PLCCOM_NOT_SUPPORTED;
                    }
                } else if (t.ulTag == 51) {
                    ulResults = m_link.ReadU32(t, 0);
                }
            });
        }
    } else {
        ret = PLCCOM_OK;
        iResult = PLCCOM_WRONG_OPERATING_MODE;
    }
    if (pulResults != nullptr)
        *pulResults = ulResults;
    if (piResult != nullptr)
        *piResult = iResult;
    if (ret != 0 || iResult != 0)
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-ResetOriginDevice() failed, return value: %ld, lResult=%ld, ulResults=0x%lX",
                   ret, static_cast<long>(iResult), static_cast<unsigned long>(ulResults));
    else
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-ResetOriginDevice() successful");
    return ret;
}
