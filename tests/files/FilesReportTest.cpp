// The summary of a node's identity and model files that vxhost prints.
#include <Plugin/VxcFilesReport.h>

#include "FilesTestSupport.h"

// Describes the example node directory and then a path that does not exist, searching the report
// for expected fragments, so extra lines do not break the tests. Neither test uses the FilesTest
// fixture, so the report has to bring up the assembly itself.
TEST(FilesReport, DescribesTheExampleNode)
{
    const std::string report = VxcFilesReport_Describe(VX_EXAMPLE_NODE_DIR);
    for (const char* line : {"Identity (Id.xml):\n", "  Model: ZR-4000\n", "  SerialNumber: 402117\n",
                             "Model (Model.xml):\n", "  Display name: ZR-4000 Vision Accelerator\n",
                             "  Build version: 6.2.14.3\n", "  Branding: KORVAN\n",
                             "  EtherNet/IP: vendor 1736, product code 41, device type 43, product name ZR-4000 "
                             "Accelerator, host name zr4000, domain korvantech.com\n",
                             "  PROFINET: vendor 714, device 17, vendor name Korvan Technologies\n",
                             "  Algorithm settings: 5\n", "    GainScale = 1.250000\n"})
    {
        EXPECT_NE(std::string::npos, report.find(line)) << line << "\nin\n" << report;
    }
    EXPECT_EQ(nullptr, xxVxStdCommonLib_assembly) << "the report holds the assembly only while it reads";
}

// A failed identity file does not end the report: the model file is still tried, and each line
// carries its own status.
TEST(FilesReport, SaysWhichFileCouldNotBeRead)
{
    const std::string report = VxcFilesReport_Describe("/nonexistent");
    EXPECT_NE(std::string::npos, report.find("Identity (Id.xml): not read, -999")) << report;
    EXPECT_NE(std::string::npos, report.find("Model (Model.xml): not read, -999")) << report;
}
