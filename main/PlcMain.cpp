// Process entry of the gateway.
#include <cstdio>
#include "CmpStd.h"

int main()
{
    std::printf("%s V%s for %s-%s - build %s\n", "Pelmora Control", RTS_KERNEL_VERSION_TEXT, "ARM", "64Bit", __DATE__);
    return 0;
}
