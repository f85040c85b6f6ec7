// TEMPORARY, removed with CryptoStateStandIn.cpp: lets tests put the component into a state.
#pragma once

#include "RtsTypes.h"

void CryptoStandInSetState(RTS_UI32 ulState);
