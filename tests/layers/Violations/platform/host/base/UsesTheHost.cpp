// Fixture of the layer check (never compiled): the host's base reaching the host above it.
#include <Vx/Logging.h>
#include <VxHost/VxGetText.h>
