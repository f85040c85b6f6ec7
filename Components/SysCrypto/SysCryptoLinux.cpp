// SysCrypto on Linux: entropy for the crypto component from getrandom (else "/dev/urandom"), and
// the feeding of the kernel's entropy pool from a hardware source, the kernel generator or a saved
// entropy file, which is refreshed slot by slot (8 x 256 bytes at most) while the system runs.
#include "SysCryptoInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "SettingsCalls.h"
#include "CMUtils.h"
#include "SysFile.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/random.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Hands out random bytes through one reference-counted instance and tops up the kernel's entropy
// pool when its count is below a target in bits. SysCryptoOSHookFunction drives the work:
// CH_INIT_SYSTEM creates the instance, CH_INIT reads settings and does a first feed, CH_POST_INIT
// passes on the provider record, CH_COMM_CYCLE feeds and saves at intervals, and the exit hooks
// close the file and drop the references. SysCryptoGetEntropy serves holders of the interface as
// well as the feeding and saving here. Pool access goes through s_ops, and the periodic work runs
// only while s_generate is 1.
constexpr const char *kSection = "SysCrypto";
constexpr const char *kRandomDevice = "/dev/random";
constexpr const char *kUrandom = "/dev/urandom";
constexpr RTS_UI32 kChunk = SYSCRYPTO_MAX_ENTROPY_BYTES;

/* ---- the kernel pool, behind a seam ---- */

int RealGetEntropyCount()
{
    int fd = open(kRandomDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not open %s: %s (%d)", kRandomDevice, strerror(err), err);
        return -1;
    }
    // The -1 for an unreadable count compares below any positive target, so callers then treat the
    // pool as needing entropy.
    int count = -1;
    if (ioctl(fd, RNDGETENTCNT, &count) != 0) {
        int err = errno;
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could read entropy from pool: %s (%d)", strerror(err), err);
        count = -1;
    }
    close(fd);
    return count;
}

int RealAddEntropy(const SYSCRYPTO_ADD_ENTROPY *pAdd)
{
    int fd = open(kRandomDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not open %s: %s (%d)", kRandomDevice, strerror(err), err);
        // A return of 0 means success to AddEntropy, so a failed open has to give a nonzero number
        // even if errno were 0.
        return err != 0 ? err : EIO;
    }
    int err = ioctl(fd, RNDADDENTROPY, pAdd) != 0 ? errno : 0;
    close(fd);
    return err;
}

long RealGetRandom(void *pBuffer, RTS_SIZE nSize, unsigned int flags)
{
    return syscall(SYS_getrandom, pBuffer, nSize, flags);
}

constexpr SYSCRYPTO_OS_OPS kRealOps = {RealGetEntropyCount, RealAddEntropy, RealGetRandom,
                                       "/proc/sys/kernel/random/poolsize", "/dev/hwrng"};
SYSCRYPTO_OS_OPS s_ops = kRealOps;

/* ---- state ---- */

RTS_I32 s_generate = 1;
// Counted in bits, like the kernel's own count. Init replaces this value; feeding stops once the
// pool reaches it.
RTS_I32 s_target = 1024;
char s_szSource[255];
bool s_bSourceAvailable = false;
bool s_bKernelGenerator = false;
char s_szFile[255];
bool s_bFileInUse = false;
RTS_HANDLE s_hFile = RTS_INVALID_HANDLE;
// Index of the 256-byte slot the next save writes. It moves on only after a complete write.
RTS_UI32 s_slot = 0;
RTS_UI32 s_cycle = 0;

/* ---- the instance of class 529 ---- */

/* The common instance head, then the entropy interface. The one instance lives while it has
   references: creating it and every answered query add one, and dropping the last clears it. */
struct Instance {
    CLASS_INSTANCE_HEAD head;
    ISysCryptoEntropy entropy;
};

Instance s_instance;
CRYPTO_PROVIDER s_provider = {sizeof(CRYPTO_PROVIDER), CMPID_SysCrypto, nullptr, 16, 0x03051500u, 1};

// The object argument is ignored because there is a single static instance; the count is changed
// atomically.
RTS_I32 AddRef(void *)
{
    return __atomic_add_fetch(&s_instance.head.iRefCount, 1, __ATOMIC_ACQ_REL);
}

RTS_I32 Release(void *)
{
    // A release without a matching reference returns 0 and leaves the count alone, so it cannot go
    // negative here.
    if (s_instance.head.iRefCount <= 0)
        return 0;
    RTS_I32 n = __atomic_sub_fetch(&s_instance.head.iRefCount, 1, __ATOMIC_ACQ_REL);
    // Clearing also wipes the function pointers in the head and in the entropy interface, so
    // pointers into the instance must not be used after the last release.
    // SysCrypto__CreateInstance fills them in again.
    if (n == 0)
        memset(&s_instance, 0, sizeof(s_instance));
    return n;
}

void *QueryInterface(void *, ITFID itfId, RTS_RESULT *pResult)
{
    void *itf = nullptr;
    // With no references the instance is blank, so every query fails, whichever interface is asked
    // for.
    if (s_instance.head.iRefCount > 0) {
        if (itfId == ITFID_ICmpBase)
            itf = &s_instance;
        else if (itfId == ITFID_ISysCryptoEntropy)
            itf = &s_instance.entropy;
    }
    // The caller owns this extra reference and has to give it back with Release.
    if (itf != nullptr)
        AddRef(&s_instance);
    if (pResult != nullptr)
        *pResult = itf != nullptr ? ERR_OK : ERR_FAILED;
    return itf;
}

/* ---- the pool ---- */

int EntropyCount()
{
    return s_ops.pfGetEntropyCount();
}

// Sends the first n bytes of the record to the pool and credits them at 8 bits each: 256 bytes
// count as 2048 bits. The caller must keep n within the 256-byte data area. An n of 0 is refused,
// which the feeding loops rely on to stop at end of data or after a failed read.
RTS_RESULT AddEntropy(SYSCRYPTO_ADD_ENTROPY &add, RTS_UI32 n)
{
    if (n == 0)
        return ERR_PARAMETER;
    add.iEntropyBits = static_cast<RTS_I32>(8 * n);
    add.iByteCount = static_cast<RTS_I32>(n);
    int err = s_ops.pfAddEntropy(&add);
    // The random bytes are wiped whether or not the add succeeded, so the record can be reused for
    // the next chunk.
    memset(add.abyData, 0, sizeof(add.abyData));
    if (err == 0)
        return ERR_OK;
    LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not add entropy to pool: %s (%d)", strerror(err), err);
    if (err == EPERM)
        s_generate = 0; /* without the privilege every later add fails the same way */
    return ERR_FAILED;
}

// Sets s_bSourceAvailable by really reading from s_szSource, since a device node may open and
// still deliver nothing. The bytes read serve only the test and are discarded.
void ProbeSource()
{
    s_bSourceAvailable = false;
    int fd = open(s_szSource, O_RDONLY | O_CLOEXEC);
    if (fd > 0) {
        RTS_UI8 buf[kChunk];
        if (read(fd, buf, sizeof(buf)) > 0) {
            LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Found entropy source at %s", s_szSource);
            s_bSourceAvailable = true;
        }
        memset(buf, 0, sizeof(buf));
    }
    if (fd >= 0)
        close(fd);
}

RTS_RESULT FeedFromSource()
{
    int fd = open(s_szSource, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ERR_INVALID_HANDLE;
    RTS_RESULT r = ERR_OK;
    SYSCRYPTO_ADD_ENTROPY add = {};
    // Stops at the target, at the first failed read or add, or after 40 rounds. The round limit
    // matters when the count stays below the target, for instance because it cannot be read: at
    // most 40 x 256 = 10240 bytes are then taken.
    for (int round = 0; round < 40 && r == ERR_OK && EntropyCount() < s_target; round++) {
        ssize_t n = read(fd, add.abyData, kChunk);
        r = AddEntropy(add, n > 0 ? static_cast<RTS_UI32>(n) : 0);
    }
    close(fd);
    return r;
}

// Adds a single chunk per call. The bit count from SysCryptoGetEntropy is turned back into bytes,
// so a short result of 800 bits adds 100 bytes.
RTS_RESULT FeedFromGenerator()
{
    SYSCRYPTO_ADD_ENTROPY add = {};
    RTS_UI64 bits = 0;
    RTS_RESULT r = SysCryptoGetEntropy(&s_instance, add.abyData, kChunk, &bits);
    if (r != ERR_OK)
        return r;
    return AddEntropy(add, static_cast<RTS_UI32>(bits / 8));
}

void FeedFromFile(RTS_HANDLE hFile)
{
    // Rewinds first so that reading begins with slot 0. The whole file is then added without
    // checking the target in between.
    if (SysFileSetPos(hFile, 0) != ERR_OK) {
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not set pos to 0 in entropy file %s: %s (%d)", s_szFile,
               strerror(errno), errno);
        return;
    }
    SYSCRYPTO_ADD_ENTROPY add = {};
    for (;;) {
        RTS_RESULT r = ERR_OK;
        RTS_SIZE n = SysFileRead(hFile, add.abyData, kChunk, &r);
        if (n > kChunk || AddEntropy(add, static_cast<RTS_UI32>(n)) != ERR_OK)
            break; /* the end of the file adds 0 bytes and ends the loop */
    }
}

void SaveToFile()
{
    RTS_UI8 buf[kChunk] = {};
    RTS_UI64 bits = 0;
    // A full chunk is required, 2048 bits for 256 bytes; with anything shorter the slot keeps its
    // old content.
    RTS_RESULT r = SysCryptoGetEntropy(&s_instance, buf, kChunk, &bits);
    if (r != ERR_OK || bits / 8 < kChunk) {
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not get %d bytes of randomness: %s (%d))",
               static_cast<int>(kChunk), strerror(errno), errno);
        memset(buf, 0, sizeof(buf));
        return;
    }
    // Slot 3 starts at byte 768 and slot 7 at 1792. After slot 7 the index returns to 0, so the
    // file stops growing at 2048 bytes.
    if (SysFileSetPos(s_hFile, static_cast<RTS_UI64>(s_slot) * kChunk) != ERR_OK) {
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not set pos to %d in entropy file %s: %s (%d)",
               static_cast<int>(s_slot * kChunk), s_szFile, strerror(errno), errno);
        memset(buf, 0, sizeof(buf));
        return;
    }
    RTS_RESULT rw = ERR_OK;
    RTS_SIZE written = SysFileWrite(s_hFile, buf, kChunk, &rw);
    memset(buf, 0, sizeof(buf));
    if (written == kChunk)
        s_slot = (s_slot + 1) % SYSCRYPTO_SAVE_SLOTS;
    else
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not write %d to bytes entropy file %s: %s (%d) - wrote %zu bytes",
               static_cast<int>(kChunk), s_szFile, strerror(errno), errno, static_cast<size_t>(written));
}

/* Half the kernel's pool, at most 1024 bits. */
RTS_I32 TargetFromPoolSize()
{
    FILE *f = fopen(s_ops.pszPoolSizeFile, "re");
    if (f == nullptr) {
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_OK, 0, "Could not open file for poolsize: %s", strerror(errno));
        return 1024;
    }
    int size = 0;
    int got = fscanf(f, "%d", &size);
    fclose(f);
    if (got != 1) {
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_OK, 0, "Could not read poolsize: %s", strerror(errno));
        return 1024;
    }
    // A pool size of 4096 gives 2048, which is cut to 1024; a size of 256 gives 128.
    RTS_I32 half = size / 2;
    return half > 1024 ? 1024 : half;
}

/* The entropy file holds random seed material: it is created readable by the owner only, and an
   existing one is brought back to that. It is never opened through a link or as anything but a
   regular file (a planted link would make this process rewrite whatever it points to). */
bool PrepareEntropyFile()
{
    char path[255] = {};
    // Resolves the configured name to a full path because open() is called directly here, not
    // through SysFile. If that fails or gives nothing, the name is used as configured.
    if (SysFileGetFullPath2(s_szFile, SYSFILE_PATHKIND_FILE, path, sizeof(path)) != ERR_OK || path[0] == 0)
        CMUtlSafeStrCpy(path, sizeof(path), s_szFile);
    // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a link. O_NONBLOCK
    // keeps it from hanging on a FIFO without a reader. O_TRUNC is absent, so saved slots survive
    // this check.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP)
            LogAdd(nullptr, CMPID_SysCrypto, LOG_ERROR, ERR_OPERATION_DENIED, 0, "Entropy file %s is a symbolic link: not used", path);
        else
            LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not open entropy file %s: %s (%d)", path, strerror(err), err);
        return false;
    }
    struct stat st;
    // The type and the mode are handled through the open descriptor, so both concern the very file
    // that was opened. The 0600 given to open() applies only to a file it creates, which is why
    // fchmod follows.
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular)
        fchmod(fd, 0600);
    else
        LogAdd(nullptr, CMPID_SysCrypto, LOG_ERROR, ERR_OPERATION_DENIED, 0, "Entropy file %s is not a regular file: not used", path);
    close(fd);
    return regular;
}

// Runs at CH_INIT when generation is on. The order matters: the target, the source and the
// generator choice must be settled before feeding starts, because the feeding functions read them
// from the shared state.
void Init()
{
    RTS_I32 minimal = -1;
    SettgGetIntValue(kSection, "Linux.MinimalEntropy", &minimal, -1, 0);
    // A positive setting is taken as it is, even above 1024; 0, a negative value or a missing
    // setting selects the value derived from the pool size.
    s_target = minimal > 0 ? minimal : TargetFromPoolSize();
    LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_OK, 0, "Minimal entropy set to: %d", s_target);

    RTS_I32 len = sizeof(s_szSource);
    bool configured = SettgGetStringValue(kSection, "Linux.EntropySource", s_szSource, &len, s_ops.pszDefaultSource, 0) == ERR_OK;
    if (!configured)
        CMUtlSafeStrCpy(s_szSource, sizeof(s_szSource), s_ops.pszDefaultSource);
    ProbeSource();
    // Only the built-in default gives way to "/dev/urandom". A source named in the settings is
    // kept even when the probe fails, and is then simply not used.
    if (!configured && !s_bSourceAvailable) {
        CMUtlSafeStrCpy(s_szSource, sizeof(s_szSource), kUrandom);
        ProbeSource();
    }

    len = sizeof(s_szFile);
    s_bFileInUse = SettgGetStringValue(kSection, "Linux.EntropyFile", s_szFile, &len, "", 0) == ERR_OK && s_szFile[0] != 0;

    RTS_UI8 one = 0;
    // Asks for one byte as a trial, and GRND_NONBLOCK keeps startup from waiting for the kernel.
    // Any result other than 1 makes SysCryptoGetEntropy read "/dev/urandom" from then on.
    if (s_ops.pfGetRandom(&one, 1, GRND_NONBLOCK) == 1) {
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Found syscall with number %d", static_cast<int>(SYS_getrandom));
        s_bKernelGenerator = true;
    } else {
        LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0,
               "Could not execute syscall: %s (%d) - falling back to read from urandom", strerror(errno), errno);
        s_bKernelGenerator = false;
    }

    // The stages run from source to generator to saved file, each only while the pool is still
    // below the target and no earlier stage has failed. A refused privilege therefore ends the
    // sequence, as AddEntropy reports failure.
    RTS_RESULT r = ERR_OK;
    if (EntropyCount() < s_target && s_bSourceAvailable)
        r = FeedFromSource();
    if (EntropyCount() < s_target && r == ERR_OK)
        r = FeedFromGenerator();
    if (EntropyCount() < s_target && s_bFileInUse && r == ERR_OK && s_generate == 1) {
        RTS_HANDLE h = SysFileOpen(s_szFile, AM_READ, nullptr);
        if (h != RTS_INVALID_HANDLE) {
            FeedFromFile(h);
            SysFileClose(h);
        }
    }
    // Comes after the saved seed has been read, so the previous run's content is used before
    // saving starts to replace it. If the file is rejected or cannot be opened, s_hFile stays
    // invalid and CommCycle skips saving.
    if (s_bFileInUse && PrepareEntropyFile()) {
        RTS_RESULT ro = ERR_OK;
        s_hFile = SysFileOpenOwn(s_szFile, AM_WRITE, 0600, &ro);
        if (s_hFile == RTS_INVALID_HANDLE)
            LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not open entropy file %s for writing: %s (%d)", s_szFile,
                   strerror(errno), errno);
        s_slot = 0;
    }
}

void CommCycle()
{
    // The counter starts at 0, so the first cycle both checks the pool and saves a slot. After
    // that the pool is checked every 100 cycles and a slot is saved every 10000, which renews all
    // eight slots in 80000 cycles.
    if (s_cycle % 100 == 0) {
        RTS_RESULT r = ERR_OK;
        if (s_bSourceAvailable && EntropyCount() < s_target)
            r = FeedFromSource();
        if (s_generate == 1 && r == ERR_OK && EntropyCount() < s_target)
            FeedFromGenerator();
    }
    if (s_cycle % 10000 == 0 && s_hFile != RTS_INVALID_HANDLE)
        SaveToFile();
    s_cycle++;
}

} // namespace

void SysCryptoSetOsOps(const SYSCRYPTO_OS_OPS *pOps)
{
    // The table is copied, so the caller's structure need not outlive the call, though the strings
    // it points to must.
    s_ops = pOps != nullptr ? *pOps : kRealOps;
}

RTS_I32 SysCryptoGetTarget(void) { return s_target; }
int SysCryptoGenerationOn(void) { return s_generate == 1; }
// Gives an empty string while no source is usable, although s_szSource still holds the path last
// probed.
const char *SysCryptoGetSource(void) { return s_bSourceAvailable ? s_szSource : ""; }
int SysCryptoSourceAvailable(void) { return s_bSourceAvailable; }
const CRYPTO_PROVIDER *SysCryptoGetProvider(void) { return &s_provider; }

namespace {
PF_SYSCRYPTO_PROVIDER_SINK s_pfProviderSink = nullptr;
} // namespace

extern "C" {

RTS_HANDLE SysCrypto__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (cid != CLASSID_CSysCrypto) {
        if (pResult != nullptr)
            *pResult = ERR_FAILED;
        return nullptr;
    }
    // The contents are filled in only when no reference exists; further calls hand out the same
    // instance and just raise the count.
    if (s_instance.head.iRefCount == 0) {
        s_instance.head.hObject = RTS_INVALID_HANDLE;
        s_instance.head.AddRef = AddRef;
        s_instance.head.Release = Release;
        s_instance.head.QueryInterface = QueryInterface;
        s_instance.head.ClassId = CLASSID_CSysCrypto;
        s_instance.entropy = {&s_instance, SysCryptoGetEntropy};
    }
    AddRef(&s_instance);
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return &s_instance;
}

// Drops one reference only; the instance lives on while others hold it, for example through the
// queried interface.
RTS_RESULT SysCrypto__DeleteInstance(RTS_HANDLE hInstance)
{
    if (hInstance != &s_instance || s_instance.head.iRefCount == 0)
        return ERR_PARAMETER;
    Release(hInstance);
    return ERR_OK;
}

RTS_RESULT SysCryptoGetEntropy(RTS_HANDLE, RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI64 *pulBits)
{
    if (pbyBuffer == nullptr || pulBits == nullptr || ulSize == 0)
        return ERR_PARAMETER;
    // A request for 1000 bytes is cut to 256 and reports 2048 bits at most. Callers must go by
    // *pulBits, as the read may also return fewer bytes than asked for.
    RTS_UI32 n = ulSize < kChunk ? ulSize : kChunk;
    long got = 0;
    if (s_bKernelGenerator) {
        // With flags 0 the call may wait until the kernel's generator is initialized, unlike the
        // trial in Init.
        got = s_ops.pfGetRandom(pbyBuffer, n, 0);
        if (got < 0 && errno != EAGAIN)
            LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_FAILED, 0, "Could not execute syscall: %s (%d)", strerror(errno), errno);
    } else {
        int fd = open(kUrandom, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            got = read(fd, pbyBuffer, n);
            close(fd);
        }
    }
    if (got <= 0)
        return ERR_FAILED;
    *pulBits = 8u * static_cast<RTS_UI64>(got);
    return ERR_OK;
}

void SysCryptoSetProviderSink(PF_SYSCRYPTO_PROVIDER_SINK pfSink)
{
    // Pairs with the acquire load at CH_POST_INIT. A function set after that hook has run is not
    // called until the hook comes again.
    __atomic_store_n(&s_pfProviderSink, pfSink, __ATOMIC_RELEASE);
}

RTS_RESULT SysCryptoOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM: {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysCrypto__CreateInstance(CLASSID_CSysCrypto, &r);
        // The query adds a second reference to the one from creation, so the count is now 2.
        // CH_EXIT_SYSTEM gives back both.
        if (h != nullptr)
            s_provider.pIEntropy = static_cast<ISysCryptoEntropy *>(QueryInterface(h, ITFID_ISysCryptoEntropy, nullptr));
        break;
    }
    case CH_INIT: {
        RTS_I32 v = 1;
        SettgGetIntValue(kSection, "Linux.GenerateEntropy", &v, 1, 0);
        s_generate = v;
        s_cycle = 0;
        if (v == 0)
            LogAdd(nullptr, CMPID_SysCrypto, LOG_DEBUG, ERR_OK, 0, "Generation of Entropy is disabled by setting.");
        // Only the value 1 runs Init. Otherwise the generator trial is skipped too, and
        // s_bKernelGenerator keeps its initial false, so SysCryptoGetEntropy still works by
        // reading "/dev/urandom".
        if (v == 1)
            Init();
        break;
    }
    case CH_POST_INIT: {
        PF_SYSCRYPTO_PROVIDER_SINK pfSink = __atomic_load_n(&s_pfProviderSink, __ATOMIC_ACQUIRE);
        if (pfSink != nullptr)
            pfSink(&s_provider);
        break;
    }
    case CH_COMM_CYCLE:
        // Checked on each cycle because AddEntropy may have set it to 0 after a missing privilege;
        // that ends saving as well as feeding.
        if (s_generate == 1)
            CommCycle();
        break;
    case CH_EXIT:
        if (s_hFile != RTS_INVALID_HANDLE) {
            SysFileClose(s_hFile);
            // Marking the handle invalid keeps a later cycle from writing to the closed file and a
            // repeated CH_EXIT from closing it twice.
            s_hFile = RTS_INVALID_HANDLE;
        }
        break;
    case CH_EXIT_SYSTEM:
        // Takes the count from 2 to 1; the delete below brings it to 0 and clears the instance.
        // The pointer is reset so that the provider record no longer refers to a cleared
        // interface.
        if (s_provider.pIEntropy != nullptr) {
            Release(&s_instance); /* the interface's reference */
            s_provider.pIEntropy = nullptr;
        }
        SysCrypto__DeleteInstance(&s_instance);
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // extern "C"
