// A private header of the base runtime: it sits beside the sources, not in include/.
#pragma once
