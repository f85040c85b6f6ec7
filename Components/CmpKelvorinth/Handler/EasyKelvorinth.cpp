// The configuration builders of CEasyKelvorinth: each one edits the handler's own configuration in
// place, sets a device description with the parameters of its connection kind and connects.
#include "EasyKelvorinth.h"
#include "LogClasses.h"
#include "CMUtils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// ConfigureGatewayTcpIp and ConfigureYOVATcpIp put this name in for a null driver, so a caller who
// names no driver also gets the TargetId parameter that ExtraFor ties to it.
constexpr const char *kDefaultDriver = "Tcp/Ip (Level 2 Route)";
constexpr const char *kLevel2Driver = "Tcp/Ip (Level 2)";
constexpr const char *kSerialDriver = "Serial (RS232)";
// Gateway port of the IT_GATEWAY builders, which take no gateway port from the caller. Their
// ulPort argument, where they have one, is the controller's port and goes into the device
// parameters.
constexpr RTS_UI64 kGatewayPort = 1210;

/* The driver-dependent last parameter of the TCP builders. */
enum class DriverExtra { None, TargetId, Blocksize };

// Needs a non-null name, so the TCP builders replace a null driver before they call it. A name
// that matches neither constant is passed on as it stands and simply gets no extra parameter.
DriverExtra ExtraFor(const char *pszDriver)
{
    // The whole name has to match, including case: the two driver names are identical up to "Level
    // 2", so a prefix comparison would confuse them.
    if (strcmp(pszDriver, kDefaultDriver) == 0)
        return DriverExtra::TargetId;
    if (strcmp(pszDriver, kLevel2Driver) == 0)
        return DriverExtra::Blocksize;
    return DriverExtra::None;
}

} // namespace

/* One parameter of the temporary description: name, type and the referenced value. */
struct CEasyKelvorinth::Param {
    const char *pszName;
    // Decides which value field Build reads: lValue for PARAM_TYPE_INT, otherwise pValue, as
    // RTS_WCHAR text for PARAM_TYPE_WSTRING and as char text for the rest.
    RTS_I32 iType;
    RTS_I64 lValue;
    // Borrowed, never freed through this record; the text has to live until Build returns. The
    // pointer is untyped, so a wrong iType would make Build reinterpret the characters.
    const void *pValue;

    // These three makers set the type together with the matching value field. Building parameters
    // only through them keeps the two in step.
    static Param Text(const char *n, const char *v) { return {n, PARAM_TYPE_STRING, 0, v}; }
    static Param Int(const char *n, RTS_I64 v) { return {n, PARAM_TYPE_INT, v, nullptr}; }
    static Param Wide(const char *n, const RTS_WCHAR *v) { return {n, PARAM_TYPE_WSTRING, 0, v}; }
};

CEasyKelvorinth::CEasyKelvorinth(RTS_HANDLE hLogFile) : CKelvorinth(hLogFile) {}
CEasyKelvorinth::CEasyKelvorinth(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc, RTS_HANDLE hLogFile)
    : CKelvorinth(pPlcConfig, pDeviceDesc, hLogFile)
{
}
CEasyKelvorinth::CEasyKelvorinth(RTS_UI64 ulId, const char *pszIniFile, RTS_HANDLE hLogFile)
    : CKelvorinth(ulId, pszIniFile, hLogFile)
{
}
CEasyKelvorinth::CEasyKelvorinth(const char *pszPlcName, const char *pszIniFile, RTS_HANDLE hLogFile)
    : CKelvorinth(pszPlcName, pszIniFile, hLogFile)
{
}
// Has to happen in this body: once ~CKelvorinth runs, virtual calls no longer reach this class's
// overrides.
CEasyKelvorinth::~CEasyKelvorinth() { StopBeforeDestruction(); }

RTS_UI64 CEasyKelvorinth::GetSessionId() { return CKelvorinth::GetSessionId(); }

// Edits the handler's own record in place and returns it, still owned by the handler. Null means
// that there is no configuration or no memory for the name, and both callers then give up before
// connecting.
PlcConfig *CEasyKelvorinth::Rename(RTS_UI32 it)
{
    PlcConfig *c = nullptr;
    GetConfig(&c, nullptr);
    if (c == nullptr)
        return nullptr;
    c->it = it;
    // 20 bytes hold the longest result: 8 characters of "PLC_Inst", at most 11 for the number with
    // a sign, and the terminator. Instance 3 gives "PLC_Inst3".
    char *pszName = static_cast<char *>(calloc(1, 20));
    if (pszName == nullptr)
        return nullptr;
    CMUtlsnprintf(pszName, 20, "PLC_Inst%ld", static_cast<long>(m_ulInstanceNumber));
    // The old name is freed only now that its replacement exists, so a failed allocation leaves
    // the configuration with a valid name. Pointers obtained earlier from GetName end here.
    free(c->pszName);
    c->pszName = pszName;
    return c;
}

// Works in a fixed order: type and name, byte order, gateway record, device description, then
// Connect. A failure on the way returns at once and does not undo the steps already taken, so the
// handler's configuration may be partly changed after RESULT_FAILED.
RTS_INTPTR CEasyKelvorinth::Build(RTS_UI32 it, RTS_UI8 bMotorola, bool bGateway, const char *pszGateway,
                                  RTS_UI64 ulGatewayPort, const char *pszDriver, const Param *pParams, size_t nParams,
                                  RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback, RTS_UI32 bLoadSymbols)
{
    PlcConfig *c = Rename(it);
    if (c == nullptr)
        return RESULT_FAILED;
    c->bMotorola = bMotorola;
    /* The record itself goes too: releasing only its texts would leak it. */
    if (c->gwc != nullptr) {
        // Runs for direct connections too, so a handler that went through a gateway before does
        // not keep the old gateway record when it is reconfigured without one.
        GatewayConnectionFree(c->gwc);
        free(c->gwc);
        // Cleared at once because the paths below may leave without a new record, either for a
        // direct connection or after a failed malloc; the configuration must not keep the freed
        // pointer.
        c->gwc = nullptr;
    }
    if (bGateway) {
        auto *g = static_cast<GatewayConnection *>(malloc(sizeof(GatewayConnection)));
        if (g == nullptr)
            return RESULT_FAILED;
        GatewayConnectionInit(g);
        // Both texts are heap copies, because the configuration owns the record and a later Build
        // releases it through GatewayConnectionFree.
        g->pszDeviceName = strdup("Tcp/Ip");
        g->pszAddress = strdup(pszGateway != nullptr ? pszGateway : "localhost");
        g->ulPort = ulGatewayPort;
        // Attached only after it has been initialised and filled; from here on the configuration
        // owns it.
        c->gwc = g;
    }

    /* The temporary description references the caller's texts; SetConfig copies them. */
    std::vector<ParameterValue> values(nParams);
    // Both vectors get their full size up front. Each entry of params points into values, and
    // growing values afterwards could move its elements and leave those pointers dangling.
    std::vector<DeviceParameter> params(nParams);
    for (size_t i = 0; i < nParams; i++) {
        values[i] = ParameterValue{};
        values[i].iType = pParams[i].iType;
        if (pParams[i].iType == PARAM_TYPE_INT)
            values[i].v.i64 = pParams[i].lValue;
        else if (pParams[i].iType == PARAM_TYPE_WSTRING)
            values[i].v.pwsz = const_cast<RTS_WCHAR *>(static_cast<const RTS_WCHAR *>(pParams[i].pValue));
        else
            values[i].v.psz = const_cast<char *>(static_cast<const char *>(pParams[i].pValue));
        // The casts only satisfy the non-const fields of the records. Nothing in this function
        // writes to or frees the caller's texts through them.
        params[i] = DeviceParameter{0, const_cast<char *>(pParams[i].pszName), &values[i]};
    }
    // Lives on the stack and points at the vectors and at the caller's memory, so it must not be
    // passed to anything that frees a description's contents.
    PlcDeviceDesc desc;
    PlcDeviceDescClear(&desc);
    // Null for the IT_GATEWAY3 and IT_YOVA3 builders, which name no driver.
    desc.pszName = const_cast<char *>(pszDriver);
    desc.ulNumParams = nParams;
    desc.pParams = nParams > 0 ? params.data() : nullptr;
    // Null stands for the configuration because that record was already edited in place above. The
    // copy made here is what lets the vectors and the callers' local buffers disappear on return
    // while a reconnect task goes on using the parameters.
    if (SetConfig(nullptr, &desc) != RESULT_OK)
        return RESULT_FAILED;
    return Connect(ulTimeout, pCallback, bLoadSymbols);
}

// Shared by both simulation kinds. Unlike Build, it sets no device description; the symbol file
// goes into the configuration as its project name. A null file is refused before Rename, so that
// call changes nothing.
RTS_INTPTR CEasyKelvorinth::BuildSimulation(RTS_UI32 it, const char *pszSymbolFile, RTS_UI32 bLoadSymbols,
                                            RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback)
{
    if (pszSymbolFile == nullptr)
        return RESULT_INVALID_PARAMETER;
    PlcConfig *c = Rename(it);
    if (c == nullptr)
        return RESULT_FAILED;
    // Copied before the old text is freed: a failed copy keeps the old project name, and the
    // argument may even be the stored name itself.
    char *pszProject = strdup(pszSymbolFile);
    if (pszProject == nullptr)
        return RESULT_FAILED;
    free(c->pszProjectName);
    c->pszProjectName = pszProject;
    return Connect(ulTimeout, pCallback, bLoadSymbols);
}

// Two endpoints are involved: pszGateway with port 1210 goes into the gateway record, while
// pszAddress with ulPort goes into the device parameters. Either address falls back to "localhost"
// when null. The byte order is passed twice, as the configuration's flag and as a "Yes"/"No" text
// parameter.
RTS_INTPTR CEasyKelvorinth::ConfigureGatewayTcpIp(const char *pszGateway, const char *pszAddress, const char *pszDriver,
                                                  RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                  RTS_UI64 ulPort, CKelvorinthCallback *pCallback)
{
    const char *pszDrv = pszDriver != nullptr ? pszDriver : kDefaultDriver;
    std::vector<Param> p = {Param::Text("Address", pszAddress != nullptr ? pszAddress : "localhost"),
                            Param::Int("Port", static_cast<RTS_I64>(ulPort)),
                            Param::Text("Motorola byteorder", bMotorola ? "Yes" : "No")};
    // The parameter count follows from the driver: a null driver becomes the default one and gives
    // four parameters, the last being TargetId as the text "0"; "Tcp/Ip (Level 2)" gives four with
    // Blocksize as the integer 128; any other name gives three.
    switch (ExtraFor(pszDrv)) {
    case DriverExtra::TargetId:
        p.push_back(Param::Text("TargetId", "0"));
        break;
    case DriverExtra::Blocksize:
        p.push_back(Param::Int("Blocksize", 128));
        break;
    case DriverExtra::None:
        break;
    }
    return Build(IT_GATEWAY, static_cast<RTS_UI8>(bMotorola), true, pszGateway, kGatewayPort, pszDrv, p.data(), p.size(),
                 ulTimeout, pCallback, bLoadSymbols);
}

RTS_INTPTR CEasyKelvorinth::ConfigureGatewaySerialDefault(const char *pszGateway, RTS_UI16 usPort, RTS_UI64 ulBaudrate,
                                                          RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                          CKelvorinthCallback *pCallback)
{
    // A full-size record, so ConfigureGatewaySerial reads its stop bits too. It may live on the
    // stack because it is used only during the call.
    SerialLineSettings s{sizeof(SerialLineSettings), "No", 1};
    return ConfigureGatewaySerial(pszGateway, usPort, ulBaudrate, bMotorola, bLoadSymbols, ulTimeout, &s, pCallback);
}

RTS_INTPTR CEasyKelvorinth::ConfigureGatewaySerial(const char *pszGateway, RTS_UI16 usPort, RTS_UI64 ulBaudrate,
                                                   RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                   const SerialLineSettings *pSettings, CKelvorinthCallback *pCallback)
{
    if (pSettings == nullptr || pSettings->ulSize <= SERIAL_LINE_SETTINGS_MIN_SIZE)
        return RESULT_INVALID_PARAMETER;
    // The Port parameter refers to this buffer, so it has to stay in scope until Build has
    // returned.
    char szCom[16];
    // Port 3 gives "COM3". The number is printed as a signed 16-bit value, so the longest text,
    // "COM-32768", takes 10 of the 16 bytes.
    snprintf(szCom, sizeof(szCom), "COM%d", static_cast<int>(static_cast<RTS_I16>(usPort)));
    /* The stop bits are read only from a record large enough to hold them. */
    const RTS_I32 iStopBits =
        pSettings->ulSize >= offsetof(SerialLineSettings, iStopBits) + sizeof(RTS_I32) ? pSettings->iStopBits : 1;
    const Param p[] = {Param::Text("Port", szCom), Param::Int("Baudrate", static_cast<RTS_I64>(ulBaudrate)),
                       Param::Text("Parity", pSettings->pszParity != nullptr ? pSettings->pszParity : "No"),
                       Param::Int("Stop bits", iStopBits), Param::Text("Motorola byteorder", bMotorola ? "Yes" : "No")};
    return Build(IT_GATEWAY, static_cast<RTS_UI8>(bMotorola), true, pszGateway, kGatewayPort, kSerialDriver, p,
                 sizeof(p) / sizeof(p[0]), ulTimeout, pCallback, bLoadSymbols);
}

// Connects without a gateway. The byte order parameter is an integer here, where the gateway
// builders send "Yes" or "No"; keep the two forms apart when sharing code between them.
RTS_INTPTR CEasyKelvorinth::ConfigureYOVATcpIp(const char *pszAddress, const char *pszDriver, RTS_UI32 bMotorola,
                                               RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout, RTS_UI64 ulPort,
                                               CKelvorinthCallback *pCallback)
{
    const char *pszDrv = pszDriver != nullptr ? pszDriver : kDefaultDriver;
    std::vector<Param> p = {Param::Text("Address", pszAddress != nullptr ? pszAddress : "localhost"),
                            Param::Int("Port", static_cast<RTS_I64>(ulPort)),
                            Param::Int("Motorola byteorder", static_cast<RTS_I64>(bMotorola))};
    switch (ExtraFor(pszDrv)) {
    case DriverExtra::TargetId:
        p.push_back(Param::Text("TargetId", "0"));
        break;
    case DriverExtra::Blocksize:
        p.push_back(Param::Int("Blocksize", 128));
        break;
    case DriverExtra::None:
        break;
    }
    return Build(IT_YOVA, static_cast<RTS_UI8>(bMotorola), false, nullptr, 0, pszDrv, p.data(), p.size(), ulTimeout,
                 pCallback, bLoadSymbols);
}

RTS_INTPTR CEasyKelvorinth::ConfigureYOVASerial(RTS_UI16 usPort, RTS_UI64 ulBaudrate, RTS_UI32 bMotorola,
                                                RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback)
{
    char szCom[16];
    snprintf(szCom, sizeof(szCom), "COM%d", static_cast<int>(static_cast<RTS_I16>(usPort)));
    // Parity and stop bits are fixed at the values that ConfigureGatewaySerialDefault uses, since
    // this builder takes no settings record.
    const Param p[] = {Param::Text("Port", szCom), Param::Int("Baudrate", static_cast<RTS_I64>(ulBaudrate)),
                       Param::Text("Parity", "No"), Param::Int("Stop bits", 1),
                       Param::Int("Motorola byteorder", static_cast<RTS_I64>(bMotorola))};
    return Build(IT_YOVA, static_cast<RTS_UI8>(bMotorola), false, nullptr, 0, kSerialDriver, p, sizeof(p) / sizeof(p[0]),
                 ulTimeout, pCallback, bLoadSymbols);
}

RTS_INTPTR CEasyKelvorinth::ConfigureSimulation(const char *pszSymbolFile, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                CKelvorinthCallback *pCallback)
{
    return BuildSimulation(IT_SIMULATION, pszSymbolFile, bLoadSymbols, ulTimeout, pCallback);
}

RTS_INTPTR CEasyKelvorinth::ConfigureGateway3Default(const char *pszGateway, const char *pszAddress,
                                                     RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                     CKelvorinthCallback *pCallback)
{
    return ConfigureGateway3ByAddress(pszGateway, KELV_GATEWAY3_DEFAULT_PORT, pszAddress, bLoadSymbols, ulTimeout,
                                      pCallback);
}

RTS_INTPTR CEasyKelvorinth::ConfigureGateway3ByAddress(const char *pszGateway, RTS_UI64 ulGatewayPort,
                                                       const char *pszAddress, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                       CKelvorinthCallback *pCallback)
{
    // The address is passed on as given; a null one is not replaced by "localhost" as in the TCP
    // builders above.
    const Param p[] = {Param::Text("Address", pszAddress)};
    return Build(IT_GATEWAY3, 0, true, pszGateway, ulGatewayPort, nullptr, p, 1, ulTimeout, pCallback, bLoadSymbols);
}

RTS_INTPTR CEasyKelvorinth::ConfigureGateway3ByName(const char *pszGateway, RTS_UI64 ulGatewayPort,
                                                    const RTS_WCHAR *pwszDeviceName, RTS_UI32 bLoadSymbols,
                                                    RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback)
{
    // The name travels as RTS_WCHAR text, so it needs Param::Wide; with Param::Text, Build would
    // store it as a char string.
    const Param p[] = {Param::Wide("DeviceName", pwszDeviceName)};
    return Build(IT_GATEWAY3, 0, true, pszGateway, ulGatewayPort, nullptr, p, 1, ulTimeout, pCallback, bLoadSymbols);
}

RTS_INTPTR CEasyKelvorinth::ConfigureYOVA3ByAddress(const char *pszAddress, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                    CKelvorinthCallback *pCallback)
{
    const Param p[] = {Param::Text("Address", pszAddress)};
    return Build(IT_YOVA3, 0, false, nullptr, 0, nullptr, p, 1, ulTimeout, pCallback, bLoadSymbols);
}

RTS_INTPTR CEasyKelvorinth::ConfigureYOVA3ByName(const RTS_WCHAR *pwszDeviceName, RTS_UI32 bLoadSymbols,
                                                 RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback)
{
    const Param p[] = {Param::Wide("DeviceName", pwszDeviceName)};
    return Build(IT_YOVA3, 0, false, nullptr, 0, nullptr, p, 1, ulTimeout, pCallback, bLoadSymbols);
}

// Differs from ConfigureSimulation only in the connection type it stores.
RTS_INTPTR CEasyKelvorinth::ConfigureSimulation3(const char *pszSymbolFile, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                 CKelvorinthCallback *pCallback)
{
    return BuildSimulation(IT_SIMULATION3, pszSymbolFile, bLoadSymbols, ulTimeout, pCallback);
}

RTS_INTPTR CEasyKelvorinth::ConfigureGateway3ByIpAddress(const char *pszGateway, RTS_UI64 ulGatewayPort,
                                                         const char *pszIpAddress, RTS_UI64 ulPort,
                                                         RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                         CKelvorinthCallback *pCallback)
{
    // Of the two ports, ulGatewayPort goes into the gateway record and ulPort becomes this
    // parameter. The literal count passed to Build below must match the entries of this array.
    const Param p[] = {Param::Text("IpAddress", pszIpAddress), Param::Int("Port", static_cast<RTS_I64>(ulPort))};
    return Build(IT_GATEWAY3, 0, true, pszGateway, ulGatewayPort, nullptr, p, 2, ulTimeout, pCallback, bLoadSymbols);
}

RTS_INTPTR CEasyKelvorinth::ConfigureYOVA3ByIpAddress(const char *pszIpAddress, RTS_UI64 ulPort, RTS_UI32 bLoadSymbols,
                                                      RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback)
{
    const Param p[] = {Param::Text("IpAddress", pszIpAddress), Param::Int("Port", static_cast<RTS_I64>(ulPort))};
    return Build(IT_YOVA3, 0, false, nullptr, 0, nullptr, p, 2, ulTimeout, pCallback, bLoadSymbols);
}
