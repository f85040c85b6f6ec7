// V3 operating mode: reading the controller's mode and changing it after checking its applications.
#include "V3OperatingMode.h"
#include "V3ServiceLink.h"
#include "LogClasses.h"
#include "OwnedText.h"
#include "PlcComResults.h"
#include "wire/DeviceServiceTags.h"

namespace {

using namespace v3svc;
constexpr RTS_UI16 kServiceSetMode = 6;
constexpr RTS_UI16 kServiceGetMode = 7;
/* The combined state of applications that do not all answer alike. */
constexpr RTS_I32 kCombinedMixed = 255;

} // namespace

// The return value and *piMode move together: the mode stays 0 unless the reply carries a usable
// one, so a caller reading 0 knows that no mode was obtained.
long V3OperatingMode::Get(RTS_I32 *piMode)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->GetDeviceOpMode()");
    if (piMode == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    *piMode = 0;
    // This value stands when the exchange fails or when the reply holds neither a mode tag nor an
    // error tag with code 770.
    long result = PLCCOM_FAILED;
    if (m_link.Exchange(kGroupDevice, kServiceGetMode, nullptr) == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop)
                return;
            if (t.ulTag == DEV_TAG_OPERATING_MODE) {
                RTS_UI32 v = m_link.ReadU32(t, 0);
                // Only 1 to 3 are accepted as modes. A reply of 4, for example, leaves *piMode at
                // 0 and yields PLCCOM_APPLICATION_ERROR.
                if (v >= 1 && v <= 3) {
                    *piMode = static_cast<RTS_I32>(v);
                    result = PLCCOM_OK;
                } else {
                    result = PLCCOM_APPLICATION_ERROR;
                }
            } else if (t.ulTag == kTagError && m_link.ReadU16(t, 0) == 770) {
                result = PLCCOM_NOT_SUPPORTED;
            }
        });
    if (result == 0)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-GetDeviceOpMode() successful, OpMode=%d", static_cast<int>(*piMode));
    else
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-GetDeviceOpMode() failed, return value: %ld, OpMode=%d", result,
                   static_cast<int>(*piMode));
    return result;
}

// Returns true when the mode change must not be sent. The reason goes to *piResult or, when a
// check itself fails, to *plOnline; an output that is not written keeps the value Set gave it.
bool V3OperatingMode::RefusedByApplications(long *plOnline, RTS_I32 *piResult)
{
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    long r = m_c.GetApplicationList(&ppsz, &n);
    if (r != 0 || n == 0 || ppsz == nullptr) {
        *piResult = PLCCOM_NO_PROJECT;
        return true;
    }
    /* Copies: the checks below fetch the list again and replace the kept names. */
    char *names[PLCCOM3_MAX_APPLICATIONS] = {};
    RTS_UI64 count = 0;
    for (RTS_UI64 i = 0; i < n && count < PLCCOM3_MAX_APPLICATIONS; i++)
        if (ppsz[i] != nullptr)
            names[count++] = TextDup(ppsz[i]);
    // Preset to a non-zero state, so that a status query which leaves it untouched counts as a
    // refusal and not as all applications being stopped.
    RTS_I32 iState = kCombinedMixed;
    m_c.GetApplicationStatus(&iState, nullptr);
    if (iState != 0) {
        for (RTS_UI64 i = 0; i < count; i++)
            TextFree(names[i]);
        *piResult = PLCCOM_APPLICATIONS_NOT_STOPPED;
        return true;
    }
    // The loop ends through this flag instead of a return, so that each way out passes the
    // TextFree loop below.
    bool bStop = false;
    for (RTS_UI64 i = 0; i < count && !bStop; i++) {
        if (names[i] == nullptr)
            continue;
        RTS_I32 iCheck = 0, iBoot = 0;
        long c = m_c.CheckAppFileConsistency(&iCheck, names[i], &iBoot, nullptr);
        if (c != 0 || iCheck != 0) {
            *plOnline = c;
            *piResult = iCheck;
            bStop = true;
        } else if (iBoot != 0 && iBoot != PLCCOM_NOT_SUPPORTED) {
            *piResult = PLCCOM_APP_FILE_INCONSISTENT;
            bStop = true;
        } else {
            // Forces are queried only once the consistency check has passed. Finding forced values
            // is an answer, not a failed call, so it is reported in *piResult with the online
            // result at 0.
            long f = m_c.CheckForces(names[i]);
            if (f == PLCCOM_FORCED_VALUES) {
                *piResult = PLCCOM_FORCED_VALUES;
                *plOnline = 0;
                bStop = true;
            } else if (f != 0) {
                *plOnline = f;
                bStop = true;
            }
        }
    }
    for (RTS_UI64 i = 0; i < count; i++)
        TextFree(names[i]);
    return bStop;
}

// Two results come back: the return value tells whether the online calls worked, *piResult whether
// the change was accepted. Callers need both: asking for mode 3 while in mode 2 returns 0 with
// PLCCOM_WRONG_OPERATING_MODE in *piResult.
long V3OperatingMode::Set(RTS_I32 iMode, RTS_I32 *piResult)
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->SetDeviceOpMode(): iMode=%d", static_cast<int>(iMode));
    if (piResult == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    *piResult = PLCCOM_FAILED;
    RTS_I32 iCurrent = 0;
    long online = Get(&iCurrent);
    // Captures by reference, so it logs and returns the values as they are when it is called, not
    // as they are here.
    auto finish = [&]() {
        if (online != 0 || *piResult != 0)
            m_link.Log(kLogErr, 0, "CPLCComBase3: <-SetDeviceOpMode() failed, lResult=%ld, lOnlineResult=%ld",
                       static_cast<long>(*piResult), online);
        else
            m_link.Log(LOG_COM, 0, "CPLCComBase3: <-SetDeviceOpMode() successful");
        return online;
    };
    if (online != 0)
        return finish();
    // Already in the requested mode: success without checking the applications or sending
    // anything.
    if (iCurrent == iMode) {
        *piResult = 0;
        return finish();
    }
    // Mode 1 must be one end of every change. Going from 2 to 3 therefore takes two calls, 2 to 1
    // and then 1 to 3.
    if (iMode != 1 && iCurrent != 1) {
        *piResult = PLCCOM_WRONG_OPERATING_MODE;
        return finish();
    }
    if (RefusedByApplications(&online, piResult))
        return finish();
    long r = m_link.Exchange(kGroupDevice, kServiceSetMode, [&](BTAG_WRITER *w) {
        return m_link.PutU32(w, DEV_TAG_OPERATING_MODE, static_cast<RTS_UI32>(iMode));
    });
    online = r == 0 ? PLCCOM_OK : PLCCOM_FAILED;
    // A completed exchange alone is not success: without a top-level result or error tag in the
    // reply, *piResult keeps the PLCCOM_FAILED set at the start.
    if (r == 0)
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.ulParent != kTop || (t.ulTag != 1 && t.ulTag != kTagError))
                return;
            switch (m_link.ReadU16(t, 0)) {
            case 0:
                *piResult = 0;
                break;
            case 770:
                *piResult = PLCCOM_NOT_SUPPORTED;
                break;
            case 2:
                *piResult = PLCCOM_INVALID_PARAMETER;
                break;
            case 39:
                *piResult = PLCCOM_OPMODE_CHANGE_REFUSED;
                break;
            default:
                *piResult = PLCCOM_APPLICATION_ERROR;
                break;
            }
        });
    return finish();
}
