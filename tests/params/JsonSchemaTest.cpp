// A document's JSON form checked against its own JSON Schema by an independent validator
// (python3-jsonschema, Draft 2020-12).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <VxHost/Properties/VxDataTreeSerializer.h>
#include <VxHost/VxDataTree.h>

#include "SampleDocument.h"

namespace
{

// Exit status 0: schema sound and document valid; 1: document invalid; anything else: the
// validator could not run.
const char* const VALIDATOR = R"(
import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
document = json.load(open(sys.argv[2]))
jsonschema.Draft202012Validator.check_schema(schema)
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(document))
for error in errors:
    print(error.message)
sys.exit(1 if errors else 0)
)";

// SetUp finds a usable interpreter and stores the script once per test; Validate then writes its
// two inputs beside it and runs it. Tests depend on python and directory having been set there.
class JsonSchema : public testing::Test
{
protected:
    void SetUp() override
    {
        // Set by the build for native runs only: an emulated test process cannot start the
        // host's interpreter.
        const char* fromEnv = std::getenv("VX_HOST_PYTHON");
        // An empty variable counts as unset, since it could not name a program.
        if (fromEnv == nullptr || *fromEnv == '\0')
        {
            GTEST_SKIP() << "VX_HOST_PYTHON is not set (ctest sets it in native builds)";
        }
        python = fromEnv;
        // Python ends with status 1 on a failed import, which is also the script's status for an
        // invalid document. Probing first turns a missing module into a skip instead of a
        // misleading result.
        if (std::system((python + " -c 'import jsonschema' 2>/dev/null").c_str()) != 0)
        {
            GTEST_SKIP() << python << " cannot import jsonschema";
        }
        directory = testing::TempDir();
        Write("validate.py", VALIDATOR);
    }

    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream out(directory + "/" + name);
        out << text;
        // ASSERT_TRUE returns from this helper only, so the caller carries on after the recorded
        // failure.
        ASSERT_TRUE(out.good()) << name;
    }

    // The validator's exit status for the document under the schema.
    int Validate(const std::string& schema, const std::string& document)
    {
        Write("schema.json", schema);
        Write("document.json", document);
        const std::string command = python + " " + directory + "/validate.py " + directory + "/schema.json " +
                                    directory + "/document.json";
        const int status = std::system(command.c_str());
        // std::system gives a wait status, not the exit code itself. A command that did not exit
        // normally becomes -1, which matches neither expected result.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string python;
    std::string directory;
};

TEST_F(JsonSchema, DocumentValidatesAgainstItsOwnSchemaAndALimitBreachFails)
{
    ParamsTesting::SampleStatus status;
    status.state = ParamsTesting::STATE_RUNNING;
    status.percentComplete = 55;
    // Lies on the upper limit: 85 has to pass, while 86 is refused below.
    status.temperature = 85;
    status.tags = std::vector<std::string>{"a", "b"};
    VxApi::VxDataTree reply;
    Vx::Properties::VxDataTreeSerializer::SerializeDocument(status, reply, true);
    const std::string schema = reply.Member("schema").ToJson(2);

    // Status 0 shows that the schema is sound and the validator runs, so a 1 in the loop can be
    // put down to the breach.
    EXPECT_EQ(Validate(schema, reply.Member("value").ToJson()), 0);

    struct Breach
    {
        const char* member;
        // Raw JSON text, which allows values of the wrong type such as [1] for the tags.
        const char* json;
    };
    const Breach breaches[] = {
        {"temperature", "86"}, {"temperature", "-41"}, {"percentComplete", "101"},
        {"state", "7"},        {"tags", "[1]"},        {"label", "false"},
    };
    for (const Breach& breach : breaches)
    {
        VxApi::VxDataTree broken = reply.Member("value").Clone();
        // The member is taken out first so that its key does not appear twice in the edited text.
        broken.RemoveMember(breach.member);
        std::string text = broken.ToJson();
        // Position 1 is just behind the opening brace, giving for example {"temperature":86,
        // followed by the rest. The trailing comma relies on at least one other member remaining.
        text.insert(1, std::string("\"") + breach.member + "\":" + breach.json + ",");
        EXPECT_EQ(Validate(schema, text), 1) << breach.member << " " << breach.json;
    }
}

} // namespace
