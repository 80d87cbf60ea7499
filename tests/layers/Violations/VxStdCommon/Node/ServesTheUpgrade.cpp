// Node identity sits below the upgrade: an include of Upgrade/ from Node/ runs back up.
#include <Upgrade/VxcUpgrader.h>
