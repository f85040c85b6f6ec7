// The settings store: the main configuration file and its split files, the search for a setting
// across them, the typed get and set functions, update brackets and reloading.
#include "SettingsInternal.h"
#include "ComponentIds.h"
#include "LogCalls.h"
#include "CMUtils.h"
#include "SysFile.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace settings {

namespace {

// Number of open update brackets. SettgBeginUpdate raises it without taking the pool lock, so it
// has to be atomic. While it is above zero, Reload leaves the databases alone.
std::atomic<RTS_I32> g_accessCounter{0};

using Guard = std::lock_guard<std::recursive_mutex>;

/* Longest current value compared by the string setters. */
constexpr RTS_I32 kStringCompareMax = 254;
/* Longest current wide value compared by the wide setter (code units). */
constexpr RTS_I32 kWideCompareMax = 255;

/* Whether the database has the section's header (cut rule) and its filter serves the section. */
size_t ServedHeader(INI_DATABASE *db, const std::string &cutHeader, const char *pszComponent)
{
    size_t pos = ini::FindHeader(Text(db), cutHeader);
    // The filter is asked with the full component name, although the header was searched under the
    // cut one. A section that is present but not served counts as absent, so the callers go on to
    // the next database.
    if (pos == ini::npos || IniCheckFilter(db, pszComponent) != ERR_OK) return ini::npos;
    return pos;
}

/* The database that receives a new key of the section. */
INI_DATABASE *ChooseDatabase(const char *pszComponent)
{
    std::string cut = ini::Bracketed(pszComponent, true);
    // A database that already holds the section wins over an earlier one that would merely accept
    // it. If main accepts the section but only a split file has its header, the new key goes to
    // the split file.
    for (INI_DATABASE *db : Databases())
        if (!db->bWriteProtected && ServedHeader(db, cut, pszComponent) != ini::npos) return db;
    for (INI_DATABASE *db : Databases())
        if (!db->bWriteProtected && IniCheckFilter(db, pszComponent) == ERR_OK) return db;
    return nullptr;
}

/* Re-reads every database unless an update bracket is open or a batch of online writes holds edits
   not yet written back. */
RTS_RESULT Reload()
{
    // Loading now would put the older file content in place of the edits in memory. The caller
    // gets ERR_OK and reads the text as it stands.
    if (g_accessCounter.load() > 0 || OnlineBatchOpen()) return ERR_OK;
    for (INI_DATABASE *db : Databases()) {
        RTS_RESULT r = Load(db);
        // A split file that has disappeared is tolerated and the loop goes on; a missing main file
        // ends the reload with an error.
        if (r == ERR_NO_OBJECT && db != MainDatabase()) continue;
        if (r != ERR_OK) return r;
    }
    return ERR_OK;
}

/* At most the bytes InsertKey adds for a new key: the section's header when it is missing, the key
   line and a line feed before it. */
size_t InsertedBytes(INI_DATABASE *db, std::string_view section, std::string_view key, std::string_view value)
{
    size_t header = 0;
    if (ini::FindHeader(Text(db), ini::Bracketed(section, false)) == ini::npos)
        header = ini::SectionAppendText(Text(db), section).size();
    // The 3 stands for the bytes of the key line beside key and value, plus the line feed before
    // it. Key "Port" with value "80" under an existing header gives 0 + 4 + 2 + 3 = 9.
    return header + key.size() + value.size() + 3;
}

/* The common step of every setter: checks, search, choice of the database, edit, write-back. */
RTS_RESULT WriteSetting(const char *pszComponent, const char *pszKey, std::string_view value)
{
    if (!PoolExists()) return ERR_NOTINITIALIZED;
    if (pszComponent == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    // Section, key and value are all checked before the search, so a refused text leaves every
    // database unchanged.
    RTS_RESULT r = ini::CheckSection(pszComponent, false);
    if (r == ERR_OK) r = ini::CheckKey(pszKey);
    if (r == ERR_OK) r = ini::CheckValue(value);
    if (r != ERR_OK) return r;
    KeyRef ref = FindSetting(pszComponent, pszKey);
    INI_DATABASE *db = ref.db;
    OnlineWrites *online = OnlineWrites::Current();
    if (db != nullptr) {
        // The database where the key is found first decides. A protected one ends the write
        // instead of passing it to another file, because FindSetting would keep returning the
        // protected entry and the new copy would not be seen.
        if (db->bWriteProtected) return ERR_PERMISSION_DENIED;
        size_t removed = ref.value.last - ref.value.first;
        // Only the growth of the text matters. Replacing "10" by "250" in a text of 1000 bytes
        // gives 1000 - 2 + 3 = 1001, which a limit of 1000 refuses; a value no longer than the old
        // one passes even when the text already exceeds the limit.
        if (online != nullptr && !online->Admit(Text(db).size(), removed, value.size())) return ERR_OUT_OF_LIMITS;
        r = Splice(db, ref.value.first, removed, value);
    } else {
        db = ChooseDatabase(pszComponent);
        if (db == nullptr) return ERR_PERMISSION_DENIED;
        // Nothing is removed here, so the whole insertion counts as growth. Since InsertedBytes is
        // an upper bound, a key close to the limit may be refused although it would just have
        // fitted.
        if (online != nullptr && !online->Admit(Text(db).size(), 0, InsertedBytes(db, pszComponent, pszKey, value)))
            return ERR_OUT_OF_LIMITS;
        r = InsertKey(db, pszComponent, pszKey, value);
    }
    if (r != ERR_OK) return r;
    // Deferring comes after the edit succeeded. In a batch neither WriteBack nor IniClose runs
    // here: Commit does both once per database, and a write error then shows up in CommitResult,
    // not in this return value.
    if (online != nullptr && online->Defer(db)) return ERR_OK;
    r = WriteBack(db);
    IniClose(db);
    return r;
}

/* Reads the raw text of a setting (at most maxLen characters); 1 when missing, 15 when cut. */
RTS_RESULT ReadRaw(const char *pszComponent, const char *pszKey, std::string &out, RTS_I32 maxLen)
{
    KeyRef ref = FindSetting(pszComponent, pszKey);
    if (ref.db == nullptr) return ERR_FAILED;
    // The span in KeyRef is a pair of offsets into the text of the database, so it is used up here
    // before anything can edit that text.
    std::string_view v = Text(ref.db).substr(ref.value.first, ref.value.last - ref.value.first);
    // A value of exactly maxLen characters is still whole; only a longer one is cut. With 254 as
    // the limit, 254 characters give ERR_OK and 255 give ERR_BUFFERSIZE.
    if (v.size() > static_cast<size_t>(maxLen)) {
        out.assign(v.substr(0, static_cast<size_t>(maxLen)));
        return ERR_BUFFERSIZE;
    }
    out.assign(v);
    return ERR_OK;
}

const char *const kTemplateName = "Master.cfg";

/* Copies the template to the name of a missing configuration. The copy is made by this process,
   so it is created exclusively and never through a link planted under that name. */
RTS_RESULT CopyTemplate(const char *pszName)
{
    RTS_RESULT r;
    RTS_HANDLE src = SysFileOpen(kTemplateName, AM_READ, &r);
    if (src == RTS_INVALID_HANDLE) return r;
    RTS_UI64 size = SysFileGetSizeByHandle(src, &r);
    // If the size cannot be read, the text stays empty and the function ends with ERR_FAILED
    // below, after the source is closed. An empty template takes the same way and creates no file.
    std::string text(r == ERR_OK ? static_cast<size_t>(size) : 0, '\0');
    RTS_SIZE n = text.empty() ? 0 : SysFileRead(src, text.data(), text.size(), &r);
    SysFileClose(src);
    // This test comes before the target is created, so a short read of the template leaves no
    // configuration behind.
    if (text.empty() || n != text.size()) return ERR_FAILED;
    RTS_HANDLE dst = SysFileOpenOwn(pszName, AM_WRITE, 0666, &r);
    if (dst == RTS_INVALID_HANDLE) return r;
    SysFileCopyPermissions(dst, kTemplateName);
    RTS_SIZE written = SysFileWrite(dst, text.data(), text.size(), &r);
    // The flush runs only when every byte was written. The close runs either way, and its error is
    // reported only if the steps before it succeeded.
    RTS_RESULT result = written == text.size() ? SysFileFlush(dst) : ERR_FAILED;
    RTS_RESULT closed = SysFileClose(dst);
    return result == ERR_OK ? closed : result;
}

// Counts units up to the terminator but looks at no more than max of them, so a text without a
// terminator gives max.
size_t WideLen(const RTS_WCHAR *p, size_t max)
{
    size_t n = 0;
    while (n < max && p[n] != 0) n++;
    return n;
}

} // namespace

RTS_I32 AccessCounter()
{
    return g_accessCounter.load();
}

// Walks the databases in search order, and the first one that serves the section and has the key
// wins. A database with the section but without the key does not end the search. A null db in the
// result means missing. The positions hold only until the text of that database changes, so
// callers keep the pool lock and use them before editing.
KeyRef FindSetting(const char *pszComponent, const char *pszKey)
{
    KeyRef ref;
    if (pszComponent == nullptr || pszKey == nullptr || *pszKey == 0) return ref;
    std::string cut = ini::Bracketed(pszComponent, true);
    size_t keyLen = strlen(pszKey);
    for (INI_DATABASE *db : Databases()) {
        size_t header = ServedHeader(db, cut, pszComponent);
        if (header == ini::npos) continue;
        std::string_view text = Text(db);
        size_t bodyStart = ini::HeaderEnd(text, header);
        // The search stops at the end of the section body; otherwise a key of the same name in a
        // later section would be taken for this one.
        size_t key = ini::FindKey(text, bodyStart, ini::BodyEndTyped(text, bodyStart), std::string_view(pszKey, keyLen));
        if (key == ini::npos) continue;
        ref.db = db;
        ref.headerPos = header;
        ref.keyPos = key;
        ref.value = ini::ValueOf(text, key, keyLen);
        return ref;
    }
    return ref;
}

} // namespace settings

using namespace settings;

extern "C" {

// Opens the main configuration, then the split files it names. The order matters: the main file
// must be open and first in the list before the getters below can read its protection flag and its
// file references from it.
RTS_RESULT SettgSetDatabaseName(const char *pszName)
{
    if (pszName == nullptr || *pszName == 0) return ERR_PARAMETER;
    Guard guard(PoolLock());
    PoolCreate();
    RTS_RESULT r;
    INI_DATABASE *main = IniOpen(pszName, 0, &r);
    /* IniOpen answers 2 when there is no text at all (a missing or empty file); a file that is
       there but cannot be read gives another result and is never replaced by the template. */
    if (main == nullptr && r == ERR_PARAMETER) {
        /* A missing configuration starts as a copy of the template beside it. */
        char name[INI_MAX_NAME + 4];
        // A name without a dot gets the extension: "Plant" becomes "Plant.cfg", while "Plant.ini"
        // stays as it is. The 4 extra bytes of the buffer are for this suffix.
        snprintf(name, sizeof(name), strchr(pszName, '.') ? "%s" : "%s.cfg", pszName);
        if (CopyTemplate(name) == ERR_OK) {
            main = IniOpen(pszName, 0, &r);
            if (main != nullptr)
                LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_NO_OBJECT, 0,
                       "Configuration %s could not be read: running on a copy of %s", name, kTemplateName);
        }
    }
    // Without a main file the pool is taken down again, and the caller gets ERR_NO_OBJECT whatever
    // the cause was.
    if (main == nullptr) {
        PoolDelete();
        return ERR_NO_OBJECT;
    }
    /* The main file comes first in the search order. */
    auto &list = Databases();
    // The entry is moved, not added a second time. The loop must end right after the move, since
    // the list has just been changed under the index.
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i] == main && i != 0) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            list.insert(list.begin(), main);
            break;
        }
    }
    SetMainDatabase(main);

    // Opening for append shows whether the file can be written without changing its content. The
    // test only switches protection on, so it has to run after the flag was assigned from the
    // configuration, or that assignment would undo it.
    auto appendTest = [](INI_DATABASE *db) {
        if (db->bWriteProtected) return;
        RTS_RESULT res;
        RTS_HANDLE h = SysFileOpen(db->szFileName, AM_APPEND, &res);
        if (h == RTS_INVALID_HANDLE)
            db->bWriteProtected = 1;
        else
            SysFileClose(h);
    };
    RTS_I32 wp = 0;
    SettgGetIntValue("CmpSettings", "IsWriteProtected", &wp, 0, 0);
    main->bWriteProtected = wp != 0;
    appendTest(main);

    // References are numbered from 0 or from 1, as only a missing number 0 is skipped; the next
    // gap ends the list. With entries 1, 2 and 4 present, 1 and 2 are used, 3 stops the loop and 4
    // is not looked at.
    for (int n = 0;; n++) {
        char key[64];
        snprintf(key, sizeof(key), "%s.%d", "FileReference", n);
        char value[kStringCompareMax + 1];
        RTS_I32 len = sizeof(value);
        if (SettgGetStringValue("CmpSettings", key, value, &len, nullptr, 0) != ERR_OK) {
            if (n == 0) continue;
            break;
        }
        // The value is a file name followed by section names, as in "Split.cfg, CmpA, CmpB".
        // Ending the string at the first comma leaves the file name in value, and the sections are
        // read from behind it.
        char *comma = strchr(value, ',');
        if (comma != nullptr) *comma = 0;
        INI_DATABASE *db = IniOpen(value, INI_OPEN_CREATE, &r);
        // A reference to the main file itself is passed over, otherwise the filter set below would
        // restrict the main file to the listed sections.
        if (db == nullptr || db == main) continue;
        char wpKey[96];
        snprintf(wpKey, sizeof(wpKey), "%s.IsWriteProtected", key);
        RTS_I32 splitWp = 0;
        SettgGetIntValue("CmpSettings", wpKey, &splitWp, 0, 0);
        db->bWriteProtected = splitWp != 0;
        appendTest(db);
        std::string filter;
        for (char *s = comma ? comma + 1 : nullptr; s != nullptr;) {
            while (*s == ' ' || *s == '\t') s++;
            char *next = strchr(s, ',');
            std::string section = next ? std::string(s, static_cast<size_t>(next - s)) : std::string(s);
            s = next ? next + 1 : nullptr;
            // Empty names, as left by a doubled or trailing comma, and invalid ones are skipped. s
            // has already moved on, so continue reaches the next name.
            if (section.empty() || ini::CheckSection(section, false) != ERR_OK) continue;
            // Giving the split file the section header makes the first pass of ChooseDatabase find
            // it. New keys of the section then go there, unless a writable database earlier in the
            // list already serves a header for it.
            if (ini::FindHeader(Text(db), ini::Bracketed(section, true)) == ini::npos) {
                if (AppendSection(db, section) == ERR_OK) WriteBack(db);
            }
            std::string bracketed = ini::Bracketed(section, false);
            // A section that no longer fits is left out as a whole, so the filter never ends in
            // half a name; a shorter one after it may still fit. The 1 keeps room for the
            // terminator.
            if (filter.size() + bracketed.size() <= INI_MAX_FILTER - 1) filter += bracketed;
        }
        IniSetFilter(db, filter.c_str());
    }
    return ERR_OK;
}

RTS_RESULT SettgGetDatabaseName(char *pszName, RTS_UI32 ulSize)
{
    Guard guard(PoolLock());
    INI_DATABASE *main = MainDatabase();
    if (main == nullptr) return ERR_NOTINITIALIZED;
    return CMUtlSafeStrCpy(pszName, ulSize, main->szFileName);
}

RTS_RESULT SettgBeginUpdate(void)
{
    g_accessCounter.fetch_add(1);
    return ERR_OK;
}

// Closes one bracket. With two open, the first call takes the count from 2 to 1 and returns
// ERR_PENDING, which is no failure; the second reaches 0 and writes the databases back.
RTS_RESULT SettgEndUpdate(void)
{
    Guard guard(PoolLock());
    RTS_I32 now = g_accessCounter.load();
    // SettgBeginUpdate can change the counter at any moment, as it does not take the lock. A
    // failed exchange puts the current count into now and the test runs again, so a call without a
    // matching begin cannot push the counter below zero.
    do {
        if (now <= 0) return ERR_NOTINITIALIZED;
    } while (!g_accessCounter.compare_exchange_weak(now, now - 1));
    if (now - 1 > 0) return ERR_PENDING;
    RTS_RESULT result = ERR_OK;
    for (INI_DATABASE *db : Databases()) {
        RTS_RESULT r = WriteBack(db);
        IniClose(db);
        // A failure does not stop the loop: the remaining databases are still written, and the
        // first error is the one returned.
        if (r != ERR_OK && result == ERR_OK) result = r;
    }
    return result;
}

RTS_I32 SettgGetAccessCounter_(RTS_RESULT *pResult)
{
    if (pResult) *pResult = ERR_OK;
    return g_accessCounter.load();
}

RTS_UI32 SettgGetChangeCount_(void)
{
    return ChangeCount();
}

// A missing setting gives the default together with ERR_FAILED, so the caller can tell it from a
// stored value. A failed reload returns earlier and leaves *piValue untouched.
RTS_RESULT SettgGetIntValue(const char *pszComponent, const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault, RTS_I32 bReload)
{
    Guard guard(PoolLock());
    NoteRead(pszComponent, pszKey);
    if (bReload == 1 && PoolExists() && MainDatabase() != nullptr) {
        RTS_RESULT r = Reload();
        if (r != ERR_OK) return r;
    }
    std::string text;
    // A text longer than kIntTextMax is treated like a missing one, because a number cut short
    // would be a different number.
    if (pszComponent == nullptr || pszKey == nullptr || ReadRaw(pszComponent, pszKey, text, kIntTextMax) != ERR_OK) {
        if (piValue) *piValue = iDefault;
        return ERR_FAILED;
    }
    RTS_I32 value;
    // "0x" selects base 16. The unsigned conversion lets the full 32 bits through: "0xFFFFFFFF"
    // becomes 4294967295 and, after the cast, -1. Text after the digits is ignored, so "12 ms"
    // gives 12, and a text without a number gives 0 with ERR_OK.
    if (text.find("0x") != std::string::npos)
        value = static_cast<RTS_I32>(strtoul(text.c_str(), nullptr, 16));
    else
        value = static_cast<RTS_I32>(strtol(text.c_str(), nullptr, 10));
    if (piValue) *piValue = value;
    return ERR_OK;
}

RTS_RESULT SettgSetIntValue(const char *pszComponent, const char *pszKey, RTS_I32 iValue, RTS_I32 iBase)
{
    Guard guard(PoolLock());
    RTS_I32 current = 0;
    // Numbers are compared, not texts: a stored "0x10" stays as it is when 16 is set, whatever
    // iBase says. The getter takes the pool lock again, which works because the mutex is
    // recursive.
    if (SettgGetIntValue(pszComponent, pszKey, &current, 0, 0) == ERR_OK && current == iValue) return ERR_OK;
    char text[51];
    // The unsigned copy shows negative numbers as their bit pattern and lets the shift below reach
    // zero: -1 gives 32 binary digits, which fit digits and text with their terminator.
    RTS_UI32 bits = static_cast<RTS_UI32>(iValue);
    if (iBase == 16) {
        snprintf(text, sizeof(text), "0x%X", bits);
    } else if (iBase == 2) {
        char digits[33];
        int n = 0;
        // The lowest bit comes first, so the digits are turned round afterwards: 6 yields 0, 1, 1
        // and is stored as "110". Testing at the end of the loop gives one digit for zero.
        do {
            digits[n++] = static_cast<char>('0' + (bits & 1));
            bits >>= 1;
        } while (bits != 0);
        for (int i = 0; i < n; i++) text[i] = digits[n - 1 - i];
        text[n] = 0;
    } else {
        snprintf(text, sizeof(text), "%d", iValue);
    }
    return WriteSetting(pszComponent, pszKey, text);
}

RTS_RESULT SettgGetStringValue(const char *pszComponent, const char *pszKey, char *pszValue, RTS_I32 *piLen, const char *pszDefault, RTS_I32 bReload)
{
    Guard guard(PoolLock());
    NoteRead(pszComponent, pszKey);
    if (bReload == 1 && PoolExists() && MainDatabase() != nullptr) {
        RTS_RESULT r = Reload();
        if (r != ERR_OK) return r;
    }
    if (pszComponent == nullptr || pszKey == nullptr || piLen == nullptr) return ERR_PARAMETER;
    // *piLen is the buffer size on entry and the text length on return. A null pszValue asks for
    // the size needed, so *piLen does not matter on entry then.
    if (pszValue != nullptr && *piLen <= 0) return ERR_PARAMETER;
    KeyRef ref = FindSetting(pszComponent, pszKey);
    if (ref.db == nullptr) {
        // Missing setting: for the default "abc" a size query gives 4, with the terminator, and a
        // copy gives 3, without it. Both return ERR_FAILED; only a default that does not fit gives
        // ERR_BUFFERSIZE.
        if (pszDefault == nullptr) {
            if (pszValue != nullptr) pszValue[0] = 0;
            *piLen = 0;
            return ERR_FAILED;
        }
        if (pszValue == nullptr) {
            *piLen = static_cast<RTS_I32>(strlen(pszDefault) + 1);
            return ERR_FAILED;
        }
        RTS_RESULT r = CMUtlSafeStrCpy(pszValue, static_cast<RTS_SIZE>(*piLen), pszDefault);
        *piLen = static_cast<RTS_I32>(strlen(pszValue));
        return r == ERR_BUFFERSIZE ? ERR_BUFFERSIZE : ERR_FAILED;
    }
    return CopyOut(Text(ref.db).substr(ref.value.first, ref.value.last - ref.value.first), pszValue, piLen);
}

RTS_RESULT SettgSetStringValue(const char *pszComponent, const char *pszKey, const char *pszValue, RTS_I32 iLen)
{
    Guard guard(PoolLock());
    if (!PoolExists()) return ERR_NOTINITIALIZED;
    if (pszComponent == nullptr || pszKey == nullptr || pszValue == nullptr || iLen < 0) return ERR_PARAMETER;
    // iLen is an upper limit: the text ends at the first terminator if that comes earlier, and
    // needs none within iLen characters.
    std::string_view value(pszValue, strnlen(pszValue, static_cast<size_t>(iLen)));
    std::string current;
    // A current value longer than kStringCompareMax comes back cut with ERR_BUFFERSIZE, so it
    // never counts as equal and is written again.
    if (ReadRaw(pszComponent, pszKey, current, kStringCompareMax) == ERR_OK && current == value) return ERR_OK;
    return WriteSetting(pszComponent, pszKey, value);
}

RTS_RESULT SettgGetWStringValue(const char *pszComponent, const char *pszKey, RTS_WCHAR *pwszValue, RTS_I32 *piLen, const RTS_WCHAR *pwszDefault, RTS_I32 bReload)
{
    Guard guard(PoolLock());
    NoteRead(pszComponent, pszKey);
    if (bReload == 1 && PoolExists() && MainDatabase() != nullptr) {
        RTS_RESULT r = Reload();
        if (r != ERR_OK) return r;
    }
    if (pszComponent == nullptr || pszKey == nullptr || piLen == nullptr) return ERR_PARAMETER;
    if (pwszValue != nullptr && *piLen <= 0) return ERR_PARAMETER;
    std::string raw;
    RTS_RESULT r = ReadRaw(pszComponent, pszKey, raw, kWideTextMax);
    if (r == ERR_OK || r == ERR_BUFFERSIZE) {
        /* decoded into a work area first, then handed out */
        RTS_UI8 bytes[kWideTextMax + 3];
        size_t n = ini::DecodeWide(raw, bytes, kWideTextMax + 1);
        RTS_WCHAR units[(kWideTextMax + 3) / 2 + 1];
        // Two bytes make one unit, low byte first on every platform: 0x41, 0x00 becomes 0x0041. An
        // odd last byte is dropped.
        size_t count = n / 2;
        for (size_t i = 0; i < count; i++) units[i] = static_cast<RTS_WCHAR>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        units[count] = 0;
        size_t len = WideLen(units, count);
        RTS_RESULT check = len == 0 ? ERR_OK : CMUtlCheckUtf16Encoding(units, len + 1);
        // Wrongly encoded text is logged and not handed out; control falls through to the default
        // below, as for a missing setting.
        if (check != ERR_OK) {
            LogAdd(nullptr, CMPID_CmpSettings, LOG_ERROR, check, 0, "Invalid UTF-16 character in %s setting %s", pszComponent, pszKey);
        } else if (pwszValue == nullptr) {
            *piLen = static_cast<RTS_I32>(len + 1);
            return ERR_OK;
        } else if (len >= static_cast<size_t>(*piLen)) {
            // One unit is kept for the terminator: a text of 5 units and a buffer of 4 give 3
            // units, *piLen = 3 and ERR_BUFFERSIZE. The check on entry guarantees a size of at
            // least 1, so keep cannot wrap.
            size_t keep = static_cast<size_t>(*piLen) - 1;
            memcpy(pwszValue, units, keep * sizeof(RTS_WCHAR));
            pwszValue[keep] = 0;
            *piLen = static_cast<RTS_I32>(keep);
            return ERR_BUFFERSIZE;
        } else {
            memcpy(pwszValue, units, (len + 1) * sizeof(RTS_WCHAR));
            *piLen = static_cast<RTS_I32>(len);
            return ERR_OK;
        }
    }
    /* missing (or unreadable): the default */
    size_t defLen = pwszDefault ? CMUtlwstrlen(pwszDefault) : 0;
    if (pwszValue == nullptr) {
        *piLen = pwszDefault ? static_cast<RTS_I32>(defLen + 1) : 0;
        return ERR_FAILED;
    }
    if (pwszDefault == nullptr) {
        pwszValue[0] = 0;
        *piLen = 0;
        return ERR_FAILED;
    }
    CMUtlwstrcpy(pwszValue, static_cast<RTS_UI64>(*piLen), pwszDefault);
    size_t copied = CMUtlwstrlen(pwszValue);
    *piLen = static_cast<RTS_I32>(copied);
    return copied < defLen ? ERR_BUFFERSIZE : ERR_FAILED;
}

RTS_RESULT SettgSetWStringValue(const char *pszComponent, const char *pszKey, const RTS_WCHAR *pwszValue, RTS_I32 iLen)
{
    Guard guard(PoolLock());
    if (!PoolExists()) return ERR_NOTINITIALIZED;
    if (pszComponent == nullptr || pszKey == nullptr || pwszValue == nullptr || iLen < 0) return ERR_PARAMETER;
    size_t len = WideLen(pwszValue, static_cast<size_t>(iLen));
    if (len > 0) {
        RTS_RESULT check = CMUtlCheckUtf16Encoding(pwszValue, len);
        if (check != ERR_OK) {
            LogAdd(nullptr, CMPID_CmpSettings, LOG_ERROR, check, 0, "Invalid UFT-16 character for %s setting %s", pszComponent, pszKey);
            return ERR_INVALID_ENCODING;
        }
    }
    RTS_WCHAR current[kWideCompareMax + 1];
    RTS_I32 curLen = kWideCompareMax + 1;
    static const RTS_WCHAR empty[1] = {0};
    RTS_RESULT r = SettgGetWStringValue(pszComponent, pszKey, current, &curLen, empty, 0);
    // ERR_OK is required as well as equal text. For a missing key the getter delivers the empty
    // default with ERR_FAILED, so setting an empty text still creates the key.
    if (r == ERR_OK && static_cast<size_t>(curLen) == len && memcmp(current, pwszValue, len * sizeof(RTS_WCHAR)) == 0) return ERR_OK;
    return WriteSetting(pszComponent, pszKey, ini::EncodeWide(pwszValue, len));
}

RTS_RESULT SettgRemoveKey(const char *pszComponent, const char *pszKey)
{
    Guard guard(PoolLock());
    if (!PoolExists()) return ERR_NOTINITIALIZED;
    if (pszComponent == nullptr || pszKey == nullptr) return ERR_PARAMETER;
    // Only the first match in search order is removed. If a later database has the same key, that
    // entry is the one found from then on.
    KeyRef ref = FindSetting(pszComponent, pszKey);
    if (ref.db == nullptr) return ERR_NO_OBJECT;
    if (ref.db->bWriteProtected) return ERR_PERMISSION_DENIED;
    ini::ValueSpan line = ini::KeyLineSpan(Text(ref.db), ref.keyPos);
    RTS_RESULT r = Splice(ref.db, line.first, line.last - line.first, {});
    if (r != ERR_OK) return r;
    r = WriteBack(ref.db);
    IniClose(ref.db);
    return r;
}

RTS_RESULT SettgClearComponent(const char *pszComponent)
{
    Guard guard(PoolLock());
    if (!PoolExists()) return ERR_NOTINITIALIZED;
    if (pszComponent == nullptr) return ERR_PARAMETER;
    std::string cut = ini::Bracketed(pszComponent, true);
    bool any = false;
    // This result stands when the section exists but each database that has it is protected or
    // does not serve it. Unlike the setters, the loop clears every database that qualifies, not
    // just the first.
    RTS_RESULT result = ERR_PERMISSION_DENIED;
    for (INI_DATABASE *db : Databases()) {
        if (ini::FindHeader(Text(db), cut) == ini::npos) continue;
        any = true;
        if (IniCheckFilter(db, pszComponent) != ERR_OK || db->bWriteProtected) continue;
        result = IniRemoveAllKeys(db, pszComponent);
        if (result == ERR_OK) result = WriteBack(db);
    }
    return any ? result : ERR_NO_OBJECT;
}

RTS_I32 SettgNameMatches(const char *pszComponent, const char *pszKey, const char *pszSection, const char *pszKeyPattern)
{
    if (pszComponent == nullptr || pszKey == nullptr)
        return 0;
    if (pszSection != nullptr && !ini::SameSection(pszComponent, pszSection))
        return 0;
    // A null pattern matches every key, as a null section matches every component. The conditional
    // operator binds weaker than ||, so the whole test selects 1 or 0.
    return pszKeyPattern == nullptr || ini::MatchesPattern(ini::KeyName(pszKey), pszKeyPattern) ? 1 : 0;
}

} // extern "C"
