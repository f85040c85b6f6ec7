// The export rows of the crypto API; the component's entry registers them with its C functions.
#pragma once

#include "ComponentModel.h"

extern "C++" const EXPORT_TABLE_ROW g_CryptoApiExports[];
