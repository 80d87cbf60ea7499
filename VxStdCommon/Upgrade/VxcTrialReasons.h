// VxStdCommon upgrade: the forms of a rollback's reason, for the units that translate kept texts.
#pragma once

#include <vector>

namespace VxStdCommon
{

// The English forms of a rollback's reason (one "%s" at most), in the order the trial knows them.
std::vector<const char*> VxcTrialReasonForms();

} // namespace VxStdCommon
