// What reading an XML symbol configuration may build per byte of the file: documents built to cost
// much (deep nesting, many names, many attributes, one long item) are refused with the bound named;
// bare variables, long text and programs read in pieces load as before.
#include <gtest/gtest.h>

#include "../support/KelvorinthEnv.h"
#include "../support/TempDir.h"
#include "XmlSymbolParser.h"

#include <stdio.h>

#include <string>

namespace {

// Builds documents of about kBytes each, writes them to a temporary directory and parses them with
// a fresh parser. The first test compares what the parser charged with what the file's size
// allows, and expects either a refusal naming the bound or a complete load. The second checks
// names, offsets and addresses of many variables one by one. In both, what Parse hands out is
// released through the parser that made it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

/* Documents of about this size: the budget's slack is a third of it. */
constexpr size_t kBytes = 3u << 20;

// Leaves NodeList open for the builders to fill; kTail closes it. T_INT is declared here so that
// the variables have a type to refer to.
const std::string kHead = "<?xml version=\"1.0\"?><Symbolconfiguration><TypeList>"
                          "<TypeSimple name=\"T_INT\" iecname=\"INT\" size=\"2\"/></TypeList><NodeList>";
const std::string kTail = "</NodeList></Symbolconfiguration>\n";
const std::string kBare = "<Node name=\"v\" type=\"T_INT\" access=\"Read\"/>";

// Nests variables as deeply as the size permits: an opening and a closing tag take 49 bytes
// together, which makes 64198 levels.
std::string Deep()
{
    const std::string open = "<Node name=\"n\" type=\"T_INT\" access=\"Read\">", close = "</Node>";
    std::string text = kHead;
    const size_t n = kBytes / (open.size() + close.size());
    for (size_t i = 0; i < n; i++)
        text += open;
    for (size_t i = 0; i < n; i++)
        text += close;
    return text + kTail;
}

// Each element takes 11 bytes and has a name of its own, so nearly 286000 different names come
// together.
std::string WideNames()
{
    std::string text = kHead;
    char item[24];
    // snprintf fills the buffer and supplies the length while the arguments are evaluated, so
    // append copies finished text.
    for (size_t i = 0; text.size() < kBytes; i++)
        text.append(item, static_cast<size_t>(snprintf(item, sizeof(item), "<e%07zu/>", i)));
    return text + kTail;
}

std::string ManyAttributeNames()
{
    std::string text = kHead;
    char att[24];
    // The index is advanced by the inner loop and runs on from one variable to the next, so no
    // attribute name occurs twice in the document.
    for (size_t i = 0; text.size() < kBytes;) {
        text += "<Node name=\"v" + std::to_string(i) + "\" type=\"T_INT\" access=\"Read\"";
        for (int a = 0; a < 50; a++, i++)
            text.append(att, static_cast<size_t>(snprintf(att, sizeof(att), " a%zu=\"\"", i)));
        text += "/>";
    }
    return text + kTail;
}

std::string Repeated(const std::string &node, size_t n)
{
    std::string text = kHead;
    for (size_t i = 0; i < n; i++)
        text += node;
    return text + kTail;
}

} // namespace

TEST(XmlSymbolCost, DocumentsBuiltToCostMuchAreRefusedWithTheBoundNamed)
{
    // The number of variables that fit: 43 bytes each make 73156.
    const size_t bare = kBytes / kBare.size();
    // A null bound marks a document that must load. The last two rows are as long as the refused
    // ones, which shows that size alone is no reason to refuse.
    const struct {
        const char *what;
        std::string text;
        const char *bound; /* nullptr: loads */
    } cases[] = {
        {"variables each inside the one before", Deep(), "XMLSYM_OWNED_PER_FILE_BYTE"},
        {"elements of a name each, side by side", WideNames(), "XMLSYM_OWNED_PER_FILE_BYTE"},
        {"variables of many attribute names", ManyAttributeNames(), "XMLSYM_OWNED_PER_FILE_BYTE"},
        {"a name as long as the file", kHead + "<Node name=\"" + std::string(kBytes, 'x') + "\" type=\"T_INT\" access=\"Read\"/>" + kTail,
         "XMLSYM_ITEM_BYTES_MAX"},
        {"a comment as long as the file", kHead + "<!--" + std::string(kBytes, 'c') + "-->" + kBare + kTail, "XMLSYM_ITEM_BYTES_MAX"},
        {"bare variables", Repeated(kBare, bare), nullptr},
        {"text as long as the file between variables", kHead + kBare + std::string(kBytes, ' ') + kBare + kTail, nullptr},
    };
    TempDir tmp("xmlcost");
    for (const auto &c : cases) {
        tmp.Write("doc.xml", c.text);
        CXmlSymbolParser p(tmp.Path("doc.xml").c_str(), 0, 0, 0);
        SymbolEntry *syms = nullptr;
        PlcTypeDesc *types = nullptr;
        RTS_UI64 n = 0, nt = 0, total = 0;
        char **addrs = nullptr;
        const long code = p.Parse(&syms, &n, &types, &nt, nullptr, nullptr, &addrs, &total);
        // The allowance follows from the size of the whole file, head and tail included, plus a
        // fixed slack.
        EXPECT_EQ(p.Allowed(), XMLSYM_OWNED_PER_FILE_BYTE * c.text.size() + XMLSYM_OWNED_SLACK) << c.what;
        EXPECT_LE(p.Charged(), p.Allowed()) << c.what;
        if (c.bound != nullptr) {
            EXPECT_EQ(code, -512) << c.what;
            /* Refused once the budget ran out, not before. */
            if (std::string(c.bound) == "XMLSYM_OWNED_PER_FILE_BYTE") {
                // The charge must come within 64 KiB of the allowance. The documents with one long
                // item are left out, since another bound stops them.
                EXPECT_GT(p.Charged(), p.Allowed() - 64 * 1024) << c.what;
            }
            // A refusal hands out nothing: variables read before the limit was hit must not show
            // up as a partial result.
            EXPECT_EQ(n, 0u) << c.what;
            EXPECT_EQ(syms, nullptr) << c.what;
            EXPECT_NE(std::string(p.LastError()).find(c.bound), std::string::npos) << c.what << ": " << p.LastError();
            // rfind at position 0 tests for a prefix: the message begins with the file's name,
            // without its directory.
            EXPECT_EQ(std::string(p.LastError()).rfind("doc.xml ", 0), 0u) << p.LastError();
        } else {
            ASSERT_EQ(code, 0) << c.what << ": " << p.LastError();
            // The document that is mostly blanks has just two variables, one on each side of the
            // text.
            EXPECT_EQ(n, c.what == std::string("bare variables") ? bare : 2u) << c.what;
            EXPECT_STREQ(p.LastError(), "") << c.what;
        }
        p.FreeTypeList();
        p.FreeNodeList();
    }
}

TEST(XmlSymbolCost, VariablesAcrossThePiecesOfTheReadingKeepTheirNamesAndPlaces)
{
    /* Names of every length from 1 to 97 characters move each variable's end across the 64 KiB
       pieces the file is handed on in; every one is read whole. */
    std::string text = kHead;
    const size_t count = 20000;
    // Everything about a variable follows from its index, so it can be checked from its name
    // alone. Index 98 gives "aa98", as 1 + 98 % 97 = 2, with offset 196 and address "%IW98".
    for (size_t i = 0; i < count; i++)
        text += "<Node name=\"" + std::string(1 + i % 97, 'a') + std::to_string(i) + "\" type=\"T_INT\" access=\"Read\" "
                "area=\"1\" offset=\"" + std::to_string(2 * i) + "\" directaddress=\"%IW" + std::to_string(i) + "\"/>\n";
    text += kTail;
    TempDir tmp("xmlpieces");
    tmp.Write("doc.xml", text);
    CXmlSymbolParser p(tmp.Path("doc.xml").c_str(), 1, 0, 0);
    SymbolEntry *syms = nullptr;
    PlcTypeDesc *types = nullptr;
    RTS_UI64 n = 0, nt = 0;
    char **addrs = nullptr;
    ASSERT_EQ(p.Parse(&syms, &n, &types, &nt, nullptr, nullptr, &addrs, nullptr), 0) << p.LastError();
    ASSERT_EQ(n, count);
    size_t seen = 0;
    for (RTS_UI64 k = 0; k < n; k++) {
        const std::string name = syms[k].pszName;
        // The letters end at the first digit, so this position is also their number, and the rest
        // of the name is the index. The check therefore does not depend on the order of the
        // entries.
        const size_t digits = name.find_first_not_of('a');
        ASSERT_NE(digits, std::string::npos) << name;
        const size_t i = std::stoul(name.substr(digits));
        EXPECT_EQ(digits, 1 + i % 97) << name;
        EXPECT_EQ(syms[k].ulOffset, 2 * i) << name;
        EXPECT_EQ(syms[k].usArea, 1u) << name;
        // Addresses run parallel to the symbols. A null one must stop the test here, before a
        // string is built from it.
        ASSERT_NE(addrs[k], nullptr) << name;
        EXPECT_EQ(std::string(addrs[k]), "%IW" + std::to_string(i)) << name;
        seen++;
    }
    EXPECT_EQ(seen, count);
    // Released only after the loop, which still reads the names and addresses.
    p.FreeTypeList();
    p.FreeNodeList();
}
