// Plinth base runtime: journals, files of text lines that only grow by whole lines, so that a crash
// at any moment loses at most the line being written and never corrupts the lines before it.
#pragma once

#include <kApi/kApiDef.h>

kBEGIN_C

// Appends line (which must not hold a line break) and a line break to the journal at path,
// created when absent, and syncs it (and its folder when it was created) before returning. A last
// line left unfinished by a crash is ended first, so that it never runs into the new one.
// kERROR_PARAMETER for a line holding a line break, else the status of the failing file call.
kFx(kStatus) kJournal_Append(const kChar* path, const kChar* line);
// Keeps only the last keep finished lines of the journal at path (an unfinished last line is
// dropped), replacing the file whole and durably; does nothing when it holds no more than keep.
// kERROR_NOT_FOUND when there is no journal, else the status of the failing file call.
kFx(kStatus) kJournal_Trim(const kChar* path, kSize keep);

kEND_C
