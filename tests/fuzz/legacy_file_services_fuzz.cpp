// Fuzz target of the connection's legacy file, directory, boot-project and retain services: a
// connection whose SendService answers each request with the next reply of the input, read by the
// real services (upload, download, rename, delete, directory, reload, retain save and restore) in
// the byte order the first byte chooses. The first byte's low bits choose the service; the replies
// follow, each a little-endian u16 length and that many bytes, handed out as exact-size heap copies.
// A listing handed out and a retain file name must lie within what the replies held.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmpLog.h"
#include "CmpMemPool.h"
#include "ComponentModel.h"
#include "PLCComBase.h"
#include "SymbolStorage.h"
#include "FuzzSystemDir.h"
#include "../support/IdleConnection.h"

namespace {

constexpr size_t kHostFileSize = 2500; /* three download blocks */

class ReplyConnection : public IdleConnection {
public:
    ReplyConnection() : IdleConnection(nullptr, nullptr, nullptr) {}


    /* The next reply of the input; without one the request fails as a lost connection would. */
    long SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize) override
    {
        if (m_at + 2 > m_size)
            return PLCCOM_FAILED;
        const size_t n = m_data[m_at] | (m_data[m_at + 1] << 8);
        m_at += 2;
        const size_t take = n < m_size - m_at ? n : m_size - m_at;
        *ppbyReply = new RTS_UI8[take != 0 ? take : 1];
        if (take != 0)
            memcpy(*ppbyReply, m_data + m_at, take);
        *pulReplySize = take;
        m_at += take;
        return PLCCOM_OK;
    }

    void Script(const uint8_t *data, size_t size)
    {
        m_data = data;
        m_size = size;
        m_at = 0;
    }

private:
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    size_t m_at = 0;
};

void Start()
{
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    CmpLog__HookFunction(CH_INIT2, 0, 0);
    fuzzsys::MakeConfig("legacyfilesfuzz");
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(fuzzsys::Dir(), ec);
    });
    std::string host(kHostFileSize, '\0');
    for (size_t i = 0; i < host.size(); i++)
        host[i] = static_cast<char>(i * 7);
    FILE *f = fopen((fuzzsys::Dir() + "/down.bin").c_str(), "wb");
    if (f == nullptr || fwrite(host.data(), 1, host.size(), f) != host.size() || fclose(f) != 0)
        abort();
}

/* A text must end inside its buffer. */
void Terminated(const RTS_UI8 *p, size_t n)
{
    if (memchr(p, 0, n) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        Start();
        started = true;
    }
    if (size == 0)
        return 0;
    ReplyConnection conn;
    conn.SetMotorola((data[0] & 0x80u) != 0 ? 1 : 0);
    conn.Script(data + 1, size - 1);
    const std::string dir = fuzzsys::Dir();
    RTS_I32 result = 0;
    switch (data[0] & 7u) {
    case 0:
        conn.UploadFile("plc.bin", (dir + "/up.bin").c_str(), &result, 0);
        break;
    case 1:
        conn.DownloadFile((dir + "/down.bin").c_str(), "plc.bin", &result, 0);
        break;
    case 2:
        conn.FileRename("old.txt", "new.txt", &result);
        break;
    case 3:
        conn.FileDelete("old.txt", &result);
        break;
    case 4: {
        NameList *list = nullptr;
        conn.ReadDirectory(&list, (data[0] & 8u) != 0 ? "/dir" : nullptr, &result);
        if (list != nullptr) {
            for (RTS_UI64 i = 0; i < NameListGetCount(list); i++) {
                const char *name = nullptr;
                RTS_UI8 kind = 0;
                if (NameListGet(list, &name, &kind, i) != 1 || name == nullptr || strlen(name) >= size || kind > 1)
                    abort();
            }
            NameListFree(list);
            delete list;
        }
        break;
    }
    case 5:
        conn.ReloadBootproject(&result);
        break;
    default: {
        RTS_UI8 name[32] = "retain.bin";
        if ((data[0] & 7u) == 6)
            conn.RetainSave(name, sizeof(name), nullptr, &result);
        else
            conn.RetainRestore(name, sizeof(name), nullptr, &result);
        Terminated(name, sizeof(name));
        break;
    }
    }
    unlink((dir + "/up.bin").c_str());
    return 0;
}
