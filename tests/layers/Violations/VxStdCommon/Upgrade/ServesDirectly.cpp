// Fixture of the layer check (never compiled): product code reaching the HTTP library.
#include <microhttpd.h>
