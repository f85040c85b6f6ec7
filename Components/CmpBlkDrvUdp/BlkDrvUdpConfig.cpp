// Settings of the UDP block driver, its configured interface entries, log helper and the link
// address arithmetic (host bits of a mask, link address of a node).
#include "BlkDrvUdpInternal.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "SysMem.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Turns the numbered "itf.N" settings into the tables of the UDP driver and computes its link
// addresses. UdpReadSettings has to run first, since it sets the slot count by which
// UdpAllocateAndReadEntries sizes its memory. The latter probes which entries exist, reads each
// through ReadEntry and puts it either into the slots or into the list of excluded adapters. Both
// tables hang off g_udp, as do the settings, and UdpFreeTables drops them. Addresses and masks are
// kept in host byte order here.
UDP_DRIVER g_udp;

void UdpLog(RTS_UI32 ulClass, RTS_RESULT errorId, RTS_UI32 infoId, const char *pszFormat, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(text, sizeof(text), pszFormat, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign from a configured value is not taken
    // as a format. Text beyond 511 characters is cut off.
    LogAdd(nullptr, CMPID_CmpBlkDrvUdp, ulClass, errorId, infoId, "%s", text);
}

// Returns the caller's buffer so that the call can stand directly in an argument list; 16 bytes
// hold the longest address.
const char *UdpIpText(RTS_UI32 ulHostOrder, char *pszBuf, RTS_I32 iSize)
{
    snprintf(pszBuf, static_cast<size_t>(iSize), "%u.%u.%u.%u", (ulHostOrder >> 24) & 0xFF, (ulHostOrder >> 16) & 0xFF,
             (ulHostOrder >> 8) & 0xFF, ulHostOrder & 0xFF);
    return pszBuf;
}

// Counts the one bits from the bottom: 0x000000FF gives 8 and is valid, 0x0000FF0F gives 4 and is
// invalid. A full mask gives 32 and is recognised before the shift, which would be undefined for
// 32.
RTS_UI32 UdpHostBits(RTS_UI32 ulHostMask, bool *pbValid)
{
    RTS_UI32 bits = 0;
    while (bits < 32 && (ulHostMask & (1u << bits)) != 0)
        bits++;
    /* Any one bit above the first zero bit makes the mask invalid. */
    *pbValid = bits == 32 || (ulHostMask >> bits) == 0;
    return bits;
}

NETWORK_ADDRESS UdpLinkAddress(RTS_UI32 ulIp, RTS_UI32 ulHostMask, RTS_UI32 ulHostBits, RTS_UI32 ulPortIndex)
{
    NETWORK_ADDRESS a = {};
    // Host bits plus two, rounded up to whole bytes: 8 bits need 2 bytes, 32 bits need 5.
    a.nLength = (ulHostBits + 9) / 8;
    // Needs 64 bits, because with 32 host bits the port index lands in bits 32 and 33.
    RTS_UI64 v = (static_cast<RTS_UI64>(ulPortIndex & 3) << ulHostBits) | (ulIp & ulHostMask);
    for (RTS_UI32 i = 0; i < a.nLength; i++)
        a.address[a.nLength - 1 - i] = static_cast<RTS_UI8>(v >> (8 * i));
    return a;
}

namespace {

// Builds names such as "itf.2.ipaddress". The next call with the same buffer overwrites the
// result.
const char *Key(char *buf, size_t size, int n, const char *name)
{
    CMUtlsnprintf(buf, size, "%s.%d.%s", "itf", n, name);
    return buf;
}

// Writes the output only on success, so a value preset by the caller survives empty or malformed
// text.
bool ParseIp(const char *psz, RTS_UI32 *pulHost)
{
    RTS_UI32 net = 0;
    if (psz[0] == 0 || SysSockInetAddr(psz, &net) != ERR_OK)
        return false;
    *pulHost = SysSockNtohl(net);
    return true;
}

// An entry counts as present when one of its three identifying keys can be read. The values are
// dropped here; ReadEntry judges them later.
bool EntryPresent(int n)
{
    char key[64], buf[300];
    RTS_WCHAR wbuf[BLKDRVUDP_NAME_UNITS];
    RTS_WCHAR empty[1] = {0};
    RTS_I32 len = BLKDRVUDP_NAME_UNITS;
    if (SettgGetWStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "AdapterNameUnicode"), wbuf, &len, empty, 0) == ERR_OK)
        return true;
    // The length is passed by address and may come back changed, so it is set again before each
    // read. The wide-string read above counts units, this one bytes.
    len = sizeof(buf);
    if (SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "AdapterName"), buf, &len, "", 0) == ERR_OK)
        return true;
    len = sizeof(buf);
    return SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "ipaddress"), buf, &len, "", 0) == ERR_OK;
}

/* Reads entry n into *pSlot's configuration fields; false (logged) when it is invalid. */
bool ReadEntry(int n, UDP_SLOT *pSlot, bool *pbDoNotUse)
{
    char key[64], buf[300];
    RTS_I32 len = BLKDRVUDP_NAME_UNITS;
    memset(pSlot, 0, sizeof(*pSlot));
    // Mask and port index need markers of their own for "not configured", since port index 0 is a
    // valid choice.
    pSlot->ulCfgMask = BLKDRVUDP_NO_MASK;
    pSlot->iCfgPortIndex = -1;
    bool valid = false;
    RTS_WCHAR empty[1] = {0};
    if (SettgGetWStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "AdapterNameUnicode"), pSlot->wszCfgAdapter, &len,
                             empty, 0) == ERR_OK) {
        pSlot->wszCfgAdapter[BLKDRVUDP_NAME_UNITS - 1] = 0;
        valid = pSlot->wszCfgAdapter[0] != 0;
    } else if (len = sizeof(buf), SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "AdapterName"), buf, &len, "", 0) == ERR_OK) {
        CMUtlStrToW(buf, pSlot->wszCfgAdapter, BLKDRVUDP_NAME_UNITS);
        valid = pSlot->wszCfgAdapter[0] != 0;
    } else {
        len = sizeof(buf);
        SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "ipaddress"), buf, &len, "", 0);
        valid = ParseIp(buf, &pSlot->ulCfgAddr);
    }
    if (!valid) {
        UdpLog(LOG_ERROR, ERR_FAILED, 2, "Invalid IP address or adapter name in configuration of interface <interface>%d</interface>", n);
        return false;
    }
    /* An adapter named by name may carry an address as well. */
    if (pSlot->wszCfgAdapter[0] != 0) {
        len = sizeof(buf);
        // An address that cannot be parsed leaves ulCfgAddr at 0, which means none; the adapter
        // name alone keeps the entry valid.
        if (SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "ipaddress"), buf, &len, "", 0) == ERR_OK)
            ParseIp(buf, &pSlot->ulCfgAddr);
    }
    len = sizeof(buf);
    if (SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "networkmask"), buf, &len, "", 0) == ERR_OK) {
        RTS_UI32 m = 0;
        // A bad mask is only logged: the entry stays usable and keeps the "no mask" marker.
        if (ParseIp(buf, &m))
            pSlot->ulCfgMask = m;
        else
            UdpLog(LOG_ERROR, ERR_FAILED, 4, "Invalid network mask <subnetmask>%s</subnetmask> in configuration of interface <interface>%d</interface>",
                   buf, n);
    }
    RTS_I32 v = 0;
    SettgGetIntValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "DoNotUse"), &v, 0, 0);
    *pbDoNotUse = v != 0;
    // Limits the name to 19 characters and a terminator, although the field itself is longer.
    len = 20;
    SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "name"), pSlot->szCfgName, &len, "", 0);
    pSlot->szCfgName[19] = 0;
    if (SettgGetIntValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "portindex"), &v, -1, 0) == ERR_OK) {
        // The link address has only two bits for the index; 5 would silently become 1 there. A
        // value out of range is therefore logged and treated as not configured.
        if (v < 0 || v > 3) {
            UdpLog(LOG_ERROR, ERR_FAILED, 5, "Invalid port index <index>%d</index> in configuration file", static_cast<int>(v));
            v = -1;
        }
        pSlot->iCfgPortIndex = v;
    }
    len = sizeof(buf);
    if (SettgGetStringValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "PPPRemoteAddress"), buf, &len, "", 0) == ERR_OK &&
        ParseIp(buf, &pSlot->ulRemoteAddr)) {
        char ip[20];
        UdpLog(LOG_INFO, 0, 9, "PPP remote address set to: <ipaddress>%s</ipaddress>", UdpIpText(pSlot->ulRemoteAddr, ip, sizeof(ip)));
    }
    return true;
}

} // namespace

void UdpReadSettings(void)
{
    const char *c = BLKDRVUDP_COMPONENT_NAME;
    SettgGetIntValue(c, "UdpSysSocketUpdateCycleTime", &g_udp.iUpdateCycleS, BLKDRVUDP_UPDATE_CYCLE_DEFAULT_S, 0);
    SettgGetIntValue(c, "SortAdaptersAtStartup", &g_udp.iSortAtStartup, 0, 0);
    RTS_I32 n = BLKDRVUDP_DEFAULT_INTERFACES;
    if (SettgGetIntValue(c, "MaxInterfaces", &n, BLKDRVUDP_DEFAULT_INTERFACES, 0) == ERR_OK) {
        // Clamps a configured count to 0..BLKDRVUDP_MAX_SLOTS. With 0, UdpAllocateAndReadEntries
        // returns success without any tables.
        n = n < 0 ? 0 : (n > BLKDRVUDP_MAX_SLOTS ? BLKDRVUDP_MAX_SLOTS : n);
        UdpLog(LOG_INFO, 0, 12, "Number of interfaces is set to <numitfs>%d</numitfs>", static_cast<int>(n));
    }
    g_udp.nSlots = n;
    SettgGetIntValue(c, "SendGlobalBroadcast", &g_udp.iSendGlobalBroadcast, 0, 0);
    SettgGetIntValue(c, "DefaultPortIndex", &g_udp.iDefaultPortIndex, 0, 0);
    if (g_udp.iDefaultPortIndex < 0)
        g_udp.iDefaultPortIndex = 0;
    if (g_udp.iDefaultPortIndex > 3)
        g_udp.iDefaultPortIndex = 3;
    SettgGetIntValue(c, "BindOption", &g_udp.iBindOption, 2, 0);
    SettgGetIntValue(c, "SortOption", &g_udp.iSortOption, 0, 0);
}

// Goes over the entries three times: to find the highest index, to count the excluded ones, and to
// read them into tables that then have their final size.
RTS_RESULT UdpAllocateAndReadEntries(void)
{
    if (g_udp.nSlots <= 0)
        return ERR_OK;
    /* Probe every index below the slot count, and beyond it while the previous one held an entry. */
    int highest = -1;
    // With 2 slots and entries 0 to 3, the probing runs on to index 4 and finds all four. With
    // entries 0 and 3 it stops after index 1, so entry 3 stays unknown.
    for (int n = 0; n < g_udp.nSlots || highest == n - 1; n++)
        if (EntryPresent(n))
            highest = n;
    int nExcluded = 0;
    for (int n = 0; n <= highest; n++) {
        char key[64];
        RTS_I32 v = 0;
        // Counts before validity is checked, so the number is an upper limit for the table;
        // ReadEntry may still reject some of them.
        if (EntryPresent(n) && SettgGetIntValue(BLKDRVUDP_COMPONENT_NAME, Key(key, sizeof(key), n, "DoNotUse"), &v, 0, 0) == ERR_OK && v != 0)
            nExcluded++;
    }
    RTS_RESULT r = ERR_OK;
    g_udp.pSlots = static_cast<UDP_SLOT *>(SysMemAllocData(BLKDRVUDP_COMPONENT_NAME, sizeof(UDP_SLOT) * g_udp.nSlots, &r));
    if (g_udp.pSlots == nullptr)
        return ERR_NOMEMORY;
    if (nExcluded > 0) {
        g_udp.pExcluded = static_cast<UDP_EXCLUDED *>(SysMemAllocData(BLKDRVUDP_COMPONENT_NAME, sizeof(UDP_EXCLUDED) * nExcluded, &r));
        if (g_udp.pExcluded == nullptr) {
            // Gives back the slot table that was already allocated, leaving no half-built state.
            UdpFreeTables();
            return ERR_NOMEMORY;
        }
    }
    // Slots beyond the configured ones need the markers too, because a later adapter may use them
    // without an entry of its own.
    for (int i = 0; i < g_udp.nSlots; i++) {
        g_udp.pSlots[i].ulCfgMask = BLKDRVUDP_NO_MASK;
        g_udp.pSlots[i].iCfgPortIndex = -1;
        UdpSlotReset(&g_udp.pSlots[i]);
    }
    for (int n = 0; n <= highest; n++) {
        if (!EntryPresent(n))
            continue;
        UDP_SLOT entry;
        bool bDoNotUse = false;
        // A rejected entry takes no slot, so the configured slots stay contiguous from 0. Slot and
        // entry numbers can differ: if itf.0 is excluded, itf.1 lands in slot 0.
        if (!ReadEntry(n, &entry, &bDoNotUse))
            continue;
        if (bDoNotUse) {
            if (g_udp.nExcluded < nExcluded) {
                UDP_EXCLUDED &e = g_udp.pExcluded[g_udp.nExcluded++];
                e.ulAddr = entry.ulCfgAddr;
                e.ulMask = entry.ulCfgMask;
                memcpy(e.wszName, entry.wszCfgAdapter, sizeof(e.wszName));
            }
        } else if (g_udp.nConfigured < g_udp.nSlots) {
            g_udp.pSlots[g_udp.nConfigured] = entry;
            // The copy has just overwritten the runtime fields with the zeros from ReadEntry, so
            // they must be reset once more. Entries that find no free slot are dropped.
            UdpSlotReset(&g_udp.pSlots[g_udp.nConfigured]);
            g_udp.nConfigured++;
        }
    }
    return ERR_OK;
}

// Works on partly allocated tables and can be called twice, since pointers and fill counts are
// cleared. The slot count nSlots is a setting and stays.
void UdpFreeTables(void)
{
    if (g_udp.pSlots != nullptr)
        SysMemFreeData(BLKDRVUDP_COMPONENT_NAME, g_udp.pSlots);
    if (g_udp.pExcluded != nullptr)
        SysMemFreeData(BLKDRVUDP_COMPONENT_NAME, g_udp.pExcluded);
    g_udp.pSlots = nullptr;
    g_udp.pExcluded = nullptr;
    g_udp.nExcluded = 0;
    g_udp.nConfigured = 0;
}
