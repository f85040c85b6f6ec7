// Fuzz target of the INI database and the settings store: every input is written as the
// configuration file of a fresh store, which is opened, read key by key in every type, changed
// (set in every type, key removed), reloaded and written back in an update bracket. All files stay
// in a private scratch directory: '/' and '\' in the input become '_', so the split files an input
// names are bare names beside the configuration file.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "CmpSettings.h"

namespace {

std::string g_dir;
PF_HOOK_FUNCTION g_hook = nullptr;

/* Empties the scratch directory (the files of the previous input). */
void Clean()
{
    DIR *d = opendir(".");
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names)
        if (unlink(n.c_str()) != 0)
            rmdir(n.c_str());
}

void RemoveDir()
{
    if (chdir(g_dir.c_str()) == 0)
        Clean();
    if (chdir("/") == 0)
        rmdir(g_dir.c_str());
}

/* Section and key names as a reader would guess them from the text: "[name]" and "name=". */
std::vector<std::pair<std::string, std::string>> Keys(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    size_t pos = 0;
    while (pos < text.size() && keys.size() < 64) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t open = line.find('[');
        size_t close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open) {
            section = line.substr(open + 1, close - open - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            keys.emplace_back(section, line.substr(0, eq));
    }
    return keys;
}

void ReadEveryType(const std::string &section, const std::string &key, RTS_I32 reload)
{
    RTS_I32 i = 0;
    SettgGetIntValue(section.c_str(), key.c_str(), &i, 7, reload);
    char buf[64];
    RTS_I32 len = sizeof(buf);
    SettgGetStringValue(section.c_str(), key.c_str(), buf, &len, "d", 0);
    len = 0;
    SettgGetStringValue(section.c_str(), key.c_str(), nullptr, &len, nullptr, 0);
    RTS_WCHAR wbuf[40];
    len = 40;
    static const RTS_WCHAR wdef[] = {'d', 0};
    SettgGetWStringValue(section.c_str(), key.c_str(), wbuf, &len, wdef, 0);
    len = 0;
    SettgGetWStringValue(section.c_str(), key.c_str(), nullptr, &len, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* in memory where there is a memory file system: every write-back syncs to the media */
    char shm[] = "/dev/shm/settingsfuzzXXXXXX";
    char tmp[] = "/tmp/settingsfuzzXXXXXX";
    char *dir = mkdtemp(shm);
    if (dir == nullptr)
        dir = mkdtemp(tmp);
    if (dir == nullptr || chdir(dir) != 0)
        abort();
    char *tmpl = dir;
    g_dir = tmpl;
    atexit(RemoveDir);
    COMPONENT_INIT_RECORD rec = {};
    if (CmpSettings__Entry(&rec) != ERR_OK)
        abort();
    g_hook = rec.pfHookFunction;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text)
        if (c == '/' || c == '\\')
            c = '_';
    Clean();
    if (FILE *f = fopen("Gateway.cfg", "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    /* A part of the input doubles as the template of a configuration that cannot be loaded. */
    if (FILE *f = fopen("Master.cfg", "wb")) {
        fwrite(text.data(), 1, text.size() / 2, f);
        fclose(f);
    }

    if (SettgSetDatabaseName("Gateway.cfg") == ERR_OK) {
        auto keys = Keys(text);
        for (auto &k : keys)
            ReadEveryType(k.first, k.second, 0);
        /* the plain Ini functions on the main database */
        RTS_RESULT r;
        INI_DATABASE *db = IniOpen("Gateway.cfg", 0, &r);
        if (db != nullptr)
            for (auto &k : keys) {
                char buf[64];
                RTS_I32 len = sizeof(buf);
                IniReadValue(db, k.first.c_str(), k.second.c_str(), buf, &len);
                char *raw = nullptr;
                IniReadValue2(db, k.first.c_str(), k.second.c_str(), &raw);
            }
        std::string section = keys.empty() ? "Fuzz" : keys[0].first;
        std::string key = keys.empty() ? "k" : keys[0].second;
        std::string value = text.substr(0, text.size() < 40 ? text.size() : 40);
        static const RTS_WCHAR wide[] = {'w', 0x20AC, '\\', 0};
        SettgSetIntValue(section.c_str(), key.c_str(), (RTS_I32)size, (RTS_I32)(size % 3 == 0 ? 16 : size % 3 == 1 ? 2 : 10));
        SettgSetStringValue(section.c_str(), "added", value.c_str(), (RTS_I32)value.size());
        SettgSetWStringValue(section.c_str(), "wide", wide, 3);
        SettgRemoveKey(section.c_str(), key.c_str());
        ReadEveryType(section, "added", 1);
        SettgBeginUpdate();
        SettgSetStringValue("Fuzz", key.c_str(), "bracketed", 9);
        SettgClearComponent(section.c_str());
        SettgEndUpdate();
        ReadEveryType("Fuzz", key, 1);
    }
    /* the same text held in memory only */
    RTS_RESULT r;
    INI_DATABASE *mem = IniOpen2("fuzz.ini", text.data(), (RTS_UI32)text.size(), &r);
    if (mem != nullptr) {
        for (auto &k : Keys(text)) {
            char buf[16];
            RTS_I32 len = sizeof(buf);
            IniReadValue(mem, k.first.c_str(), k.second.c_str(), buf, &len);
            IniRemoveKey(mem, k.first.c_str(), k.second.c_str());
        }
        IniDelete(mem);
    }
    g_hook(CH_EXIT_SYSTEM, 0, 0);
    while (SettgGetAccessCounter_(nullptr) > 0)
        SettgEndUpdate();
    return 0;
}
