// The handler class of the C interface: a CKelvorinth with configuration builders that turn a few
// plain arguments (addresses, ports, serial settings, a symbol file) into the handler's
// configuration records and then connect.
#pragma once

#include "Kelvorinth.h"

/* Serial line settings of ConfigureGatewaySerial; ulSize is set by the caller to the record's size. */
typedef struct tagSerialLineSettings {
    // Lets records of different lengths be told apart: a builder reads iStopBits only when this
    // size covers it, so the field must be set before the call.
    RTS_UI64 ulSize;
    const char *pszParity; /* null: "No" */
    // With 8-byte pointers this field covers bytes 16 to 19, so it is read from a size of 20 on; a
    // record of 16 bytes gets 1 stop bit instead.
    RTS_I32 iStopBits;
} SerialLineSettings;

/* Smallest settings record a builder accepts (size and parity). */
#define SERIAL_LINE_SETTINGS_MIN_SIZE 11u
/* Port of a V3 gateway when none is named. */
#define KELV_GATEWAY3_DEFAULT_PORT 1217u

// Each builder both configures and connects, so no separate Connect call is needed. The time-out
// is handed to Connect unchanged, which means KELV_CONNECT_SYNC and KELV_CONNECT_ASYNC_NO_WAIT
// work with every builder. A failing result does not restore the configuration that was there
// before.
class CEasyKelvorinth : public CKelvorinth {
public:
    explicit CEasyKelvorinth(RTS_HANDLE hLogFile);
    CEasyKelvorinth(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc, RTS_HANDLE hLogFile);
    CEasyKelvorinth(RTS_UI64 ulId, const char *pszIniFile, RTS_HANDLE hLogFile);
    CEasyKelvorinth(const char *pszPlcName, const char *pszIniFile, RTS_HANDLE hLogFile);
    ~CEasyKelvorinth() override;

    RTS_UI64 GetSessionId() override;

    /* ---- builders ---- */
    virtual RTS_INTPTR ConfigureGatewayTcpIp(const char *pszGateway, const char *pszAddress, const char *pszDriver,
                                             RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                             RTS_UI64 ulPort, CKelvorinthCallback *pCallback);
    // Serial line behind a gateway with parity "No" and 1 stop bit; use ConfigureGatewaySerial for
    // other settings.
    virtual RTS_INTPTR ConfigureGatewaySerialDefault(const char *pszGateway, RTS_UI16 usPort, RTS_UI64 ulBaudrate,
                                                     RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                     CKelvorinthCallback *pCallback);
    // A null pSettings gives RESULT_INVALID_PARAMETER. The record and its parity text are needed
    // only until the call returns.
    virtual RTS_INTPTR ConfigureGatewaySerial(const char *pszGateway, RTS_UI16 usPort, RTS_UI64 ulBaudrate,
                                              RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                              const SerialLineSettings *pSettings, CKelvorinthCallback *pCallback);
    // ulPort is the controller's own port. A null address means "localhost" and a null driver the
    // level 2 route driver.
    virtual RTS_INTPTR ConfigureYOVATcpIp(const char *pszAddress, const char *pszDriver, RTS_UI32 bMotorola,
                                          RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout, RTS_UI64 ulPort,
                                          CKelvorinthCallback *pCallback);
    virtual RTS_INTPTR ConfigureYOVASerial(RTS_UI16 usPort, RTS_UI64 ulBaudrate, RTS_UI32 bMotorola,
                                           RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback);
    // Returns RESULT_INVALID_PARAMETER for a null symbol file; otherwise the handler keeps its own
    // copy of the name.
    virtual RTS_INTPTR ConfigureSimulation(const char *pszSymbolFile, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                           CKelvorinthCallback *pCallback);
    // Uses KELV_GATEWAY3_DEFAULT_PORT for the gateway and is otherwise the same as
    // ConfigureGateway3ByAddress.
    virtual RTS_INTPTR ConfigureGateway3Default(const char *pszGateway, const char *pszAddress, RTS_UI32 bLoadSymbols,
                                                RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback);
    // A null pszGateway means "localhost", but pszAddress has no such fallback.
    virtual RTS_INTPTR ConfigureGateway3ByAddress(const char *pszGateway, RTS_UI64 ulGatewayPort,
                                                  const char *pszAddress, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                                  CKelvorinthCallback *pCallback);
    // Identifies the controller by its device name instead of an address; the name is wide text,
    // unlike the other arguments.
    virtual RTS_INTPTR ConfigureGateway3ByName(const char *pszGateway, RTS_UI64 ulGatewayPort,
                                               const RTS_WCHAR *pwszDeviceName, RTS_UI32 bLoadSymbols,
                                               RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback);
    // Direct counterpart of ConfigureGateway3ByAddress: any gateway record left from an earlier
    // configuration is removed.
    virtual RTS_INTPTR ConfigureYOVA3ByAddress(const char *pszAddress, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                               CKelvorinthCallback *pCallback);
    virtual RTS_INTPTR ConfigureYOVA3ByName(const RTS_WCHAR *pwszDeviceName, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                            CKelvorinthCallback *pCallback);
    virtual RTS_INTPTR ConfigureSimulation3(const char *pszSymbolFile, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                                            CKelvorinthCallback *pCallback);
    // ulGatewayPort belongs to pszGateway and ulPort to pszIpAddress. Both have the same type, so
    // the compiler will not notice if they are swapped.
    virtual RTS_INTPTR ConfigureGateway3ByIpAddress(const char *pszGateway, RTS_UI64 ulGatewayPort,
                                                    const char *pszIpAddress, RTS_UI64 ulPort, RTS_UI32 bLoadSymbols,
                                                    RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback);
    virtual RTS_INTPTR ConfigureYOVA3ByIpAddress(const char *pszIpAddress, RTS_UI64 ulPort, RTS_UI32 bLoadSymbols,
                                                 RTS_UI64 ulTimeout, CKelvorinthCallback *pCallback);

private:
    // Only declared here; the definition stays in the source file, which is enough because Build
    // takes it by pointer.
    struct Param;
    /* Steps common to the builders that set a device description. */
    RTS_INTPTR Build(RTS_UI32 it, RTS_UI8 bMotorola, bool bGateway, const char *pszGateway, RTS_UI64 ulGatewayPort,
                     const char *pszDriver, const Param *pParams, size_t nParams, RTS_UI64 ulTimeout,
                     CKelvorinthCallback *pCallback, RTS_UI32 bLoadSymbols);
    // Stores the symbol file as the configuration's project name and connects, without passing
    // through Build.
    RTS_INTPTR BuildSimulation(RTS_UI32 it, const char *pszSymbolFile, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout,
                               CKelvorinthCallback *pCallback);
    /* Type, name "PLC_Inst<n>" and (unless null) the byte order of the handler's own configuration. */
    PlcConfig *Rename(RTS_UI32 it);
};
