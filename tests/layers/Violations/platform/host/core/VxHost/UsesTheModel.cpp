// Fixture of the layer check (never compiled): the host framework reaching the property model.
#include <VxHost/Properties/Node.h>
#include <VxApi/Params/Params.h>
