// STAND-IN for the variable-access services' clean-up of a session's variable lists: until those
// services exist no list record can be in a session's Varlists, so there is nothing to delete.
// Delete this file when the variable-access services land (same name).
#include "EdgeContainers.h"

RTS_RESULT EdgeVarListsDelete(EdgeList<EdgeVarList> *pList, RTS_HANDLE)
{
    return pList != nullptr ? ERR_OK : ERR_PARAMETER;
}
