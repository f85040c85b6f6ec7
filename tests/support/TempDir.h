// A temporary directory of one test: made under /tmp with a unique name, removed with everything in
// it when the object goes; and the few file helpers the tests use on it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

class TempDir {
public:
    /* The directory is "/tmp/<prefix>XXXXXX"; Dir() is empty when it could not be made. */
    explicit TempDir(const std::string &prefix = "rtstest")
    {
        std::string tmpl = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            dir_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Dir() const { return dir_; }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    void Write(const std::string &name, const std::string &text, mode_t mode = 0644) const
    {
        std::string p = Path(name);
        std::ofstream(p, std::ios::binary) << text;
        chmod(p.c_str(), mode);
    }

    std::string Read(const std::string &name) const
    {
        std::ifstream f(Path(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    bool Exists(const std::string &name) const { return access(Path(name).c_str(), F_OK) == 0; }

private:
    std::string dir_;
};
