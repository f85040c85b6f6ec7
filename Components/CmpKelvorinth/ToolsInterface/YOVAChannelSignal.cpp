// Stand-in for the channel manager's signal of an asynchronous reply: no channel manager exists
// yet, so nothing waits on a channel event.
#include "YOVADrvBase.h"

void YOVASignalChannel(RTS_I64, RTS_I64) {}
