// A temporary working folder of a benchmark's own: made under /tmp and entered at construction,
// left and removed with everything in it at destruction, so that files the components write into
// their working directory (certificate stores, settings) never land where the benchmark was started.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

class BenchTempDir {
public:
    explicit BenchTempDir(const char *pszPrefix)
    {
        std::error_code ec;
        m_old = std::filesystem::current_path(ec);
        std::string tmpl = std::string("/tmp/") + pszPrefix + "XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return;
        m_dir = tmpl;
        if (chdir(m_dir.c_str()) != 0) {
            std::filesystem::remove_all(m_dir, ec);
            m_dir.clear();
        }
    }
    ~BenchTempDir()
    {
        if (m_dir.empty())
            return;
        std::error_code ec;
        std::filesystem::current_path(m_old, ec);
        std::filesystem::remove_all(m_dir, ec);
    }
    BenchTempDir(const BenchTempDir &) = delete;
    BenchTempDir &operator=(const BenchTempDir &) = delete;

    /* False when the folder could not be made or entered. */
    bool Ok() const { return !m_dir.empty(); }
    const std::string &Path() const { return m_dir; }

private:
    std::filesystem::path m_old;
    std::string m_dir;
};
