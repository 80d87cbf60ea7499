// Fixture of the layer check (never compiled): product code reaching a platform library.
#include <kApi/kApi.h>
#include <pugixml.hpp>
#include <openssl/evp.h>
