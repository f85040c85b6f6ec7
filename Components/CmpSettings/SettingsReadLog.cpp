// The record of the keys the components read: with RTS_SETTINGS_READ_LOG naming a file in the
// environment, each section and key read for the first time adds one line "section<TAB>key" to it,
// so a test can hold every key the process reads against the online write guards.
#include "SettingsInternal.h"

#include <stdio.h>
#include <stdlib.h>

#include <set>

namespace settings {

void NoteRead(const char *pszComponent, const char *pszKey)
{
    static const char *const s_pszPath = getenv("RTS_SETTINGS_READ_LOG");
    if (s_pszPath == nullptr || s_pszPath[0] == 0 || pszComponent == nullptr || pszKey == nullptr)
        return;
    static std::mutex s_lock;
    static std::set<std::string> s_seen;
    std::lock_guard<std::mutex> guard(s_lock);
    std::string line = std::string(pszComponent) + "\t" + pszKey;
    if (!s_seen.insert(line).second)
        return;
    if (FILE *f = fopen(s_pszPath, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

} // namespace settings
