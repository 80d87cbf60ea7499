// Node tests of the library: its assembly, a scratch node folder with identity and model, and log
// capture.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kApi/kApi.h>
#include <kApi/kNode.h>
#include <Vx/Logging.h>
#include <VxCommon/HalvexSystem.h>
#include <Plugin/VxStdCommon.h>

#include "NodeTestSupport.h"

// The example node's files, read from the source tree.
inline std::string ExampleFile(const std::string& name)
{
    std::ifstream in(std::string(VX_EXAMPLE_NODE_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

inline std::string IdXml(const std::string& children)
{
    return "<?xml version=\"1.0\"?>\n<Identity schemaVersion=\"1\">" + children + "</Identity>\n";
}

inline std::string SettingsXml(const std::string& children)
{
    return "<?xml version=\"1.0\"?>\n<NodeSettings>" + children + "</NodeSettings>\n";
}

const char* const MINIMAL_MODEL = "<Model version=\"1\"><ModelDisplayName>ZR Test Box</ModelDisplayName></Model>";

// Holds the library's assembly (the file classes are registered while it exists), a node folder
// and the entries the node code logs.
class NodeLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(kOK, VxStdCommonLib_Construct(&assembly_));
        Vx::Logging::SetStderrEnabled(false);
    }

    void TearDown() override
    {
        Vx::Logging::SetStderrEnabled(true);
        kDestroyRef(&assembly_);
    }

    // Number of captured entries whose message contains text.
    size_t LogCount(const std::string& text) const
    {
        size_t count = 0;
        for (const Vx::Logging::LogEntry& entry : log.Entries())
        {
            if (entry.message.find(text) != std::string::npos)
            {
                ++count;
            }
        }
        return count;
    }

    TempNodeDir dir;
    Vx::Logging::CaptureSink log;

private:
    kAssembly assembly_ = kNULL;
};
