// A small status document and helpers shared by the property model tests.
#pragma once

#include <string>
#include <vector>

#include <VxHost/Properties/IValueIo.h>
#include <VxApi/Params/Params.h>

namespace ParamsTesting
{

// The failed state is negative, so the underlying type has to stay signed. Completed is zero,
// which means a zeroed state reads as completed, not as unset.
enum SampleState : k32s
{
    STATE_FAILED = -1,
    STATE_COMPLETED = 0,
    STATE_RUNNING = 1,
};

// Built like the node's documents: members registered with empty titles and a step of 100.
class SampleStatus : public Vx::Params::Group
{
public:
    SampleStatus() : Vx::Params::Group("")
    {
        Register("state", state, "", 100);
        Register("percentComplete", percentComplete, "", 100);
        Register("label", label, "Label", 100);
        Register("temperature", temperature, "", 100);
        Register("serial", serial, "", 100);
        // The qualified call picks the form that takes only a name and a member, because tags is a
        // plain property value without title or step.
        Vx::Properties::Structure::Register("tags", tags);

        state.AddOption(STATE_FAILED, "Upgrade failed");
        state.AddOption(STATE_COMPLETED, "Upgrade completed");
        state.AddOption(STATE_RUNNING, "Upgrade is running");
        // The limit has to be switched on as well as given a value. The unsigned type already
        // bounds the low end at 0, so the range is 0 to 100.
        percentComplete.EnableMaximum(true).SetMaximum(100);
        percentComplete.EnableUnits(true).SetUnits("%");
        // The lower bound is inclusive and the upper one exclusive: -40 and 85 are within range,
        // 86 is not.
        temperature.EnableMinimum(true).SetMinimum(-40);
        temperature.EnableExclusiveMaximum(true).SetExclusiveMaximum(86);
        serial.EnableReadOnly();
        serial.readOnly = true;
    }

    Vx::Params::Enum<SampleState> state;
    Vx::Params::Value<unsigned int> percentComplete;
    Vx::Params::Value<std::string> label;
    Vx::Params::Value<int> temperature;
    Vx::Params::Value<unsigned long long> serial;
    Vx::Properties::Value<std::vector<std::string>> tags;
};

// Records every writer call as text, e.g. "UInt:2".
class RecordingWriter : public Vx::Properties::IValueWriter
{
public:
    // std::to_string promotes the 8-bit value to int, so the record holds a number and not a
    // character: 'A' gives "Char:65".
    void WriteChar(k8s v) override { calls.push_back("Char:" + std::to_string(v)); }
    void WriteUChar(k8u v) override { calls.push_back("UChar:" + std::to_string(v)); }
    void WriteShort(k16s v) override { calls.push_back("Short:" + std::to_string(v)); }
    void WriteUShort(k16u v) override { calls.push_back("UShort:" + std::to_string(v)); }
    void WriteInt(k32s v) override { calls.push_back("Int:" + std::to_string(v)); }
    void WriteUInt(k32u v) override { calls.push_back("UInt:" + std::to_string(v)); }
    void WriteLong(k64s v) override { calls.push_back("Long:" + std::to_string(v)); }
    void WriteULong(k64u v) override { calls.push_back("ULong:" + std::to_string(v)); }
    // std::to_string prints six decimals, so 1.5 is recorded as "Float:1.500000".
    void WriteFloat(k32f v) override { calls.push_back("Float:" + std::to_string(v)); }
    void WriteDouble(k64f v) override { calls.push_back("Double:" + std::to_string(v)); }
    void WriteBool(bool v) override { calls.push_back(std::string("Bool:") + (v ? "true" : "false")); }
    void WriteString(const kChar* v) override { calls.push_back(std::string("String:") + v); }
    // Only the byte count is kept; two blocks of equal length give the same record.
    void WriteBinary(Vx::Properties::ByteVector v) override { calls.push_back("Binary:" + std::to_string(v.Count())); }
    void BeginWriteArray() override { calls.push_back("BeginArray"); }
    void EndWriteArray() override { calls.push_back("EndArray"); }

    // Holds the records in call order. The writer never empties it, so a reused writer appends to
    // the earlier records.
    std::vector<std::string> calls;
};

} // namespace ParamsTesting
