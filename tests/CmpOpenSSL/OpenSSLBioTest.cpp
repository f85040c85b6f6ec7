// The component's three I/O methods as the library drives them: byte strings (reads, line reads,
// size queries, bounded writes, buffer mode), files (line ends, control answers, open modes and
// their errors, owning and not owning) and sockets (the socket-result answers, retry, close).
#include <gtest/gtest.h>

#include "OpenSSLBio.h"
#include "OpenSSLTestRuntime.h"
#include "SysFile.h"
#include "../support/TempDir.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Calls three BIO methods through OpenSSL's public API and compares return codes, buffer contents,
// retry flags and counts of open descriptors. One scenario brings the component up, runs the byte
// string, file, socket and PEM passes in that order and takes the component down, after which no
// method may be handed out any more. The byte string passes describe memory that the test owns and
// the BIO reads or fills in place, so both the buffer and its descriptor have to outlive their use
// by the BIO. Files and sockets check ownership by probing descriptors before and after the BIO is
// freed.
RtsByteString Wrap(void *p, RTS_UI32 capacity, RTS_UI32 used)
{
    RtsByteString bs = {};
    bs.pByData = static_cast<RTS_UI8 *>(p);
    bs.ui32MaxLen = capacity;
    bs.ui32Len = used;
    return bs;
}

void ByteStrings()
{
    char text[] = "line1\r\nline2\n\nline3";
    // The terminating zero is kept out, which leaves 19 bytes of data.
    RtsByteString in = Wrap(text, sizeof(text) - 1, sizeof(text) - 1);
    BIO *b = BIO_new_rtsbytestring();
    SCHECK(b != nullptr);
    SCHECK_EQ(BIO_set_rtsbytestrings(b, &in, nullptr), ERR_OK);
    char line[64];
    // A line takes its whole run of line-end characters with it, so "\r\n" and "\n\n" each stay
    // with the text before them. Size 4 leaves room for 3 characters and the zero, and the next
    // call carries on in the same line with "e2\n\n". Together 7 + 3 + 4 + 5 = 19 bytes, then 0.
    struct {
        int size;
        int answer;
        const char *text;
    } lines[] = {{64, 7, "line1\r\n"}, {4, 3, "lin"}, {64, 4, "e2\n\n"}, {64, 5, "line3"}, {64, 0, ""}};
    for (const auto &l : lines) {
        SCHECK_EQ(BIO_gets(b, line, l.size), l.answer);
        SCHECK(std::string(line) == l.text);
    }
    SCHECK_EQ(BIO_should_retry(b), 0); /* end of data, not a retry */

    /* Reads: in pieces, then the end; in buffer mode the end asks for a retry. */
    char abc[] = "abc";
    RtsByteString small = Wrap(abc, 3, 3);
    // Attaching another string starts reading at its first byte, although the previous one had
    // been read to its end.
    BIO_set_rtsbytestrings(b, &small, nullptr);
    char buf[8];
    SCHECK_EQ(BIO_read(b, buf, 2), 2);
    // Two of three bytes are gone, so a request for 8 gets the one that is left; a short read is
    // no error.
    SCHECK_EQ(BIO_read(b, buf, 8), 1);
    SCHECK_EQ(buf[0], 'c');
    SCHECK_EQ(BIO_read(b, buf, 8), 0);
    // The string is still the exhausted one, so the change from 0 to -1 comes from the mode alone.
    SCHECK_EQ(BIO_set_rtsbytestring_buffermode(b, 1), ERR_OK);
    SCHECK_EQ(BIO_read(b, buf, 8), -1);
    SCHECK(BIO_should_retry(b) && BIO_should_read(b));
    /* Nothing to read at all: retry, in either mode. */
    RtsByteString none = Wrap(abc, 3, 0);
    BIO_set_rtsbytestrings(b, &none, nullptr);
    SCHECK_EQ(BIO_read(b, buf, 8), -1);
    SCHECK(BIO_should_retry(b) && BIO_should_read(b));
    // With no string attached at all, a read answers -1 and not 0.
    BIO_set_rtsbytestrings(b, nullptr, nullptr);
    SCHECK_EQ(BIO_read(b, buf, 8), -1);

    /* A send string without a data area measures: nothing is stored, the used length grows. */
    RtsByteString measure = Wrap(nullptr, 0, 0);
    BIO_set_rtsbytestrings(b, nullptr, &measure);
    SCHECK_EQ(BIO_write(b, "12345", 5), 5);
    SCHECK_EQ(BIO_puts(b, "678"), 3);
    // 5 + 3 = 8: the terminating zero of the puts text is not counted, so the result can be used
    // directly as a buffer size.
    SCHECK_EQ(measure.ui32Len, 8u);
    SCHECK(measure.pByData == nullptr);

    /* Writes stop at the capacity and count their blocks. */
    char out[5] = {};
    RtsByteString send = Wrap(out, sizeof(out), 0);
    BIO_set_rtsbytestrings(b, nullptr, &send);
    BIO_get_rtsbytestring_blocks(b, 1);
    BIO_get_rtsbytestring_datatosend(b, 1);
    // A write that does not fit stores what it can and answers that count, here 5 of 6; on a full
    // string the answer is 0.
    SCHECK_EQ(BIO_write(b, "abcdef", 6), 5);
    SCHECK_EQ(BIO_write(b, "g", 1), 0);
    SCHECK_EQ(send.ui32Len, 5u);
    SCHECK_EQ(send.ui32MaxLen, 5u);
    SCHECK(memcmp(out, "abcde", 5) == 0);
    // Two writes were made but the count is 1, as the one that stored nothing adds no block.
    SCHECK_EQ(BIO_get_rtsbytestring_blocks(b, 1), 1u);
    SCHECK_EQ(BIO_get_rtsbytestring_datatosend(b, 1), 1u);
    /* The caller empties the string without moving the position: nothing is written outside it. */
    send.ui32Len = 0;
    // The position is still 5 and the capacity 5, which leaves no room whatever the used length
    // says.
    SCHECK_EQ(BIO_write(b, "xyz", 3), 0);

    // The order of the rows matters: the close flag is 1 at first, SET_CLOSE with 0 clears it, and
    // the last row reads it back as 0.
    struct {
        int cmd;
        long num;
        long answer;
    } ctrls[] = {{BIO_CTRL_GET_CLOSE, 0, 1}, {BIO_CTRL_PENDING, 0, 0}, {BIO_CTRL_FLUSH, 0, 1},
                 {BIO_CTRL_DUP, 0, 1},       {BIO_CTRL_EOF, 0, 0},     {BIO_CTRL_SET_CLOSE, 0, 0},
                 {BIO_CTRL_GET_CLOSE, 0, 0}};
    for (const auto &c : ctrls)
        SCHECK_EQ(BIO_ctrl(b, c.cmd, c.num, nullptr), c.answer);
    BIO_free(b);
}

// F_GETFD fails on a closed number and opens nothing itself, so probing does not disturb the
// count. Numbers from 1024 up are not seen; callers compare two counts and do not rely on the
// absolute value.
int OpenFds()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
}

void Files()
{
    TempDir dir("cmpopenssl_bio_");
    dir.Write("lines.pem", "A\r\nB\n\nC");
    const std::string path = dir.Path("lines.pem");
    // The baseline is taken after the directory and file are set up, so later differences come
    // from the BIOs.
    const int fds = OpenFds();
    BIO *b = BIO_new_sysfile(path.c_str(), AM_READ);
    SCHECK(b != nullptr);
    SCHECK_EQ(OpenFds(), fds + 1);
    char line[64];
    struct {
        int answer;
        const char *text;
    } lines[] = {{3, "A\r\n"}, {3, "B\n\n"}, {1, "C"}, {0, ""}};
    for (const auto &l : lines) {
        SCHECK_EQ(BIO_gets(b, line, sizeof(line)), l.answer);
        SCHECK(std::string(line) == l.text);
    }
    SCHECK_EQ(BIO_eof(b), 1);
    // 3 + 3 + 1 bytes have been consumed, the full length of the file.
    SCHECK_EQ(BIO_tell(b), 7);
    // Offset 3 is the 'B' after "A\r\n". Seek and reset answer 1 for success here, whereas
    // OpenSSL's own file BIO answers 0.
    SCHECK_EQ(BIO_seek(b, 3), 1);
    SCHECK_EQ(BIO_tell(b), 3);
    SCHECK_EQ(BIO_eof(b), 0);
    char buf[8] = {};
    SCHECK_EQ(BIO_read(b, buf, 2), 2);
    SCHECK(memcmp(buf, "B\n", 2) == 0);
    SCHECK_EQ(BIO_reset(b), 1);
    SCHECK_EQ(BIO_tell(b), 0);
    SCHECK_EQ(BIO_read(b, nullptr, 2), 0);
    SCHECK_EQ(BIO_read(b, buf, 0), 0);
    struct {
        int cmd;
        long answer;
    } ctrls[] = {{BIO_CTRL_GET_CLOSE, 1}, {BIO_CTRL_FLUSH, 1}, {BIO_CTRL_DUP, 1}, {BIO_CTRL_PENDING, 0}, {BIO_CTRL_INFO, 0}};
    for (const auto &c : ctrls)
        SCHECK_EQ(BIO_ctrl(b, c.cmd, 0, nullptr), c.answer);
    /* Not owning: freeing leaves the file open. */
    SCHECK_EQ(BIO_set_close(b, BIO_NOCLOSE), 1);
    // The handle has to be fetched before the free, as the BIO is gone afterwards. With
    // BIO_NOCLOSE it is then up to the test to close it, or the count would not return to the
    // baseline.
    RTS_HANDLE h = BIO_get_data(b);
    BIO_free(b);
    SCHECK_EQ(OpenFds(), fds + 1);
    SysFileClose(h);
    SCHECK_EQ(OpenFds(), fds);
    /* Owning: freeing closes it. */
    b = BIO_new_sysfile(path.c_str(), AM_READ);
    BIO_free(b);
    SCHECK_EQ(OpenFds(), fds);

    // A null path and a file that cannot be opened both give no BIO, so callers have to check for
    // null.
    SCHECK(BIO_new_sysfile(nullptr, AM_READ) == nullptr);
    SCHECK(BIO_new_sysfile(dir.Path("missing").c_str(), AM_READ) == nullptr);

    /* Set file name: the open bits choose the mode; without any the error names the mode. */
    struct {
        long bits;
        const char *before;
        // Null where the row makes no write.
        const char *written;
        const char *after;
        // Null where the row reads nothing.
        const char *firstLine;
    } modes[] = {
        {BIO_FP_WRITE, "old", "new", "new", nullptr},
        {BIO_FP_APPEND, "old", "+", "old+", nullptr},
        {BIO_FP_READ | BIO_FP_WRITE, "old\n", nullptr, "old\n", "old\n"},
        {BIO_FP_APPEND | BIO_FP_READ, "x\n", "y", "x\ny", "x\n"},
        {BIO_FP_READ, "r\n", nullptr, "r\n", "r\n"},
    };
    for (const auto &m : modes) {
        // Rewritten for each row, so no mode sees what the previous one left behind.
        dir.Write("mode.txt", m.before);
        BIO *f = BIO_new(OpenSSLBioMethod(OpenSSLBioKind::SysFile));
        SCHECK_EQ(BIO_ctrl(f, BIO_C_SET_FILENAME, BIO_CLOSE | m.bits, const_cast<char *>(dir.Path("mode.txt").c_str())), 1);
        // Reading comes before writing: the append row gets "x\n" from the start of the file and
        // its "y" still lands at the end, giving "x\ny".
        if (m.firstLine != nullptr) {
            SCHECK_EQ(BIO_gets(f, line, sizeof(line)), static_cast<int>(strlen(m.firstLine)));
            SCHECK(std::string(line) == m.firstLine);
        }
        if (m.written != nullptr)
            SCHECK_EQ(BIO_puts(f, m.written), static_cast<int>(strlen(m.written)));
        // BIO_CLOSE makes the free close the file, so it is compared after it was closed.
        BIO_free(f);
        SCHECK(dir.Read("mode.txt") == m.after);
    }
    BIO *f = BIO_new(OpenSSLBioMethod(OpenSSLBioKind::SysFile));
    // The error queue belongs to the thread and keeps older entries; it is emptied so that the
    // entry peeked at comes from the next call.
    ERR_clear_error();
    SCHECK_EQ(BIO_ctrl(f, BIO_C_SET_FILENAME, BIO_CLOSE, const_cast<char *>(path.c_str())), 0);
    const char *func = nullptr;
    unsigned long e = ERR_peek_last_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    SCHECK_EQ(ERR_GET_LIB(e), ERR_LIB_BIO);
    SCHECK_EQ(ERR_GET_REASON(e), BIO_R_BAD_FOPEN_MODE);
    SCHECK(func != nullptr && std::string(func) == "sysfile_ctrl");
    ERR_clear_error();
    const std::string missing = dir.Path("missing.pem");
    SCHECK_EQ(BIO_ctrl(f, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char *>(missing.c_str())), 0);
    const char *data = nullptr;
    e = ERR_peek_last_error_all(nullptr, nullptr, nullptr, &data, nullptr);
    SCHECK_EQ(ERR_GET_LIB(e), ERR_LIB_BIO);
    // The data text quotes the path and the open mode, which is 0 for plain reading.
    SCHECK(data != nullptr && std::string(data) == "CAL_SysFileOpen('" + missing + "','0')");
    ERR_clear_error();
    BIO_free(f);
    SCHECK_EQ(OpenFds(), fds);
}

void Sockets()
{
    // Three groups: the first row answers -1 and asks for a retry, the second answers 0 as a
    // closed peer does, the third answers -1 with no retry. 512 and 530 lie just outside the range
    // of the listed codes and pin its ends.
    struct {
        RTS_RESULT result;
        int answer;
        bool retryWrite;
    } table[] = {
        {517, -1, true}, {518, -1, true}, {522, -1, true}, {525, -1, true}, {526, -1, true}, {528, -1, true},
        {513, 0, false}, {514, 0, false}, {521, 0, false}, {527, 0, false}, {529, 0, false},
        {512, -1, false}, {530, -1, false}, {1, -1, false},
    };
    BIO *probe = BIO_new(OpenSSLBioMethod(OpenSSLBioKind::SysSocket));
    // The probe never gets a socket, so freeing it must not try to close one.
    BIO_set_shutdown(probe, 0);
    for (const auto &t : table) {
        // Retry flags stay on a BIO until they are cleared; a row without retry must not inherit
        // them from the row before.
        BIO_clear_retry_flags(probe);
        SCHECK_EQ(OpenSSLBioSocketAnswer(probe, t.result), t.answer);
        SCHECK_EQ(BIO_should_retry(probe) != 0 && BIO_should_write(probe) != 0, t.retryWrite);
    }
    BIO_free(probe);

    int sv[2];
    SCHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Without this the first read, with nothing sent yet, would hang the test.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    BIO *b = BIO_new_syssocket(reinterpret_cast<RTS_HANDLE>(static_cast<intptr_t>(sv[0])));
    SCHECK(b != nullptr);
    char buf[8];
    SCHECK_EQ(BIO_read(b, buf, sizeof(buf)), -1); /* would block */
    // The flag raised is the write one even though the call was a read, as in the retry rows of
    // the table above.
    SCHECK(BIO_should_retry(b) && BIO_should_write(b));
    SCHECK_EQ(BIO_write(b, "hi", 2), 2);
    SCHECK_EQ(read(sv[1], buf, sizeof(buf)), 2);
    SCHECK_EQ(write(sv[1], "xyz", 3), 3);
    SCHECK_EQ(BIO_read(b, buf, sizeof(buf)), 3);
    // The flag from the blocked read does not survive a transfer that succeeded.
    SCHECK_EQ(BIO_should_retry(b), 0);
    struct {
        int cmd;
        long answer;
    } ctrls[] = {{BIO_CTRL_GET_CLOSE, 1}, {BIO_CTRL_PENDING, 0}, {BIO_CTRL_FLUSH, 1}, {BIO_CTRL_DUP, 1}, {BIO_CTRL_EOF, 0}};
    for (const auto &c : ctrls)
        SCHECK_EQ(BIO_ctrl(b, c.cmd, 0, nullptr), c.answer);
    close(sv[1]);
    SCHECK_EQ(BIO_read(b, buf, sizeof(buf)), 0); /* the peer closed */
    SCHECK_EQ(BIO_read(b, nullptr, 4), 0);
    BIO_free(b); /* owning: closes the socket */
    SCHECK_EQ(fcntl(sv[0], F_GETFD), -1);

    SCHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    b = BIO_new_syssocket(reinterpret_cast<RTS_HANDLE>(static_cast<intptr_t>(sv[0])));
    // Ownership stays with the test, which therefore closes both ends itself.
    SCHECK_EQ(BIO_set_close(b, BIO_NOCLOSE), 1);
    BIO_free(b);
    SCHECK(fcntl(sv[0], F_GETFD) != -1);
    close(sv[0]);
    close(sv[1]);
}

/* The library itself writes a key into a byte string (first measuring its size) and reads it
   back, from the byte string and from a file whose lines end in CR LF. */
void LibraryRoundTrip()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    SCHECK(key != nullptr);
    RtsByteString measure = Wrap(nullptr, 0, 0);
    BIO *b = BIO_new_rtsbytestring();
    BIO_set_rtsbytestrings(b, nullptr, &measure);
    SCHECK_EQ(PEM_write_bio_PUBKEY(b, key), 1);
    BIO_free(b);
    // A P-256 public key is 91 bytes of DER, or 124 base64 characters, before the header and
    // footer lines are added.
    SCHECK(measure.ui32Len > 100u);
    std::vector<char> area(measure.ui32Len);
    // The capacity is exactly the measured size, so the second write succeeds only if measuring
    // and storing count alike.
    RtsByteString pem = Wrap(area.data(), static_cast<RTS_UI32>(area.size()), 0);
    b = BIO_new_rtsbytestring();
    BIO_set_rtsbytestrings(b, nullptr, &pem);
    SCHECK_EQ(PEM_write_bio_PUBKEY(b, key), 1);
    BIO_free(b);
    SCHECK_EQ(pem.ui32Len, measure.ui32Len);

    b = BIO_new_rtsbytestring();
    // The string just written serves as input; its used length, set by the write, marks the end of
    // the data.
    BIO_set_rtsbytestrings(b, &pem, nullptr);
    EVP_PKEY *back = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SCHECK(back != nullptr && EVP_PKEY_eq(key, back) == 1);
    EVP_PKEY_free(back);

    std::string crlf;
    // The area has no terminating zero, so the string is built from its range.
    for (char c : std::string(area.begin(), area.end()))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    TempDir dir("cmpopenssl_pem_");
    dir.Write("key.pem", crlf);
    b = BIO_new_sysfile(dir.Path("key.pem").c_str(), AM_READ);
    back = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SCHECK(back != nullptr && EVP_PKEY_eq(key, back) == 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(key);
}

SCENARIO(IoMethods)
{
    StartRuntime();
    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    ByteStrings();
    Files();
    Sockets();
    LibraryRoundTrip();
    SCHECK_EQ(TakeDown(), ERR_OK);
    // Leaks are found in log lines written when a pool is deleted, so this check has to follow
    // TakeDown.
    SCHECK_EQ(PoolLeaks(), 0);
    SCHECK(OpenSSLBioMethod(OpenSSLBioKind::ByteString) == nullptr);
    SCENARIO_END();
}

TEST(CmpOpenSSLBio, ByteStringsFilesAndSockets)
{
    ScenarioOutcome o = RunScenario("IoMethods");
    EXPECT_EQ(o.status, 0) << o.output;
}

} // namespace
