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
// other text comes back unchanged. Numbers among the values are written as the reader's language
// writes them (its decimal mark; its digit grouping for counts such as byte counts).

// text in the calling thread's catalogue language.
VxStdCommonExport std::string VxcLogText(const std::string& text);
// text in language ("en", "de"; "" is the process's language).
VxStdCommonExport std::string VxcLogTextIn(const std::string& text, const std::string& language);
// text in each language the node has (VxGetText::Languages), as (language, text) pairs; empty
// when text is of no known form.
VxStdCommonExport std::vector<std::pair<std::string, std::string>> VxcLogTexts(const std::string& text);

// count with the digit grouping of the calling thread's catalogue language ("1,024", "1.024").
VxStdCommonExport std::string VxcCountText(unsigned long long count);

} // namespace VxStdCommon
