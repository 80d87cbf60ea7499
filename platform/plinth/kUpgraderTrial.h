// Plinth base runtime, private: the firmware folder's switch, its install lock and the trial
// record, shared by the install (kUpgrader.cpp) and the trial's operations (kUpgraderTrial.cpp).
#pragma once

#include <kApi/kApi.h>

#include <string>

namespace xkUpg
{

// The node's firmware folder ("<node>/Firmware").
std::string FirmwareDir(kNode node);
// The active slot as "Firmware/Active" names it: "A", "B", or "" when none is (or it is unreadable).
std::string ActiveSlot(const std::string& firmware);
// Takes the node's install lock without waiting (creating the folder); kERROR_STATE when another
// install or trial operation holds it. *fd is released with ::close.
kStatus LockFirmware(const std::string& firmware, int* fd);
// Reads "Firmware/Trial.xml" (absent: state none); kERROR_FORMAT for a record that does not parse.
kStatus ReadTrialRecord(const std::string& firmware, kUpgTrial* trial);
// Replaces "Firmware/Trial.xml" whole and durable.
kStatus WriteTrialRecord(const std::string& firmware, const kUpgTrial* trial);
// Makes slot ("A", "B", or "" for none) the active one with one rename (or one unlink).
kStatus Activate(const std::string& firmware, const std::string& slot);
// Copies text into a fixed buffer, cut to fit.
void CopyText(kChar* target, kSize capacity, const std::string& text);

} // namespace xkUpg
