// VxStdCommon upgrade: the node's kept texts (log lines, outcomes, reasons) in a reader's language.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <Base/VxStdCommonDef.h>

namespace VxStdCommon
{

// The node keeps its log lines, its attempts' outcomes and its rollback reasons as they were
// written: the runtime's and its own lines in English, the entries for its user in the language
// they were logged in. A text of a known form is given in another language as that form's
// translation with the values carried over (a value of a known form translated in turn); any
// other text comes back unchanged.

// text in the calling thread's catalogue language.
VxStdCommonExport std::string VxcLogText(const std::string& text);
// text in each language the node has (VxGetText::Languages), as (language, text) pairs; empty
// when text is of no known form.
VxStdCommonExport std::vector<std::pair<std::string, std::string>> VxcLogTexts(const std::string& text);

} // namespace VxStdCommon
