// Parameters and groups: property values with schema attributes, limits and validation.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <kApi/kApiDef.h>

#include <Vx/Exception.h>
#include <Vx/Logging.h>
#include <VxHost/Properties/Structure.h>
#include <VxHost/VxGetText.h>
#include <VxApi/Properties/Nodes/Value.h>

namespace Vx
{
namespace Params
{

// Each flag is one bit, so several fit in one mask: ADVANCED with DEBUG gives 2 | 8 = 10. A new
// flag needs the next unused bit, because HasVisibility and RemoveVisibility work on single bits.
// A mask of 0 counts as default visible.
enum VisibilityType : k32u
{
    HIDDEN = 1,
    ADVANCED = 2,
    EXPERIMENTAL = 4,
    DEBUG = 8,
    DEPRECATED = 16,
    INTERNAL = 32,
};

// Alternatives, not bit flags: 3 is a choice of its own and not a combination of 1 and 2. Zero is
// not a listed option, which is why EnableScale starts its node at SCALE_NONE.
enum ScaleOption : k32u
{
    SCALE_NONE = 1,
    SCALE_LINEAR = 2,
    SCALE_LOGARITHMIC = 3,
};

// Gives unsigned parameters their implicit minimum of 0: every unsigned integer type, whatever
// its width or spelling (k64u is unsigned long here, not unsigned long long); not bool, not
// enumerations.
template <typename T>
struct UnsignedValueMin
{
    static bool SetUnsignedMin(T& minVal)
    {
        // The discarded branch is not instantiated, so value types that cannot be assigned 0, such
        // as vectors, still compile. For them, and for signed types, minVal stays as passed and
        // the result is false.
        if constexpr (std::is_integral<T>::value && std::is_unsigned<T>::value && !std::is_same<T, bool>::value)
        {
            minVal = 0;
            return true;
        }
        else
        {
            (void)minVal;
            return false;
        }
    }
};

// Attributes shared by parameters and groups. The enable operations here create or delete the
// attribute nodes; the derived classes register them in their schema.
class ParamsBase
{
public:
    ParamsBase() : used(true) {}
    // Derived nodes register members of this object in their schema, so a memberwise copy would
    // not do. Copying goes through CopyValues, which fills the nodes the target owns.
    ParamsBase(const ParamsBase&) = delete;
    ParamsBase& operator=(const ParamsBase&) = delete;
    virtual ~ParamsBase() = default;

    // Throws kERROR_PARAMETER when used is enabled and no visibility node exists yet.
    void EnableVisibility(bool enabled)
    {
        if (enabled)
        {
            if (!visibility)
            {
                // The test sits inside the creation branch, so enabling visibility again while its
                // node exists neither throws nor resets the mask. Together with the check in
                // EnableUsedIn it keeps "used" and "visibility" from being enabled at once.
                if (usedEnabled)
                {
                    VxThrow(kERROR_PARAMETER, "Used is already enabled, cannot enable visibility.");
                }
                visibility = std::make_unique<Properties::Value<unsigned int>>(0u);
            }
            visibilityEnabled = true;
        }
        else
        {
            // The mask goes with the node, so a later enable starts again from 0.
            visibility.reset();
            visibilityEnabled = false;
        }
    }

    void EnableMeta(bool enabled)
    {
        // Enabling twice keeps the existing node and its text; disabling deletes both. This level
        // does not touch any schema, which is the task of EnableMetaIn.
        if (enabled && !meta)
        {
            meta = std::make_unique<Properties::Value<std::string>>();
        }
        else if (!enabled)
        {
            meta.reset();
        }
        metaEnabled = enabled;
    }

    void EnableDescription(bool enabled)
    {
        // Same life cycle as meta: the text survives a repeated enable and is lost on disable.
        if (enabled && !description)
        {
            description = std::make_unique<Properties::Value<std::string>>();
        }
        else if (!enabled)
        {
            description.reset();
        }
        descriptionEnabled = enabled;
    }

    bool VisibilityEnabled() const { return visibilityEnabled; }
    bool UsedEnabled() const { return usedEnabled; }
    bool MetaEnabled() const { return metaEnabled; }
    bool DescriptionEnabled() const { return descriptionEnabled; }

    // Without a visibility mask, or with none of its flags set.
    bool IsDefaultVisible() const { return !visibilityEnabled || visibility->Get() == 0; }
    // The visibility operations throw kERROR_PARAMETER unless visibility is enabled.
    void AddVisibility(VisibilityType flag) { VisibilityNode().Set(visibility->Get() | flag); }
    // C++17 evaluates the object expression before the argument, so VisibilityNode() throws for
    // disabled visibility before the argument dereferences a null pointer. A mask of 6 with flag 2
    // removed becomes 4; removing a flag that is not set changes nothing.
    void RemoveVisibility(VisibilityType flag) { VisibilityNode().Set(visibility->Get() & ~static_cast<k32u>(flag)); }
    // Unlike the modifying operations, this answers false instead of throwing while visibility is
    // disabled. The order of the two operands matters, since the node is null then.
    bool HasVisibility(VisibilityType flag) const { return visibilityEnabled && (visibility->Get() & flag) != 0; }
    // Empties the mask but leaves the attribute enabled, so the node stays in place.
    void ClearVisibility() { VisibilityNode().Set(0u); }
    void UpdateVisibilityIf(bool condition, VisibilityType flag)
    {
        // Both outcomes write to the mask, so the call throws for disabled visibility whatever the
        // condition is.
        if (condition)
        {
            AddVisibility(flag);
        }
        else
        {
            RemoveVisibility(flag);
        }
    }

    // Throw kERROR_PARAMETER unless meta (description) is enabled.
    void SetMeta(const std::string& text)
    {
        // The check has to come first, because meta is null while the attribute is disabled.
        RequireEnabled(metaEnabled, "Must enable 'x-meta' before using it.", __LINE__, "SetMeta");
        meta->Set(text);
    }
    const std::string& GetMeta() const
    {
        RequireEnabled(metaEnabled, "Must enable 'x-meta' before using it.", __LINE__, "GetMeta");
        // The reference points into the owned node, so it must not be kept beyond a later
        // EnableMeta(false).
        return meta->Get();
    }
    void SetDescription(const std::string& text)
    {
        RequireEnabled(descriptionEnabled, "Must enable 'description' before using it.", __LINE__, "SetDescription");
        description->Set(text);
    }
    const std::string& GetDescription() const
    {
        RequireEnabled(descriptionEnabled, "Must enable 'description' before using it.", __LINE__, "GetDescription");
        return description->Get();
    }

    // The name used in messages: the title, or "<unnamed>".
    std::string Name() const { return title.Get().empty() ? std::string("<unnamed>") : title.Get(); }

    // The read-only step of validation: never throws.
    void CheckValidation(bool loggingEnabled) const
    {
        // Two conditions: the attribute is enabled and its value is true. EnableReadOnly alone
        // does not make a parameter read-only; readOnly must also be set.
        if (readOnlyEnabled && readOnly.Get())
        {
            // Recorded for the later read: Value::CheckValidation then stores the validated value,
            // and Value::ReadValue uses it to drop an equal incoming one.
            readOnlyValidateFailed = true;
            if (loggingEnabled)
            {
                Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_WARNING, "CheckValidation",
                                    "%s is read-only and will not fail validation.", Name().c_str());
            }
        }
        else
        {
            // Clears the result of an earlier validation, so that a parameter that is no longer
            // read-only is read normally.
            readOnlyValidateFailed = false;
        }
    }

    // Copies values, flags and nodes but registers nothing, because this class has no schema of
    // its own; the derived CopyValues does that afterwards. The caller must first run
    // DropUsedForVisibilityOf, or EnableVisibility below can throw when title, sortOrder, readOnly
    // and used have already been overwritten.
    void CopyValues(const ParamsBase& other)
    {
        title.Set(other.title.Get());
        sortOrder.Set(other.sortOrder.Get());
        readOnly.Set(other.readOnly.Get());
        used.Set(other.used.Get());
        // Has to run before usedEnabled is taken over, since EnableVisibility tests the target's
        // own flag. The node exists after this call whenever the source has one, so the mask can
        // be stored without a null check.
        ParamsBase::EnableVisibility(other.visibilityEnabled);
        if (other.visibilityEnabled)
        {
            visibility->Set(other.visibility->Get());
        }
        readOnlyEnabled = other.readOnlyEnabled;
        usedEnabled = other.usedEnabled;
        ParamsBase::EnableMeta(other.metaEnabled);
        if (other.metaEnabled)
        {
            meta->Set(other.meta->Get());
        }
        ParamsBase::EnableDescription(other.descriptionEnabled);
        if (other.descriptionEnabled)
        {
            description->Set(other.description->Get());
        }
    }

    Properties::Value<std::string> title;
    Properties::Value<bool> readOnly;
    Properties::Value<bool> used;
    std::unique_ptr<Properties::Value<std::string>> meta;
    std::unique_ptr<Properties::Value<unsigned int>> visibility;
    std::unique_ptr<Properties::Value<std::string>> description;
    Properties::Value<unsigned int> sortOrder;
    // Validation state, kept from one document validation to the following read.
    mutable bool readOnlyValidateFailed = false;
    bool readOnlyEnabled = false;
    // The enable operations keep this and visibilityEnabled from both being true. Setting either
    // flag directly would bypass that check.
    bool usedEnabled = false;
    // This flag and the next two are true when the node of the same name exists. The accessors
    // test the flag and then dereference the pointer, so both must change together.
    bool visibilityEnabled = false;
    bool metaEnabled = false;
    bool descriptionEnabled = false;

protected:
    // Line and function come from the caller, so the exception points at the accessor that was
    // misused and not at this helper.
    static void RequireEnabled(bool enabled, const char* message, k32s line, const char* function)
    {
        if (!enabled)
        {
            // The message is passed as an argument to "%s", so a percent sign in it would not be
            // read as a placeholder.
            throw Vx::Exception(line, __FILE__, kERROR_PARAMETER, function, "%s", message);
        }
    }

    // Throws the translated validation failure format, naming the parameter; logs it first when
    // loggingEnabled.
    [[noreturn]] void FailValidation(const char* format, bool loggingEnabled, k32s line) const
    {
        // The untranslated format is the lookup key. Its positional %1$s lets a translation put
        // the name anywhere in the sentence.
        const char* translated = VxTr(format);
        // Name() returns a temporary string; the local copy keeps the c_str() pointer valid for
        // both the log call and the exception.
        const std::string name = Name();
        if (loggingEnabled)
        {
            Vx::Logging::Vx_Log(line, __FILE__, Vx::Logging::VX_LOG_ERROR | Vx::Logging::VX_LOG_USER,
                                VxTr("Params validation"), translated, name.c_str());
        }
        // The translated text serves as the format itself, so it may contain no placeholder other
        // than the one for the name. CheckValidationAndCollect recognises validation failures by
        // this status.
        throw Vx::Exception(line, __FILE__, kERROR_PARAMETER, "CheckValidation", translated, name.c_str());
    }

    // A copy takes the source's choice between "used" and "visibility" whole: a target that uses
    // "used" gives it up (registration included) before it takes the source's visibility, which
    // could not be enabled beside it.
    void DropUsedForVisibilityOf(Properties::Node& node, const ParamsBase& source)
    {
        // Acts only where the two choices collide. In other cases the target's flag stays until
        // ParamsBase::CopyValues overwrites it.
        if (source.visibilityEnabled && usedEnabled)
        {
            EnableUsedIn(node, false);
        }
    }

    // Registers or deregisters the attributes held here in the schema of the derived node.
    void EnableReadOnlyIn(Properties::Node& node)
    {
        // readOnly is a plain member, so no node has to be created. This publishes the attribute
        // and leaves its value as it is.
        node.RegisterSchema("readOnly", readOnly, false);
        readOnlyEnabled = true;
    }

    void EnableUsedIn(Properties::Node& node, bool enabled)
    {
        if (enabled)
        {
            // Counterpart of the check in ParamsBase::EnableVisibility. Only enabling is tested,
            // so "used" can be disabled at any time.
            if (visibilityEnabled)
            {
                throw Vx::Exception(__LINE__, __FILE__, kERROR_PARAMETER, "EnableUsed", "%s",
                                    "Visibility is already enabled, cannot enable used.");
            }
            node.RegisterSchema("used", used, false);
            usedEnabled = true;
        }
        else
        {
            usedEnabled = false;
            node.DeregisterSchema("used");
        }
    }

    void EnableVisibilityIn(Properties::Node& node, bool enabled)
    {
        // The base step creates or deletes the node and may throw, so it runs before the schema is
        // touched. visibility.get() is read after it and is therefore non-null when enabled is
        // true.
        ParamsBase::EnableVisibility(enabled);
        RegisterIn(node, enabled, "visibility", visibility.get());
    }

    void EnableMetaIn(Properties::Node& node, bool enabled)
    {
        // Same order as for visibility: the pointer passed on the next line must be the one this
        // call has just created or cleared.
        ParamsBase::EnableMeta(enabled);
        RegisterIn(node, enabled, "x-meta", meta.get());
    }

    void EnableDescriptionIn(Properties::Node& node, bool enabled)
    {
        ParamsBase::EnableDescription(enabled);
        RegisterIn(node, enabled, "description", description.get());
    }

    // An enabled attribute appears in the node's schema under its keyword; a disabled one, which
    // may not exist, not.
    static void RegisterIn(Properties::Node& node, bool enabled, const char* keyword, Properties::Node* attribute)
    {
        // attribute is null when the callers disable, so it may be dereferenced in this branch
        // only.
        if (enabled)
        {
            node.RegisterSchema(keyword, *attribute, false);
        }
        else
        {
            node.DeregisterSchema(keyword);
        }
    }

private:
    // Gate for every change of the mask: it either returns an existing node or throws, so callers
    // need no null check.
    Properties::Value<unsigned int>& VisibilityNode()
    {
        RequireEnabled(visibilityEnabled, "Must enable 'visibility' before using it.", __LINE__, "Visibility");
        return *visibility;
    }
};

// A group: a property structure with attributes that hands out titles and sort orders.
class StructBase : public Properties::Structure, public ParamsBase
{
public:
    StructBase& EnableReadOnly()
    {
        EnableReadOnlyIn(*this);
        return *this;
    }
    StructBase& EnableUsed(bool enabled)
    {
        EnableUsedIn(*this, enabled);
        return *this;
    }
    // Hides the ParamsBase operation of the same name, which is not virtual. A call through a
    // ParamsBase reference would change the node and flag without updating the schema.
    StructBase& EnableVisibility(bool enabled)
    {
        EnableVisibilityIn(*this, enabled);
        return *this;
    }
    StructBase& EnableMeta(bool enabled)
    {
        EnableMetaIn(*this, enabled);
        return *this;
    }
    StructBase& EnableDescription(bool enabled)
    {
        EnableDescriptionIn(*this, enabled);
        return *this;
    }

    // Members first, then (other must be a StructBase, else std::bad_cast) the attributes.
    void CopyValues(const Properties::Node& other) override
    {
        Properties::Structure::CopyValues(other);
        // The cast comes after the member copy, so a plain Structure as source has already
        // delivered its members when std::bad_cast is thrown.
        const StructBase& source = dynamic_cast<const StructBase&>(other);
        if (&source == this)
        {
            return;
        }
        // Must precede the base copy, which throws if the source has visibility while this group
        // still has "used" enabled.
        DropUsedForVisibilityOf(*this, source);
        ParamsBase::CopyValues(source);
        // The base copy has just taken this flag from the source; the call adds the missing schema
        // registration.
        if (readOnlyEnabled)
        {
            EnableReadOnly();
        }
        if (usedEnabled)
        {
            // Cannot meet the visibility check: a source with "used" enabled has no visibility,
            // and the base copy has already removed it here.
            EnableUsed(true);
        }
        // The nodes and their contents are already in place, so these three calls keep them and
        // bring the schema into line with the flags.
        EnableVisibility(source.visibilityEnabled);
        EnableMeta(source.metaEnabled);
        EnableDescription(source.descriptionEnabled);
        extendedType.Set(source.extendedType.Get());
        // Lets members registered after the copy continue the numbering where the source stopped.
        sortOrderCounter = source.sortOrderCounter;
    }

    // Becomes part of the schema only if the constructor receives a non-empty text.
    Properties::Value<std::string> extendedType;
    // The sort order the next registered member receives.
    k32u sortOrderCounter = 100;

protected:
    explicit StructBase(const std::string& extendedTypeStr) : Properties::Structure(true), ParamsBase()
    {
        if (!extendedTypeStr.empty())
        {
            RegisterSchema("extendedType", extendedType);
            extendedType.Set(extendedTypeStr);
        }
        RegisterSchema("title", title);
        RegisterSchema("sortOrder", sortOrder);
    }
};

// A group whose members are registered by the caller. The order of the Register calls decides the
// sort orders, starting from sortOrderCounter.
class Group : public StructBase
{
public:
    explicit Group(const std::string& extendedTypeStr) : StructBase(extendedTypeStr) {}

    // Registers param as member id, titled title (or id when title is empty), with the next
    // sort order; the following member's sort order is orderingStep further.
    template <typename P>
    void Register(const std::string& id, P& param, const std::string& paramTitle, k32s orderingStep)
    {
        // Needs the qualification, because the four-argument template hides the two-argument base
        // function. It runs first, so if it throws, the title, sort order and counter are
        // unchanged.
        Properties::Structure::Register(id, param);
        param.title.Set(paramTitle.empty() ? id : paramTitle);
        param.sortOrder.Set(sortOrderCounter);
        // With the counter at 100 and a step of 10, this member gets 100 and the next 110. A
        // negative step works through unsigned wraparound: 100 with -10 gives 90. A step of 0
        // gives the next member the same sort order.
        sortOrderCounter += static_cast<k32u>(orderingStep);
    }
};

// A typed parameter with optional attributes, each an owned node with a flag beside it. Storing
// and validating are separate: Set accepts a value outside the limits, and CheckValidation is what
// rejects it. Where "actual" is enabled, the presented value differs from the stored one.
template <typename T>
class Value : public Properties::Value<T>, public ParamsBase
{
public:
    using Attribute = Properties::Value<T>;

    Value() : Properties::Value<T>(), ParamsBase(), validatedValue()
    {
        this->RegisterSchema("title", title);
        this->RegisterSchema("sortOrder", sortOrder);
        // Supplies an object of type T for SetUnsignedMin to overwrite; its value is not otherwise
        // used. actualEnabled is still false here, so Get() reads the stored value and not the
        // null actual node.
        T candidate = Get();
        if (UnsignedValueMin<T>::SetUnsignedMin(candidate))
        {
            // The minimum must be enabled before it is set, otherwise SetMinimum throws. A k32u
            // parameter thus starts with minimum 0, while a signed one starts without any minimum.
            EnableMinimum(true);
            SetMinimum(candidate);
        }
    }

    ~Value() override = default;

    // Stores through the value's store rules; not validated.
    Value& operator=(const T& v) override
    {
        this->Set(v);
        return *this;
    }

    // The presented value: the actual value while enabled, else the stored one.
    const T& Get() const override { return actualEnabled ? actual->Get() : GetUserValue(); }
    // Properties::Value<T>::CopyValues reads its source through this conversion, so a copy
    // receives the actual value where one is enabled.
    operator const T&() const override { return Get(); }
    // Bypasses the actual value. WriteValue of the base class also writes the stored value.
    const T& GetUserValue() const { return this->GetStored(); }

    Value& EnableReadOnly()
    {
        EnableReadOnlyIn(*this);
        return *this;
    }
    Value& EnableUsed(bool enabled)
    {
        EnableUsedIn(*this, enabled);
        return *this;
    }
    // Hides the ParamsBase version so that the schema is updated too; call it on the parameter and
    // not through a ParamsBase reference.
    Value& EnableVisibility(bool enabled)
    {
        EnableVisibilityIn(*this, enabled);
        return *this;
    }
    Value& EnableMeta(bool enabled)
    {
        EnableMetaIn(*this, enabled);
        return *this;
    }
    Value& EnableDescription(bool enabled)
    {
        EnableDescriptionIn(*this, enabled);
        return *this;
    }
    Value& EnableUnits(bool enabled)
    {
        EnableAttribute(units, unitsEnabled, "units", enabled);
        return *this;
    }
    // Get() switches to the new node at once, so until SetActual is called the parameter presents
    // that node's initial value.
    Value& EnableActual(bool enabled)
    {
        EnableAttribute(actual, actualEnabled, "actual", enabled);
        return *this;
    }
    // Enabling is enough to activate the check against the node's initial value, so set the limit
    // right afterwards. Disabling also removes the implicit 0 of unsigned types.
    Value& EnableMinimum(bool enabled)
    {
        EnableAttribute(minimum, minimumEnabled, "minimum", enabled);
        return *this;
    }
    Value& EnableMaximum(bool enabled)
    {
        EnableAttribute(maximum, maximumEnabled, "maximum", enabled);
        return *this;
    }
    // Independent of the inclusive minimum: when both are enabled, a value has to satisfy both.
    Value& EnableExclusiveMinimum(bool enabled)
    {
        EnableAttribute(exclusiveMinimum, exclusiveMinimumEnabled, "exclusiveMinimum", enabled);
        return *this;
    }
    Value& EnableExclusiveMaximum(bool enabled)
    {
        EnableAttribute(exclusiveMaximum, exclusiveMaximumEnabled, "exclusiveMaximum", enabled);
        return *this;
    }
    Value& EnableMinMax(bool enabled)
    {
        EnableMinimum(enabled);
        return EnableMaximum(enabled);
    }
    Value& EnableScale(bool enabled)
    {
        // The extra argument is used only when the node is created; enabling again keeps the scale
        // chosen before.
        EnableAttribute(scale, scaleEnabled, "scale", enabled, SCALE_NONE);
        return *this;
    }
    Value& EnableFormat(bool enabled)
    {
        EnableAttribute(format, formatEnabled, "format", enabled);
        return *this;
    }

    // A non-empty text sets the extended type; an empty one removes it.
    Value& SetExtendedType(const std::string& extendedTypeStr)
    {
        if (!extendedTypeStr.empty())
        {
            // Registration goes with creation, so a second text replaces the first without
            // registering the keyword again.
            if (!extendedType)
            {
                extendedType = std::make_unique<Properties::Value<std::string>>();
                this->RegisterSchema("extendedType", *extendedType);
            }
            extendedType->Set(extendedTypeStr);
            extendedTypeEnabled = true;
        }
        else
        {
            if (extendedTypeEnabled)
            {
                // The schema entry is removed before the node it refers to is deleted below.
                this->DeregisterSchema("extendedType");
            }
            extendedType.reset();
            extendedTypeEnabled = false;
        }
        return *this;
    }

    bool UnitsEnabled() const { return unitsEnabled; }
    bool ActualEnabled() const { return actualEnabled; }
    bool MinimumEnabled() const { return minimumEnabled; }
    bool MaximumEnabled() const { return maximumEnabled; }
    bool ExclusiveMinimumEnabled() const { return exclusiveMinimumEnabled; }
    bool ExclusiveMaximumEnabled() const { return exclusiveMaximumEnabled; }
    bool ScaleEnabled() const { return scaleEnabled; }
    bool ExtendedTypeEnabled() const { return extendedTypeEnabled; }
    bool FormatEnabled() const { return formatEnabled; }

    // The getters throw kERROR_PARAMETER unless their attribute is enabled.
    const Properties::Value<std::string>& GetUnits() const
    {
        return Required(units, unitsEnabled, "Must enable 'units' before using it.", __LINE__, "GetUnits");
    }
    const Attribute& GetActual() const
    {
        return Required(actual, actualEnabled, "Must enable 'actual' before using it.", __LINE__, "GetActual");
    }
    // Returns the node, not the number. The reference ends with the node when the minimum is
    // disabled.
    const Attribute& GetMinimum() const
    {
        return Required(minimum, minimumEnabled, "Must enable 'minimum' before using it.", __LINE__, "GetMinimum");
    }
    const Attribute& GetMaximum() const
    {
        return Required(maximum, maximumEnabled, "Must enable 'maximum' before using it.", __LINE__, "GetMaximum");
    }
    const Attribute& GetExclusiveMinimum() const
    {
        return Required(exclusiveMinimum, exclusiveMinimumEnabled, "Must enable 'exclusiveMinimum' before using it.",
                        __LINE__, "GetExclusiveMinimum");
    }
    const Attribute& GetExclusiveMaximum() const
    {
        return Required(exclusiveMaximum, exclusiveMaximumEnabled, "Must enable 'exclusiveMaximum' before using it.",
                        __LINE__, "GetExclusiveMaximum");
    }
    const Properties::Value<ScaleOption>& GetScale() const
    {
        return Required(scale, scaleEnabled, "Must enable 'scale' before using it.", __LINE__, "GetScale");
    }
    const Properties::Value<std::string>& GetExtendedType() const
    {
        return Required(extendedType, extendedTypeEnabled, "Must enable 'extendedType' before using it.", __LINE__,
                        "GetExtendedType");
    }
    const Properties::Value<std::string>& GetFormat() const
    {
        return Required(format, formatEnabled, "Must enable 'format' before using it.", __LINE__, "GetFormat");
    }

    // The setters throw kERROR_PARAMETER unless their attribute is enabled.
    Value& SetMinimum(const T& v) { return SetAttribute(minimum, minimumEnabled, "minimum", v, __LINE__, "SetMinimum"); }
    // The limit is not compared with the minimum or with the current value; it takes effect at the
    // next CheckValidation.
    Value& SetMaximum(const T& v) { return SetAttribute(maximum, maximumEnabled, "maximum", v, __LINE__, "SetMaximum"); }
    Value& SetExclusiveMinimum(const T& v)
    {
        return SetAttribute(exclusiveMinimum, exclusiveMinimumEnabled, "exclusiveMinimum", v, __LINE__,
                            "SetExclusiveMinimum");
    }
    Value& SetExclusiveMaximum(const T& v)
    {
        return SetAttribute(exclusiveMaximum, exclusiveMaximumEnabled, "exclusiveMaximum", v, __LINE__,
                            "SetExclusiveMaximum");
    }
    // Changes what Get() presents but not the stored value or this parameter's hasChanged, so
    // RetrieveChangedParameters does not report it.
    Value& SetActual(const T& v) { return SetAttribute(actual, actualEnabled, "actual", v, __LINE__, "SetActual"); }
    Value& SetUnits(const std::string& v) { return SetAttribute(units, unitsEnabled, "units", v, __LINE__, "SetUnits"); }
    Value& SetFormat(const std::string& v)
    {
        return SetAttribute(format, formatEnabled, "format", v, __LINE__, "SetFormat");
    }
    Value& SetScale(ScaleOption v) { return SetAttribute(scale, scaleEnabled, "scale", v, __LINE__, "SetScale"); }

    // A parameter that never copies keeps its value and attributes when copied into.
    Value& NeverCopy() { return SetNeverCopy(true); }
    Value& SetNeverCopy(bool never)
    {
        // The setting belongs to this parameter: CopyValues does not transfer it from a source.
        neverCopy = never;
        return *this;
    }

    // Read-only step, then the limits; throws kERROR_PARAMETER with the translated message.
    void CheckValidation(const T& newValue, bool loggingEnabled) const override
    {
        ParamsBase::CheckValidation(loggingEnabled);
        if (readOnlyValidateFailed)
        {
            // Kept for ReadValue, which compares the incoming value with it.
            validatedValue = newValue;
        }
        Properties::Value<T>::CheckValidation(newValue, loggingEnabled);
        // The limits are tested in a fixed order and the first violation throws, so one message is
        // reported per check. The limit itself is allowed: with minimum 0, 0 passes and -1 fails.
        if (minimumEnabled && newValue < minimum->Get())
        {
            FailValidation("%1$s is set to be less than its minimum.", loggingEnabled, __LINE__);
        }
        if (maximumEnabled && newValue > maximum->Get())
        {
            FailValidation("%1$s is set to be greater than its maximum.", loggingEnabled, __LINE__);
        }
        // Here the limit itself is rejected: with an exclusive minimum of 0, an integer must be at
        // least 1.
        if (exclusiveMinimumEnabled && newValue <= exclusiveMinimum->Get())
        {
            FailValidation("%1$s is set to be less than or equal to its exclusive minimum.", loggingEnabled,
                           __LINE__);
        }
        if (exclusiveMaximumEnabled && newValue >= exclusiveMaximum->Get())
        {
            FailValidation("%1$s is set to be greater than or equal to its exclusive maximum.", loggingEnabled,
                           __LINE__);
        }
    }

    // Checks the presented value without logging; a kERROR_PARAMETER failure is appended, not thrown.
    void CheckValidationAndCollect(std::vector<std::string>& invalidParamsList, size_t) override
    {
        try
        {
            // Virtual dispatch reaches the override in Enum, so options are checked as well. The
            // call also updates readOnlyValidateFailed, which affects the next ReadValue unless
            // DiscardValidation comes first.
            CheckValidation(Get(), false);
        }
        catch (const Vx::Exception& e)
        {
            // Other statuses are logged and do not reach the caller or the list. Exceptions that
            // are not a Vx::Exception pass through.
            if (e.Status() == kERROR_PARAMETER)
            {
                invalidParamsList.emplace_back(e.what());
            }
            else
            {
                Vx::Logging::Vx_Log(__LINE__, __FILE__, Vx::Logging::VX_LOG_ERROR, "CheckValidationAndCollect",
                                    "Non-kERROR_PARAMETER exception '%s' caught during validation.", e.what());
            }
        }
    }

    void RetrieveChangedParameters(std::vector<Properties::Node*>& changedParams) override
    {
        // The flag describes the last store only: storing 5 over 3 sets it, and storing 5 again
        // clears it. The list receives a plain pointer, without ownership.
        if (this->hasChanged)
        {
            changedParams.push_back(this);
        }
    }

    void ResetChangedParameters() override { this->hasChanged = false; }

    // After a validation that met a read-only parameter, an incoming value equal to the one
    // validated is dropped.
    void ReadValue(Properties::IValueReader& reader, Vx::Event<>& endReadEvent) override
    {
        if (readOnlyValidateFailed)
        {
            // Cleared before reading, so one validation influences one read at most, even if the
            // read throws.
            readOnlyValidateFailed = false;
            T incoming{};
            Properties::ValueIoDispatch<T>::Read(reader, incoming);
            if (Properties::ValueEqFunc<T>::Eq(incoming, validatedValue))
            {
                // Leaves the stored value and hasChanged untouched and adds no listener to
                // endReadEvent. A different value falls through to the base class, which reads
                // from the same reader a second time.
                return;
            }
        }
        Properties::Value<T>::ReadValue(reader, endReadEvent);
    }

    // validatedValue may stay as it is, because ReadValue looks at it only while the flag is set.
    void DiscardValidation() override { readOnlyValidateFailed = false; }

    // Value, then attributes; other must be a Params::Value<T> (else std::bad_cast, after a
    // plain value's value has been stored).
    void CopyValues(const Properties::Node& other) override
    {
        // Comes before the casts, so a source of another type does not throw here either.
        if (neverCopy)
        {
            return;
        }
        // Stores the source's presented value: with 5 stored and an actual of 7 there, this
        // parameter stores 7.
        Properties::Value<T>::CopyValues(other);
        const Value& source = dynamic_cast<const Value&>(other);
        if (&source == this)
        {
            return;
        }
        // Must run before the base copy, for the same reason as in StructBase::CopyValues.
        DropUsedForVisibilityOf(*this, source);
        ParamsBase::CopyValues(source);
        if (readOnlyEnabled)
        {
            EnableReadOnly();
        }
        if (usedEnabled)
        {
            EnableUsed(true);
        }
        EnableVisibility(source.visibilityEnabled);
        EnableMeta(source.metaEnabled);
        EnableDescription(source.descriptionEnabled);
        // This and the following enable calls give the target the same set of nodes as the source,
        // creating and deleting as needed. The contents follow below, because a node has to exist
        // before it can be filled. A source without a minimum also removes the implicit one of an
        // unsigned target.
        EnableUnits(source.unitsEnabled);
        EnableActual(source.actualEnabled);
        EnableMinimum(source.minimumEnabled);
        EnableMaximum(source.maximumEnabled);
        EnableExclusiveMinimum(source.exclusiveMinimumEnabled);
        EnableExclusiveMaximum(source.exclusiveMaximumEnabled);
        EnableScale(source.scaleEnabled);
        EnableFormat(source.formatEnabled);
        CopyAttribute(units, source.units);
        CopyAttribute(actual, source.actual);
        CopyAttribute(minimum, source.minimum);
        CopyAttribute(maximum, source.maximum);
        CopyAttribute(exclusiveMinimum, source.exclusiveMinimum);
        CopyAttribute(exclusiveMaximum, source.exclusiveMaximum);
        CopyAttribute(scale, source.scale);
        // The empty string removes the target's extended type; the condition also avoids
        // dereferencing a null pointer in the source.
        SetExtendedType(source.extendedTypeEnabled ? source.extendedType->Get() : std::string());
        if (formatEnabled)
        {
            format->Set(source.format->Get());
        }
    }

    // Mutable because the const CheckValidation writes it; meaningful only while
    // readOnlyValidateFailed is true.
    mutable T validatedValue;
    // These pointers own the attribute nodes, while the schema is given references to them. Use
    // the enable operations to create or delete them, so that pointer, flag and registration stay
    // in step.
    std::unique_ptr<Properties::Value<std::string>> units;
    std::unique_ptr<Attribute> actual;
    std::unique_ptr<Attribute> minimum;
    std::unique_ptr<Attribute> maximum;
    std::unique_ptr<Attribute> exclusiveMinimum;
    std::unique_ptr<Attribute> exclusiveMaximum;
    std::unique_ptr<Properties::Value<ScaleOption>> scale;
    std::unique_ptr<Properties::Value<std::string>> extendedType;
    std::unique_ptr<Properties::Value<std::string>> format;
    bool unitsEnabled = false;
    bool actualEnabled = false;
    bool minimumEnabled = false;
    bool maximumEnabled = false;
    bool exclusiveMinimumEnabled = false;
    bool exclusiveMaximumEnabled = false;
    bool scaleEnabled = false;
    bool extendedTypeEnabled = false;
    bool formatEnabled = false;
    bool neverCopy = false;

private:
    // true: create (with initial) and register when absent, keep an existing node; false:
    // deregister when it was enabled and delete the node.
    template <typename A, typename... Initial>
    void EnableAttribute(std::unique_ptr<A>& node, bool& flag, const char* name, bool enabled,
                         const Initial&... initial)
    {
        if (enabled)
        {
            // An existing node is already registered, so enabling again changes neither its value
            // nor the schema.
            if (!node)
            {
                node = std::make_unique<A>(initial...);
                this->RegisterSchema(name, *node, false);
            }
        }
        else
        {
            if (flag)
            {
                // Deregistering comes first, while the node still exists.
                this->DeregisterSchema(name);
            }
            node.reset();
        }
        flag = enabled;
    }

    template <typename A, typename V>
    Value& SetAttribute(std::unique_ptr<A>& node, bool flag, const char* name, const V& v, k32s line,
                        const char* function)
    {
        if (!flag)
        {
            throw Vx::Exception(line, __FILE__, kERROR_PARAMETER, function, "Must enable '%s' before setting the value.",
                                name);
        }
        // Marks the attribute node as changed, not the parameter that owns it.
        node->Set(v);
        return *this;
    }

    template <typename A>
    static const A& Required(const std::unique_ptr<A>& node, bool flag, const char* message, k32s line,
                             const char* function)
    {
        // The flag is tested before the dereference, because node is null while the attribute is
        // disabled.
        RequireEnabled(flag, message, line, function);
        return *node;
    }

    template <typename A>
    static void CopyAttribute(std::unique_ptr<A>& node, const std::unique_ptr<A>& from)
    {
        // After the enable calls in CopyValues both pointers are set or both are null; a null pair
        // means that the attribute is disabled and there is nothing to copy.
        if (node && from)
        {
            node->Set(from->Get());
        }
    }
};

// An enumerated parameter: publishes its allowed values with display texts and rejects others.
template <typename T>
class Enum : public Value<T>
{
public:
    Enum() : Value<T>()
    {
        // Both lists are in the schema from the start, even while they are empty.
        this->RegisterSchema("enum", enumVal);
        this->RegisterSchema("enumText", enumText);
    }

    Enum& operator=(const T& v) override
    {
        // A value outside the options is stored as well; it is refused only when CheckValidation
        // runs.
        this->Set(v);
        return *this;
    }

    // Appends an allowed value and its text; each list is replaced as a whole through Set.
    void AddOption(const T& val, const std::string& text)
    {
        // Works on a copy, because Set compares the new list with the stored one to detect a
        // change. Duplicates are not filtered out.
        std::vector<T> values = enumVal.Get();
        values.push_back(val);
        enumVal.Set(values);
        std::vector<std::string> texts = enumText.Get();
        texts.push_back(text);
        // Between the two Set calls the values are one entry ahead of the texts, so a listener to
        // the change of enumText sees lists of unequal length.
        enumText.Set(texts);
    }

    void ClearOptions()
    {
        // An empty list lifts the restriction: after this call HasOption accepts any value.
        enumVal.Set(std::vector<T>());
        enumText.Set(std::vector<std::string>());
    }

    // Counts the values; AddOption and ClearOptions keep the texts at the same length.
    size_t OptionCount() const { return enumVal.Get().size(); }
    // Throw std::out_of_range for an index at or beyond OptionCount().
    const T& OptionAt(size_t index) const { return enumVal.Get().at(index); }
    const std::string& OptionTextAt(size_t index) const { return enumText.Get().at(index); }

    // Without options every value is allowed.
    bool HasOption(const T& option) const
    {
        const std::vector<T>& values = enumVal.Get();
        if (values.empty())
        {
            return true;
        }
        for (const T& allowed : values)
        {
            if (allowed == option)
            {
                return true;
            }
        }
        return false;
    }

    void CheckValidation(const T& newValue, bool loggingEnabled) const override
    {
        // Read-only step and limits come first, so a value that breaks both a limit and the
        // options is reported for the limit.
        Value<T>::CheckValidation(newValue, loggingEnabled);
        if (!HasOption(newValue))
        {
            this->FailValidation("%1$s is set to a value outside of the enum.", loggingEnabled, __LINE__);
        }
    }

    // The parameter copy, then (other must be an Enum<T>, else std::bad_cast) the options, also
    // when the parameter never copies.
    void CopyValues(const Properties::Node& other) override
    {
        // For a parameter that never copies, this returns at once without checking the type of
        // other, so the cast below is the first to throw on a mismatch.
        Value<T>::CopyValues(other);
        const Enum& source = dynamic_cast<const Enum&>(other);
        enumVal.Set(source.enumVal.Get());
        enumText.Set(source.enumText.Get());
    }

    // Parallel lists: the text at an index belongs to the value at the same index, so change them
    // together through AddOption and ClearOptions.
    Properties::Value<std::vector<T>> enumVal;
    Properties::Value<std::vector<std::string>> enumText;
};

} // namespace Params
} // namespace Vx
