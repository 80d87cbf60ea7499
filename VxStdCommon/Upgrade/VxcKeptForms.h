// VxStdCommon upgrade: the forms of the texts the node keeps, for the unit that translates them.
#pragma once

#include <vector>

namespace VxStdCommon
{

// A kept text's form: its catalogue text, then an untranslated tail (the same in every language).
struct VxcTextForm
{
    const char* text;
    const char* tail;
};

// The English forms of a rollback's reason (one "%s" at most), in the order the trial knows them.
std::vector<const char*> VxcTrialReasonForms();

// The English forms of a package refusal: each kind's sentence with and without the runtime's
// reason in parentheses, and each reason the runtime gives.
std::vector<VxcTextForm> VxcUpgradeRefusalForms();

} // namespace VxStdCommon
