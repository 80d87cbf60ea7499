// Host framework: plain helpers of the host common library.
#include <VxUtils/VcUtils.h>

#include <cstring>

namespace
{

// Number of bytes of the UTF-8 sequence that begins with lead (1 for anything unexpected).
kSize Utf8SequenceLength(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0)
    {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0)
    {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0)
    {
        return 4;
    }
    return 1;
}

// Drops a UTF-8 sequence that the cut left incomplete at the end of text.
void TrimPartialSequence(kChar* text)
{
    kSize length = strlen(text);
    if (length == 0)
    {
        return;
    }
    kSize start = length - 1;
    while (start > 0 && (((unsigned char)text[start]) & 0xC0) == 0x80)
    {
        --start;
    }
    if (length - start < Utf8SequenceLength((unsigned char)text[start]))
    {
        text[start] = '\0';
    }
}

} // namespace

kStatus VcUtils_XmlItemTextN(kXml xml, kXmlItem item, kChar* text, kSize capacity)
{
    if (!text || capacity == 0)
    {
        return kERROR_PARAMETER;
    }
    kStatus status = kXml_ItemText(xml, item, text, capacity);
    if (status == kERROR_INCOMPLETE)
    {
        text[capacity - 1] = '\0';
        TrimPartialSequence(text);
    }
    return status;
}
