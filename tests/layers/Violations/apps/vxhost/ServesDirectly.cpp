// Fixture of the layer check (never compiled): an application reaching the HTTP library.
#include <httplib.h>
