// Fixture of the layer check (never compiled): the base runtime reaching the host framework.
#include <kApi/kApi.h>
#include <Vx/Exception.h>
