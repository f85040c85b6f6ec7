// The allow list of SysProcess ([SysProcess] "Command" and "Command.<n>") and the functions for
// controller application code, which run only the commands it admits.
#include "SysProcessInternal.h"
#include "CmpMemPool.h"
#include "SettingsCalls.h"
#include "CMUtils.h"
#include "SysFile.h"

#include <string.h>

namespace {

constexpr const char *kSection = "SysProcess";
constexpr const char *kTag = "SysProcess";
// One entry plus its terminating zero: 79 + 1 = 80 bytes.
constexpr RTS_SIZE kEntrySize = SYSPROCESS_COMMAND_NAME_MAX + 1;

bool s_bAllowAll = false;
// An invalid handle means that no entry was stored, and SysProcessCheckCommand then refuses
// everything unless s_bAllowAll is set.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_MEMORY_SIZE(4, kEntrySize)];

/* Characters of an admissible command: nothing a shell would read as an operator, a redirection,
   a variable or a pattern. */
bool IsAllowedChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating zero of its string, so zero has to be excluded explicitly.
    return c != 0 && strchr(" .-+_:/\\\"", c) != nullptr;
}

} // namespace

// Reads either the single "AllowAll" switch or the numbered entries; with the switch set the
// entries are not read at all. Each entry is copied into a pool block that SysProcessCheckCommand
// later walks.
RTS_RESULT SysProcessAllowListLoad(void)
{
    s_bAllowAll = false;
    char value[10] = {};
    // Ten bytes hold "AllowAll" with its zero (9 bytes); the comparison is exact and
    // case-sensitive.
    RTS_I32 len = sizeof(value);
    if (SettgGetStringValue(kSection, "Command", value, &len, "", 0) == ERR_OK && strcmp(value, "AllowAll") == 0) {
        s_bAllowAll = true;
        return ERR_OK;
    }
    RTS_RESULT hookResult = ERR_OK;
    // The first missing number from 1 upwards ends the list. With Command.1, Command.2 and
    // Command.4 set, the last one is never read.
    for (RTS_I32 i = 0;; i++) {
        char key[50];
        CMUtlsnprintf(key, sizeof(key), "%s.%d", "Command", i);
        char probe[kEntrySize] = {};
        // Set anew in each round, because the length is passed by address and the call may change
        // it.
        RTS_I32 probeLen = sizeof(probe);
        const RTS_RESULT rEntry = SettgGetStringValue(kSection, key, probe, &probeLen, "", 0);
        /* An entry too long to be any command name is passed over; the ones after it still count. */
        if (rEntry == ERR_BUFFERSIZE)
            continue;
        if (rEntry != ERR_OK) {
            if (i == 0)
                continue; /* the numbers may start at 1 */
            break;
        }
        // The pool is created only when there is a first entry to store. If that fails the handle
        // stays invalid, which leaves every command refused.
        if (s_hPool == RTS_INVALID_HANDLE) {
            s_hPool = MemPoolCreateStatic(kEntrySize, sizeof(s_poolMemory), s_poolMemory, nullptr);
            if (s_hPool == RTS_INVALID_HANDLE)
                break;
        }
        RTS_RESULT r = ERR_FAILED;
        char *entry = static_cast<char *>(MemPoolGetBlock2(s_hPool, 1, kTag, &r));
        if (entry == nullptr) {
            // The loop goes on after a failed block, but the error is kept and becomes the result
            // of the CH_INIT2 hook.
            hookResult = ERR_NOMEMORY;
            continue;
        }
        CMUtlSafeStrCpy(entry, kEntrySize, probe);
        // Only blocks appended to the used list are found by the walks in SysProcessCheckCommand
        // and SysProcessAllowListFree.
        MemPoolAppendUsedBlockToPool(entry, s_hPool);
    }
    return hookResult;
}

void SysProcessAllowListFree(void)
{
    s_bAllowAll = false;
    if (s_hPool == RTS_INVALID_HANDLE)
        return;
    RTS_HANDLE hPool = s_hPool;
    // The shared handle is cleared before the blocks go, so a check made from here on refuses
    // instead of walking a pool being taken apart.
    s_hPool = RTS_INVALID_HANDLE;
    void *block;
    // Starts from the first block each time, because the block just returned can no longer lead to
    // its successor.
    while ((block = MemPoolGetFirstBlock(hPool, nullptr)) != nullptr) {
        MemPoolRemoveUsedBlockFromPool(block, hPool);
        MemPoolPutBlock(block);
    }
    MemPoolDelete(hPool, kTag);
}

// Admits a command by its first word, which must equal an entry exactly; the rest of the line is
// only held to the permitted characters. With the entry "ls", "ls -l /tmp" is admitted, while
// "lsof" fails on the length and "ls;id" on the semicolon.
extern "C" RTS_RESULT SysProcessCheckCommand(const char *pszCommand)
{
    if (pszCommand == nullptr)
        return ERR_PARAMETER;
    // With AllowAll the character check is skipped too, so shell operators pass.
    if (s_bAllowAll)
        return ERR_OK;
    if (s_hPool == RTS_INVALID_HANDLE)
        return ERR_PERMISSION_DENIED;
    for (const char *p = pszCommand; *p != 0; p++)
        if (!IsAllowedChar(static_cast<unsigned char>(*p)))
            return ERR_PERMISSION_DENIED;
    // Space is the only blank that gets past the character check, so it alone can end the first
    // word. A command that is empty or starts with a space has word length 0 and is refused.
    const char *space = strchr(pszCommand, ' ');
    size_t wordLen = space != nullptr ? static_cast<size_t>(space - pszCommand) : strlen(pszCommand);
    if (wordLen == 0 || wordLen > SYSPROCESS_COMMAND_NAME_MAX)
        return ERR_PERMISSION_DENIED;
    for (void *b = MemPoolGetFirstBlock(s_hPool, nullptr); b != nullptr; b = MemPoolGetNextBlock(s_hPool, b, nullptr)) {
        const char *entry = static_cast<const char *>(b);
        // The lengths are compared first, so a mere prefix of an entry, or an entry that is a
        // prefix of the word, does not match.
        if (strlen(entry) == wordLen && memcmp(entry, pszCommand, wordLen) == 0)
            return ERR_OK;
    }
    return ERR_PERMISSION_DENIED;
}

// A missing setting or a name outside the table leaves the priority alone. Names are matched
// exactly, including case, and the result of setting the priority is not passed on.
void SysProcessApplyBasePriority(void)
{
    char name[20] = {};
    RTS_I32 len = sizeof(name);
    if (SettgGetStringValue(kSection, "BasePriority", name, &len, "", 0) != ERR_OK)
        return;
    static const struct {
        const char *name;
        RTS_I32 priority;
    } kMap[] = {{"Realtime", PROCESS_PRIORITY_REALTIME},
                {"High", PROCESS_PRIORITY_HIGH},
                {"Normal", PROCESS_PRIORITY_NORMAL},
                {"Low", PROCESS_PRIORITY_LOW}};
    for (const auto &m : kMap)
        if (strcmp(name, m.name) == 0)
            SysProcessSetPriority(SysProcessGetCurrentHandle(nullptr), m.priority);
}

/* ---- functions for controller application code ---- */

namespace {

/* The path application code gives is mapped like its file names; a path the rules refuse is not used. */
RTS_HANDLE CreateFromApplication(const char *pszApplication, const char *pszCommandLine, RTS_UI32 ulFlags, RTS_RESULT *pResult)
{
    char path[255];
    const char *pszPath = pszApplication;
    if (pszApplication != nullptr) {
        RTS_RESULT r = SysFileGetIecPath2(pszApplication, SYSFILE_PATHKIND_FILE, path, sizeof(path));
        if (r == ERR_NO_ACCESS_RIGHTS) {
            if (pResult != nullptr)
                *pResult = r;
            return RTS_INVALID_HANDLE;
        }
        // Only a successful mapping replaces the path; for results other than success and refusal
        // the path goes on as it was given.
        if (r == ERR_OK)
            pszPath = path;
    }
    return SysProcessCreate(pszPath, pszCommandLine, ulFlags, pResult);
}

} // namespace

extern "C" {

// The check comes before anything is started. Each failed check, a null command included, is
// reported as ERR_PERMISSION_DENIED with -1 as the return value.
void sysprocessexecutecommand(sysprocessexecutecommand_struct *p)
{
    if (SysProcessCheckCommand(p->pszCommand) != ERR_OK) {
        if (p->pResult != nullptr)
            *p->pResult = ERR_PERMISSION_DENIED;
        p->SysProcessExecuteCommand = -1;
        return;
    }
    p->SysProcessExecuteCommand = SysProcessExecuteCommand(p->pszCommand, p->pResult);
}

void sysprocessexecutecommand2(sysprocessexecutecommand2_struct *p)
{
    if (SysProcessCheckCommand(p->pszCommand) != ERR_OK) {
        if (p->pResult != nullptr)
            *p->pResult = ERR_PERMISSION_DENIED;
        p->SysProcessExecuteCommand2 = -1;
        return;
    }
    // The return value is the number of bytes stored, not the exit code of the command.
    p->SysProcessExecuteCommand2 = SysProcessExecuteCommand2(p->pszCommand, p->pszStdOut, p->iStdOutSize, p->pResult);
}

void sysprocesscreate(sysprocesscreate_struct *p)
{
    // The hidden flag becomes bit 0 of the flags; sysprocesscreate2 passes its flags through
    // unchanged.
    p->SysProcessCreate = CreateFromApplication(p->pszApplication, p->pszCommandLine, p->bHidden ? 1u : 0u, p->pResult);
}

void sysprocesscreate2(sysprocesscreate2_struct *p)
{
    p->SysProcessCreate2 = CreateFromApplication(p->pszApplication, p->pszCommandLine, p->ulFlags, p->pResult);
}

void sysprocessterminate(sysprocessterminate_struct *p) { p->SysProcessTerminate = SysProcessTerminate(p->hProcess); }
void sysprocessresume(sysprocessresume_struct *p) { p->SysProcessResume = SysProcessResume(p->hProcess); }
void sysprocessgetstate(sysprocessgetstate_struct *p) { p->SysProcessGetState = SysProcessGetState(p->hProcess, p->piState); }
void sysprocesssetpriority(sysprocesssetpriority_struct *p)
{
    p->SysProcessSetPriority = SysProcessSetPriority(p->hProcess, p->iPriority);
}
void sysprocessgetpriority(sysprocessgetpriority_struct *p)
{
    // The local value gives the call a valid target even when the caller passed none, and makes
    // the caller see 0 when the call stores nothing.
    RTS_I32 prio = 0;
    p->SysProcessGetPriority = SysProcessGetPriority(p->hProcess, &prio);
    if (p->piPriority != nullptr)
        *p->piPriority = prio;
}
void sysprocessgetosid(sysprocessgetosid_struct *p) { p->SysProcessGetOSId = SysProcessGetOSId(p->hProcess, p->pResult); }
void sysprocessgetcurrenthandle(sysprocessgetcurrenthandle_struct *p)
{
    p->SysProcessGetCurrentHandle = SysProcessGetCurrentHandle(p->pResult);
}
void sysprocessfreehandle(sysprocessfreehandle_struct *p) { p->SysProcessFreeHandle = SysProcessFreeHandle(p->hProcess); }

} // extern "C"
