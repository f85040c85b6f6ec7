// The python3 controller fake on loopback (tests/peers/v3_controller_fake.py), started with a
// scenario, the test transport that hands every SendService3 to it (u32-framed) and device
// descriptions made of name/value pairs.
#pragma once

#include "PLCComBase3.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace v3test {

// Without the variable the path is relative, so the tests then have to run from the top of the
// source tree.
inline std::string SourceDir()
{
    const char *p = getenv("RTS_SOURCE_DIR");
    return p != nullptr ? p : ".";
}

/* A 32-character printable scramble key for the tests; controllers get theirs from the operator. */
inline const char *kTestScrambleKey = "Test-Scramble-Key-0123456789abcd";

/* The controller fake: a python3 process serving one connection. */
class FakeController {
public:
    // Starts the script with its output on a pipe, learns the port from its first line and
    // connects. On false, whatever was opened so far stays in the members and is released by
    // Finish.
    bool Start(const std::string &scenario)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        const std::string script = SourceDir() + "/tests/peers/v3_controller_fake.py";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            // Standard output is now the pipe, so the child needs neither original descriptor.
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", script.c_str(), scenario.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and the buffered output
            // the child inherited from the test process.
            _exit(127);
        }
        // The parent has to give up its write end, or ReadLine would never see the end of the
        // output when the script dies early.
        close(out[1]);
        out_ = out[0];
        if (pid_ < 0)
            return false;
        // Blocks until the fake has announced its port, so the connect below cannot come too soon.
        // "PORT 40123" gives 40123 from offset 5; a script that failed to start gives an empty
        // line and false.
        std::string line = ReadLine();
        if (line.rfind("PORT ", 0) != 0)
            return false;
        const int port = atoi(line.c_str() + 5);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        // A request goes out as two sends, length and body. Without this option the small second
        // one could wait for the acknowledgement of the first.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    /* Closes the connection and returns the fake's report line. */
    std::string Finish()
    {
        // Closing the socket comes first because it tells the fake that its one connection is
        // over; then the report is read, and the process is reaped last. Each member goes back to
        // -1, so a second call does nothing and returns an empty string.
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        std::string report;
        if (out_ >= 0) {
            report = ReadLine();
            close(out_);
            out_ = -1;
        }
        // The test for a positive value also keeps a failed fork out: waitpid with -1 would wait
        // for any child of the test process.
        if (pid_ > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        return report;
    }
    ~FakeController() { Finish(); }
    int Fd() const { return fd_; }

private:
    /* A line of the fake's output, read in blocks (a report holding large values is long). */
    std::string ReadLine()
    {
        size_t end, searched = 0;
        char b[65536];
        // Scanning resumes where the last block ended, so a long report is not searched again from
        // its start for every block.
        while ((end = pending_.find('\n', searched)) == std::string::npos) {
            searched = pending_.size();
            const ssize_t k = read(out_, b, sizeof(b));
            // At the end of the output or on a read error, the unfinished line is handed over as
            // it is and the buffer is left empty.
            if (k <= 0) {
                std::string s;
                s.swap(pending_);
                return s;
            }
            pending_.append(b, static_cast<size_t>(k));
        }
        std::string s = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return s;
    }
    // Bytes read but not yet returned. A block may reach past the newline, and the rest belongs to
    // the next ReadLine.
    std::string pending_;
    pid_t pid_ = -1;
    int out_ = -1;
    int fd_ = -1;
};

inline bool SendAll(int fd, const void *p, size_t n)
{
    const auto *b = static_cast<const RTS_UI8 *>(p);
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        b += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads exactly n bytes. A peer that closes early counts as failure, and p may then be partly
// filled.
inline bool RecvAll(int fd, void *p, size_t n)
{
    auto *b = static_cast<RTS_UI8 *>(p);
    while (n > 0) {
        ssize_t k = recv(fd, b, n, 0);
        if (k <= 0)
            return false;
        b += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

/* The transport of the tests: every request goes to the fake; the reply stays in this object's
   memory until the next exchange. */
class TestConnection : public CPLCComBase3 {
public:
    TestConnection(const PlcConfig *c, const PlcDeviceDesc *d, RTS_HANDLE hLogger, PF_PLCCOM3_QUERY pfQuery = nullptr,
                   void *pQueryUser = nullptr, PF_PLCCOM3_CREDENTIALS pfCredentials = nullptr, void *pCredentialsUser = nullptr,
                   PF_PLCCOM3_NEW_USER pfNewUser = nullptr, void *pNewUserUser = nullptr)
        : CPLCComBase3(c, d, pfQuery, pQueryUser, pfCredentials, pCredentialsUser, pfNewUser, pNewUserUser, hLogger)
    {
        m_pbyRequest = new RTS_UI8[m_ulBufferSize];
        // Only the waiting state is lifted. An error that the base constructor recorded stays, so
        // tests can still see it.
        if (m_iInitStatus == PLCCOMSTATUS_NOT_READY)
            m_iInitStatus = PLCCOMSTATUS_OK;
    }
    long SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy) override
    {
        threads.push_back(std::this_thread::get_id());
        // Counted before anything can fail, so attempts ended by lSendResult or a missing socket
        // are included.
        sent++;
        if (lSendResult != 0)
            return lSendResult;
        // Serves first as the request's length and then as the reply's, sent as four raw bytes in
        // the host's byte order.
        RTS_UI32 n = ulRequestSize;
        if (fd < 0 || !SendAll(fd, &n, 4) || !SendAll(fd, pbyRequest, n) || !RecvAll(fd, &n, 4))
            return PLCCOM_FAILED;
        reply.assign(n, 0);
        // The body is read before its size is compared with the caller's capacity, so an oversized
        // reply fails without leaving bytes in the stream for the next exchange.
        if (n == 0 || !RecvAll(fd, reply.data(), n) || n > pReply->ulLength)
            return PLCCOM_FAILED;
        // With bCopy the caller's memory is filled. Otherwise the caller is pointed at reply,
        // which the next exchange overwrites.
        if (bCopy)
            memcpy(pReply->pbyData, reply.data(), n);
        else
            pReply->pbyData = reply.data();
        pReply->ulLength = n;
        return PLCCOM_OK;
    }
    using CPLCComBase3::Symbols;
    using CPLCComBase3::m_bAddressGivenEmpty;
    using CPLCComBase3::m_bClientAddressResolution;
    using CPLCComBase3::m_deviceInfo;
    using CPLCComBase3::m_hEncTask;
    using CPLCComBase3::m_iInitStatus;
    using CPLCComBase3::m_PlcAddress;
    using CPLCComBase3::m_pwszNodeName;
    using CPLCComBase3::m_ulAddressType;
    using CPLCComBase3::m_ulNodesFound;
    using CPLCComBase3::m_ulResolveNameState;
    using CPLCComBase3::m_ulResolveTimeout;
    using CPLCComBase3::FindRecord;

    /* The fake's channel is open from the start. */
    long Open() override { return PLCCOM_OK; }
    // Leaves fd alone; the socket belongs to FakeController, which closes it in Finish.
    long Close() override { return PLCCOM_OK; }
    int fd = -1;
    // Any value other than 0 is returned by SendService3 in place of an exchange, which lets a
    // test simulate a broken transport.
    long lSendResult = 0;
    int sent = 0;
    std::vector<RTS_UI8> reply;
    std::vector<std::thread::id> threads;
};

/* A device description built from name/value pairs (integers when the value is all digits). */
class Device {
public:
    Device &Set(const std::string &name, const std::string &value)
    {
        params_.push_back({name, value});
        return *this;
    }
    // Values given here stay text even when they are all digits.
    Device &SetWide(const std::string &name, const std::string &value)
    {
        wide_.push_back({name, value});
        return *this;
    }
    // Rebuilds everything from the pairs. The result points into this object, so it holds only
    // until the next call or the end of the object.
    PlcDeviceDesc *Desc()
    {
        values_.clear();
        // Sized in full at once because raw_ keeps the addresses of the elements.
        values_.resize(params_.size() + wide_.size());
        names_.clear();
        for (auto &p : params_)
            names_.push_back(p.first);
        for (auto &p : wide_)
            names_.push_back(p.first);
        wtexts_.clear();
        // Each char becomes one wide character, which suits ASCII text only; the terminator is
        // added in the next loop.
        for (auto &p : wide_)
            wtexts_.emplace_back(p.second.begin(), p.second.end());
        for (auto &w : wtexts_)
            w.push_back(0);
        texts_.clear();
        for (auto &p : params_)
            texts_.push_back(p.second);
        raw_.clear();
        size_t i = 0;
        for (auto &p : params_) {
            // "1740" becomes an integer, while an empty value, "-5" or "3.5" stays a string.
            bool digits = !p.second.empty() && p.second.find_first_not_of("0123456789") == std::string::npos;
            if (digits) {
                values_[i].iType = PARAM_TYPE_INT;
                values_[i].v.i64 = atoll(p.second.c_str());
            } else {
                values_[i].iType = PARAM_TYPE_STRING;
                values_[i].v.psz = texts_[i].data();
            }
            i++;
        }
        // i runs on from the narrow parameters, matching the order in which names_ was filled.
        for (size_t k = 0; k < wide_.size(); k++, i++) {
            values_[i].iType = PARAM_TYPE_WSTRING;
            values_[i].v.pwsz = wtexts_[k].data();
        }
        // Comes last, when names_ and values_ have stopped growing; a later push_back could move
        // the strings and leave these pointers dangling.
        for (size_t k = 0; k < values_.size(); k++)
            raw_.push_back({k, names_[k].data(), &values_[k]});
        desc_ = {};
        desc_.ulNumParams = raw_.size();
        desc_.pParams = raw_.data();
        return &desc_;
    }

private:
    std::vector<std::pair<std::string, std::string>> params_, wide_;
    std::vector<std::string> names_, texts_;
    std::vector<std::vector<RTS_WCHAR>> wtexts_;
    std::vector<ParameterValue> values_;
    std::vector<DeviceParameter> raw_;
    PlcDeviceDesc desc_{};
};

} // namespace v3test
