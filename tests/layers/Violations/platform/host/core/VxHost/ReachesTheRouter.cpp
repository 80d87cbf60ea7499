// Fixture of the layer check (never compiled): the host's core reaching its router and the product.
#include <VxRouter/ResourceRouter.h>
#include <Upgrade/VxcUpgrader.h>
