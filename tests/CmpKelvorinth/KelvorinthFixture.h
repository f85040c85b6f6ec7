// Helpers of the client-library tests: configuration records built the way a handler builds them
// and a connection with a scripted SendService.
#pragma once

#include "../support/IdleConnection.h"
#include "../support/KelvorinthEnv.h"
#include "PLCComBase.h"
#include "PlcConfig.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvtest {

// Null stays null, so an optional text can be handed on without a check.
inline char *Dup(const char *p) { return p != nullptr ? strdup(p) : nullptr; }

/* Owns a PlcConfig and a PlcDeviceDesc with string parameters. */
struct Records {
    // The strings, parameters and values inside both records are heap memory that the destructor
    // hands to the two free functions.
    PlcConfig cfg;
    PlcDeviceDesc dev;
    Records(const char *pszName = "PLC1", const char *pszProject = nullptr)
    {
        PlcConfigInit(&cfg);
        PlcDeviceDescClear(&dev);
        cfg.pszName = Dup(pszName);
        cfg.pszProjectName = Dup(pszProject);
        cfg.it = IT_SIMULATION3;
    }
    ~Records()
    {
        PlcConfigFree(&cfg);
        PlcDeviceDescFree(&dev);
    }
    // A copy would share these pointers, and both destructors would free them.
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;

    void AddString(const char *pszName, const char *pszValue)
    {
        Add(pszName)->pValue->v.psz = Dup(pszValue);
        // Add has already raised the count, so the new parameter is the one at ulNumParams - 1.
        dev.pParams[dev.ulNumParams - 1].pValue->iType = PARAM_TYPE_STRING;
    }
    void AddInt(const char *pszName, RTS_I64 value)
    {
        DeviceParameter *p = Add(pszName);
        p->pValue->iType = PARAM_TYPE_INT;
        p->pValue->v.i64 = value;
    }

private:
    DeviceParameter *Add(const char *pszName)
    {
        // realloc may move the array, so a DeviceParameter pointer from an earlier Add is no
        // longer valid after this. The values are separate blocks and stay where they are.
        dev.pParams = static_cast<DeviceParameter *>(realloc(dev.pParams, (dev.ulNumParams + 1) * sizeof(DeviceParameter)));
        DeviceParameter *p = &dev.pParams[dev.ulNumParams++];
        p->ulParamId = 0;
        p->pszParameter = Dup(pszName);
        // Zeroed memory gives the value a defined content until the caller sets type and data.
        p->pValue = static_cast<ParameterValue *>(calloc(1, sizeof(ParameterValue)));
        return p;
    }
};

/* A connection whose SendService records requests and answers with a scripted reply. */
class FakeConnection : public IdleConnection {
public:
    using IdleConnection::IdleConnection;


    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulRequestSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize) override
    {
        requests.emplace_back(pbyRequest, pbyRequest + ulRequestSize);
        // Both outputs stay untouched on this path. With bReply false and sendResult 0 a test gets
        // a successful send without a reply.
        if (sendResult != 0 || !bReply)
            return sendResult;
        *ppbyReply = new RTS_UI8[reply.size() + 1];
        // The array comes from new[] with one byte more than the reported size, and whoever
        // receives it has to release it with delete[].
        memcpy(*ppbyReply, reply.data(), reply.size());
        *pulReplySize = reply.size();
        return 0;
    }

    /* What the tests look at. */
    const char *SymbolFilePath() const { return m_pszSymbolFilePath; }
    const char *User() const { return m_pszUser; }
    const char *Password() const { return m_pszPassword; }
    const char *SavedUser() const { return m_pszSavedUser; }
    // Only the pointer and the count are stored, so the caller decides how the table was
    // allocated.
    void SetSymbols(SymbolEntry *p, RTS_UI64 n)
    {
        m_pSymbols = p;
        m_ulNumOfSymbols = n;
    }

    std::vector<std::vector<RTS_UI8>> requests;
    std::vector<RTS_UI8> reply;
    bool bReply = true;
    long sendResult = 0;
};

} // namespace kelvtest
