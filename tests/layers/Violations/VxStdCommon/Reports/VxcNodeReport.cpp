// A folder with no place in the order of VxStdCommon's folders.
#include <Plugin/VxStdCommon.h>
