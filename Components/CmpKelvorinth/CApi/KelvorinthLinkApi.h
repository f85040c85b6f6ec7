// What a gateway component outside the client library uses of it: the C functions over handler
// handles (connection, symbols, cyclic and synchronous lists, raw services) and the records they
// hand out (configuration, device information, values, scan results, application states). Include this, not the
// library's classes.
#pragma once

#include "KelvorinthCApi.h"
#include "KelvorinthCApiLists.h"
#include "KelvorinthCApiSync.h"
#include "PlcFoundInfo.h"
#include "ApplicationStateRecords.h"
