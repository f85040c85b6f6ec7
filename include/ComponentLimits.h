// The row of a component's limits table: every fixed bound of a component (a setting with its default,
// or a constant) and what the component does when the bound is reached, in one place near the top of
// its entry file, for the reader.
#pragma once

#include "RtsTypes.h"

struct ComponentLimit {
    const char *pszName;        /* the setting ("Section.Key") or the constant */
    RTS_I64 llDefault;          /* its default, or the constant's value */
    const char *pszWhenReached; /* what happens at the limit */
};
