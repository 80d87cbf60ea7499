// Reaches a private header of the base runtime by a relative path.
#include "../../platform/plinth/kFileIo.h"
